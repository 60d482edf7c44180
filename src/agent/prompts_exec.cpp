/*
 * Puts together the system prompts of the execution agent and the workflow designer as a list of
 * parts joined by newlines, with optional sections left out when they are empty. The two builders
 * treat placeholders differently: the execution prompt is resolved once after joining, while the
 * designer's constitution is filled before it joins the other parts. The designer's desktop
 * section depends on which tool names can be read from its schemas, so the prompt speaks of a
 * desktop path only when its tools are listed.
 */
#include "agent/prompts_exec.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/prompts_texts.hpp"
#include "agent/system_prompt.hpp"
#include "core/bounded_json.hpp"
#include "core/model_types.hpp"
#include "utils/json.hpp"

namespace velkor::agent::prompt {

namespace {

// The tool names of a JSON array of tool definitions; an unreadable text names no tool.
std::set<std::string, std::less<>> tool_names_of(std::string_view tool_schemas) {
  std::set<std::string, std::less<>> names;
  auto json = parse_json(tool_schemas);
  if (!json || !json->is_array()) return names;
  std::vector<std::string> parsed;
  for (const auto& item : *json) {
    auto definition = ToolDefinition::from_json(item);
    // One definition that cannot be read discards the names of the whole array. With a readable
    // desktop_semantic_observe followed by a broken item, the result is empty and the desktop
    // section falls back to its no-toolchain wording.
    if (!definition) return {};
    parsed.push_back(definition->function.name);
  }
  names.insert(parsed.begin(), parsed.end());
  return names;
}

std::string desktop_capability_part(std::string_view tool_schemas) {
  const auto names = tool_names_of(tool_schemas);
  // Observing and executing count only as a pair. A list with desktop_agent_step and
  // desktop_semantic_observe but no desktop_semantic_execute therefore gets the last branch below,
  // and no replay line either, even if desktop_semantic_action is present.
  const bool semantic = names.contains("desktop_semantic_observe") && names.contains("desktop_semantic_execute");
  std::string desktop_line;
  if (semantic && names.contains("desktop_agent_step")) {
    desktop_line = "当前桌面入口：desktop_agent_step。每轮先使用增强判断入口，再按返回结果补充业务文本或接手候选判断。";
  } else if (semantic) {
    desktop_line =
        "当前桌面入口：desktop_semantic_observe → desktop_semantic_execute。由主模型从候选中选择；"
        "当前未提供增强判断入口，不要尝试调用。";
  } else {
    desktop_line =
        "当前未提供完整桌面语义工具链；跳过语义观察与增强判断调用，按当前实际工具列表选择可用路径。"
        "不要循环请求缺失工具。";
  }
  // Saved semantic steps name the tool that replays them: desktop_semantic_action.
  const std::string replay_line = semantic && names.contains("desktop_semantic_action")
                                      ? "语义动作可通过候选返回的 workflow_step 保存并重放。"
                                      : "当前未提供语义动作重放，不要在工作流中保存不存在的语义调用。";
  return fmt::format("## 当前桌面能力\n{}\n{}\n{}\n", desktop_line, replay_line, texts::kMacosPermissionLine);
}

}  // namespace

std::string_view goal_type_template(GoalType goal_type) {
  switch (goal_type) {
    case GoalType::ProjectAnalysis: return texts::kGoalProjectAnalysis;
    case GoalType::CodeGeneration: return texts::kGoalCodeGeneration;
    case GoalType::DebugDiagnose: return texts::kGoalDebugDiagnose;
    case GoalType::FileOperation: return texts::kGoalFileOperation;
    case GoalType::ResearchQuery: return texts::kGoalResearchQuery;
    case GoalType::ScriptingExec: return texts::kGoalScriptingExec;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new goal type lacks a case.
  return texts::kGoalScriptingExec;
}

std::string build_exec_prompt(const PromptServices& services, std::string_view model, std::string_view provider,
                              const std::optional<std::string>& display_model, std::string_view tool_text,
                              GoalType goal_type, std::string_view soul, const std::optional<RelationConfig>& relation,
                              bool supports_vision, const std::optional<std::string>& vision_model) {
  // A view into the caller's relation, not a copy; without a relation the persona is empty.
  const std::string_view persona = relation ? std::string_view(relation->persona) : std::string_view();

  std::string identity = "# L0 Runtime Constitution\n\n## Identity\n\n";
  // The doubled braces make fmt print a literal {user_label}, which stays in the text until
  // resolve_placeholders at the end. Single braces would be read as a format argument.
  identity += fmt::format(
      "你是 Velkor ExecAgent，由 Leader 派发来完成一项具体任务，运行在 {} 构建的 Velkor 桌面应用上。\n"
      "你不直接面对{{user_label}}，你的输出将返回给 Leader，由 Leader 审核后交付。\n"
      "行事作风：专业 理性 务实\n",
      kStackNames);
  identity += kResponsibilityLines;
  identity += texts::kConstitutionCore;
  identity += soul_block("你继承 Velkor 的核心灵魂设置：\n\n", soul, persona);
  identity += "\n";
  identity += texts::kRuntimeLoop;

  std::vector<std::string> parts;
  parts.push_back(std::move(identity));
  parts.push_back(tool_schemas_section(tool_text));
  parts.push_back(env_info_section(services, model, provider, display_model, supports_vision, vision_model, true));
  // Tested first, so that a user without tenets gets neither the heading nor an extra blank line
  // from the join.
  if (std::string tenets = tenets_section(services); !tenets.empty()) parts.push_back("## 用户原则\n" + tenets);
  parts.emplace_back(goal_type_template(goal_type));

  // Runs over the whole joined text, so the soul, the tool text and the tenets pass through it as
  // well as the fixed texts.
  return resolve_placeholders(fmt::format("{}", fmt::join(parts, "\n")), effective_user_label(relation),
                              effective_assistant_name(relation));
}

std::string build_workagent_prompt(const PromptServices& services, std::string_view model, std::string_view provider, bool supports_vision,
                                   std::string_view tool_schemas, std::string_view user_label,
                                   std::string_view assistant_name, const std::optional<std::string>& vision_model) {
  // A copy, because the fixed text is shared and constant. Only this part is filled: the same
  // words in braces inside a tool schema or a tenet stay as written.
  std::string constitution(texts::kWorkagentConstitution);
  fill_placeholder(constitution, "{user_label}", user_label);
  fill_placeholder(constitution, "{assistant_name}", assistant_name);
  fill_placeholder(constitution, "{address_rule}", address_rule(user_label));

  std::vector<std::string> parts;
  parts.push_back(std::move(constitution));
  parts.push_back(tool_schemas_section(tool_schemas));
  parts.push_back(desktop_capability_part(tool_schemas));
  parts.emplace_back(texts::kBuiltinToolsNote);
  parts.push_back(env_info_section(services, model, provider, std::nullopt, supports_vision, vision_model, true));
  if (std::string skills = skill_registry_section(services); !skills.empty()) parts.push_back(std::move(skills));
  if (std::string tenets = tenets_section(services); !tenets.empty()) parts.push_back("## 用户原则\n" + tenets);
  parts.push_back(mcp_tools_section(services));
  parts.emplace_back(texts::kSkillRouting);
  return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace velkor::agent::prompt
