#pragma once
// The registry commands over `team.toml`: the agent view (one agent with the registry's defaults filled
// in), listing, saving and deleting agents, and turning a picture into an icon.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/agent_dir.hpp"
#include "handoff/agent_view.hpp"
#include "handoff/hidden_agents.hpp"
#include "utils/json.hpp"

namespace velkor::handoff {

// One agent from its TOML table (as JSON), the registry's defaults filled in.
ExternalAgentView agent_view(std::string_view key, const Json& table);
// The 21 members of one agent, in their fixed order, from its TOML table as JSON.
Json agent_json(std::string_view key, const Json& table);
// The view of a registered agent; nothing when it is not registered; the reader's text when the file
// cannot be read.
std::expected<std::optional<Json>, std::string> agent_config(const HandoffPlaces& places, std::string_view key);

// The registered agents by key.
std::expected<std::vector<ExternalAgentView>, std::string> list_external_agents(const HandoffPlaces& places);
// "created" or "updated"; a new agent also gets its hand-off folder. Shows a hidden agent again.
std::expected<std::string, std::string> upsert_external_agent(const HandoffPlaces& places, const HiddenAgents& hidden,
                                                              const Json& agent);
// Whether a block was removed; the agent's board goes too, the rest of its folder stays, and it is hidden
// no more.
std::expected<bool, std::string> delete_external_agent(const HandoffPlaces& places, const HiddenAgents& hidden,
                                                       std::string_view key);
// A picture file as a data URL.
std::expected<std::string, std::string> extract_agent_icon(std::string_view path);

// Pictures larger than this are refused: the answer travels to the page whole.
inline constexpr std::uintmax_t kMaxIconBytes = std::uintmax_t{2} << 20;

// The folder agent icons are copied into.
std::filesystem::path icons_dir(const HandoffPlaces& places);

}  // namespace velkor::handoff
