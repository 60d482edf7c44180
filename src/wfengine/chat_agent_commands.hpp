#pragma once
// The window's commands over chat agents: the saved profiles (chat_agent_list, chat_agent_get_active,
// chat_agent_save, chat_agent_delete, chat_agent_set_active) and the agent settings written inline in a
// stored workflow's chat steps (chat_agent_list_inline, chat_agent_update_inline).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/command_registry.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {
class WorkflowStore;
}

namespace velkor::wfengine {

class ChatAgentStore;

// The agent settings of one chat step: the twelve chat options a user edits beside the saved profiles.
struct ChatAgentInlineConfig {
  static constexpr std::string_view kCommandTypeName = "ChatAgentInlineConfig";
  std::optional<std::string> model;
  std::optional<std::string> model_display;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> system_prompt;
  std::optional<std::string> agent_id;
  std::optional<std::string> persona;
  std::optional<std::string> goal;
  std::optional<std::vector<std::string>> constraints;
  std::optional<std::vector<std::string>> requirements;
  std::optional<std::vector<std::string>> knowledge;
  std::optional<std::uint32_t> max_iterations;

  static ChatAgentInlineConfig of(const workflow::ChatOpts& opts);
  // Sets the twelve options (an absent field clears its option); the others stay.
  void apply_to(workflow::ChatOpts& opts) const;
  bool operator==(const ChatAgentInlineConfig&) const = default;
};
// Absent fields are left out; keys in declaration order.
void to_json(Json& j, const ChatAgentInlineConfig& c);
// An object (unknown keys ignored, null or missing keys absent) or a list of the values in field order; a
// wrong type throws with the field named.
void from_json(const Json& j, ChatAgentInlineConfig& c);

struct InlineChatAgentEntry {
  static constexpr std::string_view kCommandTypeName = "InlineChatAgentEntry";
  std::string workflow_id;
  std::string workflow_name;
  std::string step_id;
  std::string step_name;
  ChatAgentInlineConfig config;
};
void to_json(Json& j, const InlineChatAgentEntry& e);

// Every chat step of `steps`, depth first in list order: into seq children, loop bodies, the then and
// else steps of if, and wait's automatic steps; never into a called workflow.
void visit_chat_steps(const std::vector<workflow::Step>& steps,
                      const std::function<void(const workflow::Step&, const workflow::action::Chat&)>& visit);
void visit_chat_steps_mut(std::vector<workflow::Step>& steps,
                          const std::function<void(workflow::Step&, workflow::action::Chat&)>& visit);

// Read by the command with the store's default budget, so a missing max_iterations takes the configured one.
struct ChatAgentConfigArg {
  static constexpr std::string_view kCommandTypeName = "ChatAgentConfig";
  Json value;
  friend void from_json(const Json& j, ChatAgentConfigArg& a) { a.value = j; }
};
struct ChatAgentSaveArgs {
  ChatAgentConfigArg config;
  static constexpr auto kArgs = std::tuple{command_arg("config", &ChatAgentSaveArgs::config)};
};
struct ChatAgentNameArgs {
  std::string name;
  static constexpr auto kArgs = std::tuple{command_arg("name", &ChatAgentNameArgs::name)};
};
struct ChatAgentListInlineArgs {
  std::string workflowId;
  static constexpr auto kArgs = std::tuple{command_arg("workflowId", &ChatAgentListInlineArgs::workflowId)};
};
struct ChatAgentUpdateInlineArgs {
  std::string workflowId;
  std::string stepId;
  ChatAgentInlineConfig config;
  static constexpr auto kArgs = std::tuple{command_arg("workflowId", &ChatAgentUpdateInlineArgs::workflowId),
                                           command_arg("stepId", &ChatAgentUpdateInlineArgs::stepId),
                                           command_arg("config", &ChatAgentUpdateInlineArgs::config)};
};

// Runs `body` with the engine's workflow store, holding the engine for reading meanwhile (an error text
// when the engine is not set up). The inline commands read and save through it.
using StoreBody = std::function<std::expected<Json, std::string>(workflow::WorkflowStore&)>;
using WithWorkflowStore = std::function<std::expected<Json, std::string>(const StoreBody& body)>;

void register_chat_agent_commands(CommandRegistry& registry, std::shared_ptr<ChatAgentStore> agents,
                                  WithWorkflowStore with_store);

}  // namespace velkor::wfengine
