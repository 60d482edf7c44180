/*
 * Tests the prompts for the two other agent kinds: the exec agent, whose prompt ends with the
 * template of its goal type, and the workagent, whose desktop section depends on the tool schemas
 * it is given. Both builders take their surroundings from PromptEnv's services and everything else
 * as arguments, so each test sets a few services, builds one prompt and searches its text. Order
 * is checked by starting each search where the last one matched. Two golden tests compare complete
 * prompts with stored files.
 */
#include "agent/prompts_exec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/prompts_texts.hpp"
#include "agent/system_prompt.hpp"
#include "prompt_test_env.hpp"

namespace velkor::agent::prompt {
namespace {

using testing::PromptEnv;

// One heading per goal type, used to show that a prompt carries its own template and none of the
// other five.
constexpr std::string_view kHeadings[] = {"## ProjectAnalysis", "## CodeGeneration", "## DebugDiagnose",
                                          "## FileOperation",   "## ResearchQuery",  "## ScriptingExec"};

// Fixes the model, provider and tools text. Mind the order: this helper takes the relation before
// the soul, while build_exec_prompt takes the soul first.
std::string exec_prompt(const PromptEnv& env, GoalType goal,
                        const std::optional<RelationConfig>& relation = std::nullopt, std::string_view soul = "") {
  return build_exec_prompt(*env.services, "deepseek-chat", "deepseek", std::nullopt, "- file_read\n- shell", goal, soul, relation, false,
                           std::nullopt);
}

TEST(GoalTemplates, FixedStructure) {
  for (auto v : GoalType::kAll) {
    const std::string_view t = goal_type_template(v);
    EXPECT_TRUE(t.starts_with("\n## ")) << GoalType(v).id();
    EXPECT_TRUE(t.ends_with("\n---")) << GoalType(v).id();
    std::size_t at = 0;
    std::vector<std::string_view> order = {"### 目标", "### 质量基线", "### 证据纪律"};
    // Only code generation has this extra heading, and it must stand between the evidence and
    // self-check headings.
    if (v == GoalType::CodeGeneration) order.push_back("### 读取引导（提示，非硬性禁止）");
    for (auto h : {"### 自检清单", "### 禁止项", "### 输出要求"}) order.push_back(h);
    for (auto heading : order) {
      // The search starts at the previous heading, so one that stands too early gives npos. The
      // added newline keeps a longer heading with the same beginning from matching.
      const auto pos = t.find(std::string(heading) + "\n", at);
      ASSERT_NE(pos, std::string_view::npos) << GoalType(v).id() << " " << heading;
      at = pos;
    }
    EXPECT_NE(t.find("- [ ] "), std::string_view::npos);
  }
}

TEST(ExecPrompt, CarriesOnlyItsGoalTemplateAndNoDoorbell) {
  PromptEnv env;
  // The doorbell is available here, so its absence from the prompt comes from the exec builder and
  // not from an empty service.
  env.set_services(PromptServices{.doorbell_info = [] { return DoorbellInfo{"secret-token", 18771, true}; }});
  const std::string p = exec_prompt(env, GoalType::DebugDiagnose);
  for (std::size_t i = 0; i < std::size(kHeadings); ++i) {
    // Compares two booleans: the heading must be present for DebugDiagnose and absent for every
    // other entry.
    EXPECT_EQ(p.find(std::string(kHeadings[i]) + "\n") != std::string::npos, kHeadings[i] == "## DebugDiagnose")
        << kHeadings[i];
  }
  EXPECT_TRUE(p.ends_with(goal_type_template(GoalType::DebugDiagnose)));
  EXPECT_EQ(p.find("门铃"), std::string::npos);
  EXPECT_EQ(p.find("secret-token"), std::string::npos);
  EXPECT_TRUE(p.starts_with("# L0 Runtime Constitution\n\n## Identity\n\n你是 Velkor ExecAgent，"));
  EXPECT_NE(p.find("\n## 可用工具\n\n"), std::string::npos);
  EXPECT_NE(p.find("\n- file_read\n- shell\n"), std::string::npos);
}

TEST(ExecPrompt, PlaceholdersUseTheRelationOrTheDefaults) {
  PromptEnv env;
  const std::string defaults = exec_prompt(env, GoalType::FileOperation);
  EXPECT_EQ(defaults.find("{user_label}"), std::string::npos);
  EXPECT_NE(defaults.find("你不直接面对用户，"), std::string::npos);

  // The persona text holds placeholders of its own. {user_label} becomes 老板 and {assistant_name},
  // left empty in the relation, becomes Velkor, giving 称老板为老板，自称Velkor.
  const std::string named =
      exec_prompt(env, GoalType::FileOperation, RelationConfig{"", "老板", "称{user_label}为老板，自称{assistant_name}"});
  EXPECT_NE(named.find("你不直接面对老板，"), std::string::npos);
  EXPECT_NE(named.find("**人格设定（Persona）**：称老板为老板，自称Velkor"), std::string::npos)
      << "an empty assistant name resolves to Velkor";
}

TEST(ExecPrompt, SoulIsInheritedAndTenetsComeBeforeTheTemplate) {
  PromptEnv env;
  env.set_services(PromptServices{.format_tenets = [](const std::optional<std::string>&) {
    return std::optional<std::string>("- 原则");
  }});
  // The spaces around the soul must be gone in the prompt, as the search below expects 沉稳 directly
  // between blank lines.
  const std::string p = exec_prompt(env, GoalType::ScriptingExec, std::nullopt, "  沉稳  ");
  EXPECT_NE(p.find("\n## Soul\n\n你继承 Velkor 的核心灵魂设置：\n\n沉稳\n\n"), std::string::npos);
  const auto tenets = p.find("\n## 用户原则\n- 原则\n");
  ASSERT_NE(tenets, std::string::npos);
  // Together with the next check this fixes the order: environment, tenets, goal template.
  EXPECT_LT(p.find("\n## 执行环境\n"), tenets);
  EXPECT_LT(tenets, p.find("## ScriptingExec"));
}

// Keeps the names in the order given, which lets a row show that the order of the tools doesn't
// matter.
std::string tools_json(std::initializer_list<const char*> names) {
  Json array = Json::array();
  for (const char* n : names) array.push_back(testing::tool_def(n));
  return array.dump();
}

TEST(WorkagentPrompt, DesktopCapabilityFollowsTheTools) {
  PromptEnv env;
  const struct {
    std::string name;
    // Text that isn't valid JSON is handled like a list without desktop tools, not as an error.
    std::string schemas;
    // The pair needs both observe and execute; observe with action alone still counts as
    // incomplete. When desktop_agent_step is there too, it is named as the entry in place of the
    // pair.
    std::string desktop;
    // Replay is offered only in the row that has action as well as the full pair.
    std::string replay;
  } cases[] = {
      {"unparsable", "not json", "当前未提供完整桌面语义工具链；", "当前未提供语义动作重放，"},
      {"observe only", tools_json({"desktop_semantic_observe", "desktop_semantic_action"}), "当前未提供完整桌面语义工具链；",
       "当前未提供语义动作重放，"},
      {"semantic pair", tools_json({"desktop_semantic_observe", "desktop_semantic_execute"}),
       "当前桌面入口：desktop_semantic_observe → desktop_semantic_execute。", "当前未提供语义动作重放，"},
      {"with agent step", tools_json({"desktop_semantic_observe", "desktop_semantic_execute", "desktop_agent_step"}),
       "当前桌面入口：desktop_agent_step。", "当前未提供语义动作重放，"},
      {"with replay", tools_json({"desktop_semantic_execute", "desktop_semantic_action", "desktop_semantic_observe"}),
       "当前桌面入口：desktop_semantic_observe → desktop_semantic_execute。", "语义动作可通过候选返回的 workflow_step 保存并重放。"},
  };
  for (const auto& c : cases) {
    const std::string p = build_workagent_prompt(*env.services, "m", "p", false, c.schemas, "用户", "Velkor", std::nullopt);
    EXPECT_NE(p.find("## 当前桌面能力\n" + c.desktop), std::string::npos) << c.name;
    EXPECT_NE(p.find("\n" + c.replay), std::string::npos) << c.name;
    // The schemas are read to choose the wording but inserted verbatim, even when they can't be
    // parsed.
    EXPECT_NE(p.find("\n\n" + c.schemas + "\n"), std::string::npos) << c.name << ": the tools text is kept as given";
  }
}

TEST(WorkagentPrompt, ConstitutionPlaceholdersAndAddressRule) {
  PromptEnv env;
  const std::string plain = build_workagent_prompt(*env.services, "m", "p", false, "[]", "用户", "Velkor", std::nullopt);
  EXPECT_TRUE(plain.starts_with("# L0 WorkAgent Constitution\n"));
  // The placeholder must vanish in both cases: the default label 用户 leaves nothing in its place,
  // while a custom label such as 老板 puts in the address rule.
  EXPECT_EQ(plain.find("{address_rule}"), std::string::npos);
  EXPECT_EQ(plain.find("**称谓规则**"), std::string::npos);
  EXPECT_EQ(plain.find("{user_label}"), std::string::npos);
  EXPECT_NE(plain.find("Safety > Determinism > Completeness > Speed > Style"), std::string::npos);

  const std::string named = build_workagent_prompt(*env.services, "m", "p", false, "[]", "老板", "小V", std::nullopt);
  EXPECT_NE(named.find("**称谓规则**：始终以「老板」称呼对方。"), std::string::npos);
  EXPECT_NE(named.find("你是 小V 的工作流设计师"), std::string::npos);
  EXPECT_EQ(named.find("门铃"), std::string::npos);
  EXPECT_TRUE(named.ends_with(texts::kSkillRouting));
  // Parts in order.
  std::size_t at = 0;
  // As with the goal templates, each search starts at the last match, so the list also fixes the
  // order of the parts.
  for (std::string_view head : {"## 可用工具", "## 当前桌面能力", "## 内置工具感知", "## 执行环境", "## MCP 集成",
                                "## Skill Routing（按需读取——走到哪一步读哪一步）", "## Design Checklist"}) {
    const auto pos = named.find(head, at);
    ASSERT_NE(pos, std::string::npos) << head;
    at = pos;
  }
}

TEST(ExecPromptGolden, CodeGenerationWithRelation) {
  PromptEnv env;
  const std::string p = build_exec_prompt(*env.services, "deepseek-chat", "deepseek", std::string("DeepSeek V3"), "- file_read\n- file_write",
                                          GoalType::CodeGeneration, "细致", RelationConfig{"小V", "老板", "耐心"}, false,
                                          std::string("qwen-vl"));
  // No session id is passed, so only the temporary paths and the date are replaced before
  // comparing.
  testing::expect_golden("exec_code_generation.txt", env.normalize(p));
}

TEST(WorkagentPromptGolden, WithSkillsTenetsAndServers) {
  PromptEnv env;
  // The skill's second field is empty, so the golden file also fixes how such a skill is listed.
  env.set_services(PromptServices{
      .format_tenets = [](const std::optional<std::string>&) { return std::optional<std::string>("- 不保存密码"); },
      .list_skills = [] { return std::vector<SkillSummary>{{"workflow-design", "", "工作流设计"}}; },
      .mcp_server_names = [] { return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"fs"}); }});
  const std::string p = build_workagent_prompt(*env.services, "w200k", "acme", true,
                                               tools_json({"desktop_semantic_observe", "desktop_semantic_execute"}),
                                               "老板", "小V", std::nullopt);
  testing::expect_golden("workagent.txt", env.normalize(p));
}

}  // namespace
}  // namespace velkor::agent::prompt
