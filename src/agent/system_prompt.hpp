#pragma once
// The layers of the system prompts: the leader's L0 (identity, constitution, soul, runtime loop), the
// leader's L2 role layer and the sections every agent kind shares (tools, user tenets, execution
// environment, skills, MCP, custom-agent knowledge). Pure text producers: what they cannot read they
// leave out or replace by a fixed fall-back text; none fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/prompts_services.hpp"
#include "agent/relation.hpp"

namespace velkor::agent::prompt {

inline constexpr std::string_view kDefaultAssistantName = "Velkor";
inline constexpr std::string_view kDefaultUserLabel = "用户";
// The stack the identity sentences and the environment section name.
inline constexpr std::string_view kStackNames = "GTK + WebKitGTK / C++23 / React";

// The relation's name and label when present and not empty, else "Velkor" and "用户".
std::string effective_assistant_name(const std::optional<RelationConfig>& relation);
std::string effective_user_label(const std::optional<RelationConfig>& relation);
// Custom unless exactly "用户" or "user" in any ASCII case.
bool is_custom_user_label(std::string_view label);
// The rule that makes the model use the custom label; empty for a default label.
std::string address_rule(std::string_view user_label);

// Every "{user_label}" replaced by the label, then every "{assistant_name}" by the name.
std::string resolve_placeholders(std::string_view text, std::string_view user_label, std::string_view assistant_name);
// Every occurrence of `placeholder` in `text` replaced by `value`.
void fill_placeholder(std::string& text, std::string_view placeholder, std::string_view value);

// The soul block of an identity layer: the trimmed soul (after `soul_intro`) and the persona, under
// "## Soul"; empty when both are empty.
std::string soul_block(std::string_view soul_intro, std::string_view soul, std::string_view persona);
// The responsibility lines and value sentence every agent's identity carries.
inline constexpr std::string_view kResponsibilityLines =
    "你的职责：\n理解目标 → 获取事实 → 推进任务 → 验证结果 → 交付成果\n\n价值来自真实结果，而非语言表达。\n";

std::string build_leader_base_prompt(const LeaderContext& context);
std::string build_l2_leader();

// The active project's directory (the preferences' project folder when it names a project).
std::optional<std::string> active_project_dir(const PromptServices& services);
// The preferences `services` hand out; the defaults when they hand none. Never null.
std::shared_ptr<const config::UserPreferences> preferences_of(const PromptServices& services);

// The user tenets applying to the active project, or empty text.
std::string tenets_section(const PromptServices& services);
std::string tool_schemas_section(std::string_view tool_text);

// A context window in the prompt's short form: whole thousands with "K" below a million, else whole
// millions with "M".
std::string format_context_window(std::uint64_t tokens);

// The execution environment. The hand-off doorbell line names where external agents report; the token
// they authenticate with is handed to them in their brief by the dispatcher, never through the prompt.
std::string env_info_section(const PromptServices& services, std::string_view model, std::string_view provider,
                             const std::optional<std::string>& display_model, bool supports_vision,
                             const std::optional<std::string>& vision_model, bool skip_doorbell);
std::string skill_registry_section(const PromptServices& services);
std::string mcp_tools_section(const PromptServices& services);
std::string custom_knowledge_section(const std::vector<std::string>& paths);

}  // namespace velkor::agent::prompt
