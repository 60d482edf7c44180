#pragma once
// The registry of external agents, `team.toml` in the plugin root: one top-level table per agent. It is
// read as TOML but written as text, one agent's block at a time, so comments and layout elsewhere survive.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::handoff {

struct AgentBlock {
  std::string key;
  std::string text;  // the header line and every line up to the next header, joined by line feeds
};
struct TeamTomlDoc {
  std::string preamble;  // every line before the first agent header, each with its line feed
  std::vector<AgentBlock> blocks;
};

// Cuts the text into the preamble and the agent blocks; CR LF becomes LF.
TeamTomlDoc split_doc(std::string_view text);
// The preamble, then each block with one line feed after it.
std::string join_doc(const TeamTomlDoc& doc);

// A TOML string for the text: a literal string where that needs no escapes (Windows paths), else basic.
std::string toml_lit(std::string_view text);
std::string toml_inline_value(const Json& value);
std::string toml_inline_table(const Json& value);

// The file's bytes; nothing when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path);

std::filesystem::path team_toml_path(const std::filesystem::path& plugin_root);

// The whole file as JSON (tables as objects, keys in ascending order); a missing file is an empty object.
[[nodiscard]] std::expected<Json, std::string> read_team_toml(const std::filesystem::path& plugin_root);

// Held by every read-change-write of the file (saves and deletes), so two never lose each other's change.
std::mutex& team_toml_lock();

// The same for the file's text.
[[nodiscard]] std::expected<Json, std::string> parse_team_toml_text(std::string_view text);

// Replaces the file through `team.toml.tmp` beside it.
[[nodiscard]] std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view text);

// Writes one agent's block from the agent object the settings page sends; true when the agent is new.
// Icon paths of another system's form are copied into `icons_dir` when they name a file.
[[nodiscard]] std::expected<bool, std::string> upsert_external_agent_at(const std::filesystem::path& plugin_root,
                                                                        const std::filesystem::path& icons_dir,
                                                                        const Json& agent);

// The icon step of a save: the new icon value, or the old one with the reason it was kept.
std::expected<std::string, std::string> localize_icon_field(std::string_view key, std::string_view icon,
                                                            const std::filesystem::path& icons_dir);

}  // namespace velkor::handoff
