#include "agent/goal_types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::agent {
namespace {

TEST(GoalType, FromIdReadsWhatModelsWrite) {
  const struct {
    std::string input;
    std::optional<GoalType::Value> expected;
  } cases[] = {
      {"[Code_Generation]", GoalType::CodeGeneration},
      {"  codegeneration \t", GoalType::CodeGeneration},
      {"General", GoalType::ScriptingExec},
      {"scripting_exec", GoalType::ScriptingExec},
      {"[debug_diagnose", GoalType::DebugDiagnose},
      {"debug_diagnose]", GoalType::DebugDiagnose},
      {"[ research_query ]", GoalType::ResearchQuery},
      {"\u3000PROJECTANALYSIS\u3000", GoalType::ProjectAnalysis},  // ideographic spaces are white space too
      {"file_operation", GoalType::FileOperation},
      {"scriptingexec", std::nullopt},  // the one id without an underscore-free spelling
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"[[code_generation]]", std::nullopt},  // only one pair of brackets is dropped
      {"code generation", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = GoalType::from_id(c.input);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(GoalType::Value(*got), *c.expected) << c.input;
    } else {
      EXPECT_FALSE(got.has_value()) << c.input;
    }
  }
}

TEST(GoalType, IdsRoundTrip) {
  for (auto v : GoalType::kAll) {
    auto back = GoalType::from_id(GoalType(v).id());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(GoalType::Value(*back), v);
  }
}

TEST(WarmupReminders, ResearchQueryHasItsSixTextsInFileOrder) {
  const std::vector<std::string> expected = {
      "每个关键结论至少 3 个独立来源交叉验证，单一来源不足采信",
      "区分来源权重：官方文档 > 权威媒体/论文 > 社区讨论/博客",
      "结果必须标注来源 URL，方便后续追溯验证",
      "对相互矛盾的信息优先采信官方或原始来源，并注明矛盾点和选择理由",
      "区分事实陈述和观点判断，不要将社区观点包装为官方结论",
      "搜索结果为空或质量低时换关键词重试，不要用模糊推断填补空白",
  };
  EXPECT_EQ(get_warmup_reminders(GoalType::ResearchQuery), expected);
}

TEST(WarmupReminders, EveryGoalTypeHasSixAndTheTextsAreDistinct) {
  std::vector<std::string> all;
  for (auto v : GoalType::kAll) {
    auto reminders = get_warmup_reminders(v);
    EXPECT_EQ(reminders.size(), 6u) << GoalType(v).id();
    all.insert(all.end(), reminders.begin(), reminders.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Spot checks of texts that carry quotes and operators the TOML must keep intact.
  EXPECT_EQ(get_warmup_reminders(GoalType::ProjectAnalysis)[2], "标注不确定的推断为推测，区分'已确认'和'待验证'的事实级别");
  EXPECT_EQ(get_warmup_reminders(GoalType::ScriptingExec)[3], "Windows 上 PowerShell 用分号 ; 而非 && 连接多条命令");
}

TEST(WarmupReminders, EmbeddedFileOpensWithCommentsAndHoldsOneTablePerGoalType) {
  const std::string_view file = goal_warmups_toml();
  EXPECT_TRUE(file.starts_with("#"));
  for (auto v : GoalType::kAll) {
    EXPECT_NE(file.find("[" + std::string(GoalType(v).id()) + "]\nreminders = ["), std::string_view::npos)
        << GoalType(v).id();
  }
}

}  // namespace
}  // namespace velkor::agent
