#pragma once
// The frontend commands over custom agent cards: save_custom_agent, list_custom_agents,
// delete_custom_agent, set_active_custom_agent, get_active_custom_agent.

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "core/command_registry.hpp"
#include "custom_agents/store.hpp"

namespace velkor::custom_agents {

// Applies a newly active card to the running leader runtime when it is in custom mode (its whitelist from
// tool_whitelist(card), the current id, a fresh system prompt); the application installs it. An error text
// rejects the command after the store has changed.
using ApplyLive = std::function<std::expected<void, std::string>(const CustomAgentConfig& card)>;

struct SaveCustomAgentArgs {
  CustomAgentConfig config;
  static constexpr auto kArgs = std::tuple{command_arg("config", &SaveCustomAgentArgs::config)};
};
struct CustomAgentIdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &CustomAgentIdArgs::id)};
};

void register_custom_agent_commands(CommandRegistry& registry, std::shared_ptr<CustomAgentStore> store,
                                    ApplyLive apply_live = {});

}  // namespace velkor::custom_agents
