#pragma once
// The complete system prompts of the two other agent kinds: the execution sub-agent that runs one
// dispatched task, and the workflow-design agent. Built in one call from the shared layers and sections
// plus fixed texts of their own; never fail.

#include <optional>
#include <string>
#include <string_view>

#include "agent/goal_types.hpp"
#include "agent/prompts_services.hpp"
#include "agent/relation.hpp"

namespace velkor::agent::prompt {

std::string build_exec_prompt(const PromptServices& services, std::string_view model, std::string_view provider,
                              const std::optional<std::string>& display_model, std::string_view tool_text,
                              GoalType goal_type, std::string_view soul, const std::optional<RelationConfig>& relation,
                              bool supports_vision, const std::optional<std::string>& vision_model);

// `tool_schemas` is the designer's tool definitions as one JSON array text.
std::string build_workagent_prompt(const PromptServices& services, std::string_view model, std::string_view provider, bool supports_vision,
                                   std::string_view tool_schemas, std::string_view user_label,
                                   std::string_view assistant_name, const std::optional<std::string>& vision_model);

// The execution agent's template for a goal type.
std::string_view goal_type_template(GoalType goal_type);

}  // namespace velkor::agent::prompt
