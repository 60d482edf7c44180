/*
 * Checks how the steps of an agent's run are condensed into a memory entry, starting with the
 * small text rules and ending with the entry itself. Truncation, id building, tag normalising and
 * tool categories are tested alone first, then together through entry_from_exec_steps. Since the
 * entry tests repeat the results of those rules, a change in one of them can fail tests in both
 * places. The last test covers the time texts on their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "memory/entry_build.hpp"
#include "memory/time_text.hpp"

namespace velkor::memory {
namespace {

TEST(Truncate, CutsAtCharacterBoundaryAndMarks) {
  // Each character takes 3 bytes in UTF-8, so the text is 150 bytes long. The limit counts bytes:
  // 120 ends after the 40th character, while 121 falls inside the 41st and backs up to 120. The
  // dots come on top of the limit and are added only when something was cut.
  std::string han;
  for (int i = 0; i < 50; ++i) han += "中";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {std::string(300, 'a'), 300, std::string(300, 'a')},
      {std::string(301, 'a'), 300, std::string(300, 'a') + "..."},
      {han, 120, han.substr(0, 120) + "..."},
      {han, 121, han.substr(0, 120) + "..."},  // a character straddling the limit is dropped whole
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.limit), c.want) << c.limit;
}

// The session part is cut by characters, not bytes, so eight Chinese characters survive whole, and
// a shorter one such as "abc" is not padded. Three digits is a minimum for the sequence: 7 becomes
// 007, but 1234 keeps all four.
TEST(BuildEntryId, TakesEightCharactersAndPadsSequence) {
  EXPECT_EQ(build_entry_id(AgentType::Exec, "3f2a9c1e-7777", "task-2", 7), "exec-3f2a9c1e-task-2-007");
  EXPECT_EQ(build_entry_id(AgentType::Exec, "3f2a9c1e", "task-2", 1234), "exec-3f2a9c1e-task-2-1234");
  EXPECT_EQ(build_entry_id(AgentType::Workagent, "abc", "3", 0), "workagent-abc-3-000");
  EXPECT_EQ(build_entry_id(AgentType::Leader, "会话一二三四五六七八", "t", 1), "leader-会话一二三四五六-t-001");
}

TEST(NormalizeTags, FoldsCaseSpacesDashesAndRepeats) {
  // The first two inputs both become web_search and the repeat is dropped. Runs of underscores are
  // not fully collapsed: "A - B" turns into three and comes out with two, just like "x___y". Blank
  // tags vanish, and lowercasing reaches beyond ASCII.
  EXPECT_EQ(normalize_tags({"  Web Search ", "web-search", "A - B", "   ", "x___y", "ÜBER"}),
            (std::vector<std::string>{"web_search", "a__b", "x__y", "über"}));
}

TEST(ToolCategoryTags, FirstMatchingPrefixOnce) {
  EXPECT_TRUE(tool_category_tags({"Read", "Write", "shell"}).empty());
  // The two browser tools share one tag, and tags follow the order in which they first appear.
  EXPECT_EQ(tool_category_tags({"browser_navigate", "browser_click", "file_read", "search_x", "session_y"}),
            (std::vector<std::string>{"browser", "file_ops", "memory"}));
}

TEST(PersistedStep, SummarisesParamsAndResult) {
  auto step = make_persisted_step("t", Json(nullptr), std::nullopt, true, std::nullopt);
  EXPECT_EQ(step.params_summary, "null");
  EXPECT_EQ(step.result_summary, "");
  auto big = make_persisted_step("t", Json{{"k", std::string(200, 'v')}}, std::string(400, 'r'), false, 5);
  // The dumped parameters are 208 bytes long, cut to 120 plus three dots. Results have a higher
  // limit of 300.
  EXPECT_EQ(big.params_summary.size(), 123u);
  EXPECT_EQ(big.result_summary, std::string(300, 'r') + "...");
  Json j = big;
  EXPECT_EQ(j.dump().substr(0, 8), R"({"tool":)");
  // A missing duration is written as null, so the key is still present.
  EXPECT_EQ(Json(step)["duration_ms"], Json(nullptr));
}

// Tool names count from 1, so tool6 carries results[5].
std::vector<PersistedStep> steps_with_results(const std::vector<std::string>& results) {
  std::vector<PersistedStep> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    out.push_back(make_persisted_step("tool" + std::to_string(i + 1), Json::object(), results[i], true, std::nullopt));
  }
  return out;
}

TEST(EntryFromExecSteps, NoStepsFailure) {
  auto e = entry_from_exec_steps("sess-123456789", "t1", 2, {}, {}, false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(e.id, "exec-sess-123-t1-002");
  EXPECT_EQ(e.summary, "failed");
  EXPECT_FALSE(e.output.has_value());
  EXPECT_TRUE(e.execution_steps.empty());
  EXPECT_EQ(e.tags, std::vector<std::string>{"failure"});
  EXPECT_EQ(e.kind, MemoryKind::TaskTrace);
  EXPECT_EQ(e.agent_type, AgentType::Exec);
}

TEST(EntryFromExecSteps, SummaryPartsTagsOutputAndLastTwentySteps) {
  // The summary takes the first three non-empty results of all 25 steps, though tool2, tool4 and
  // tool5 are not among the 20 steps kept. It must therefore be built from the full list. With no
  // output given, the last step's r18 is used.
  std::vector<std::string> results{"", "first", "", "second", "third", "fourth"};
  for (int i = 0; i < 19; ++i) results.push_back("r" + std::to_string(i));
  auto steps = steps_with_results(results);  // 25 steps
  auto e = entry_from_exec_steps("s", "t", 0, steps, {"file_read", "browser_click"}, true, std::nullopt,
                                 std::string("Code Review"), std::string("chain"));
  EXPECT_EQ(e.summary, "tool2: first; tool4: second; tool5: third");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"code_review", "success", "file_ops", "browser"}));
  ASSERT_EQ(e.execution_steps.size(), 20u);
  EXPECT_EQ(e.execution_steps.front().tool, "tool6");
  EXPECT_EQ(e.execution_steps.back().tool, "tool25");
  EXPECT_EQ(e.output, "r18");
  EXPECT_EQ(e.task_chain_id, "chain");

  auto given = entry_from_exec_steps("s", "t", 0, steps, {}, true, std::string(2500, 'o'), std::nullopt, std::nullopt);
  EXPECT_EQ(given.output, std::string(2000, 'o') + "...");
  // An empty output counts as given, so it does not fall back to the last step's result.
  auto empty = entry_from_exec_steps("s", "t", 0, steps, {}, true, std::string(), std::nullopt, std::nullopt);
  EXPECT_EQ(empty.output, "");
}

TEST(TimeText, FewestFractionDigitsAndParse) {
  using namespace std::chrono;
  // Fractions are printed with 0, 3, 6 or 9 digits, the fewest that lose nothing: 1 microsecond
  // needs six and 5 nanoseconds need nine.
  const sys_seconds base{seconds(1740816930)};  // 2025-03-01T08:15:30Z
  EXPECT_EQ(rfc3339_utc_offset(base), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(rfc3339_utc_offset(base + milliseconds(250)), "2025-03-01T08:15:30.250+00:00");
  EXPECT_EQ(rfc3339_utc_offset(base + microseconds(1)), "2025-03-01T08:15:30.000001+00:00");
  EXPECT_EQ(rfc3339_utc_z(base + nanoseconds(5)), "2025-03-01T08:15:30.000000005Z");
  EXPECT_EQ(parse_rfc3339("2025-03-01T08:15:30.250+00:00"), base + milliseconds(250));
  // The offset is subtracted on reading, so 10:15:30 at +02:00 is the same instant as 08:15:30
  // UTC.
  EXPECT_EQ(parse_rfc3339("2025-03-01T10:15:30+02:00"), system_clock::time_point(base));
  EXPECT_EQ(parse_rfc3339("2025-03-01T08:15:30Z"), system_clock::time_point(base));
  EXPECT_FALSE(parse_rfc3339("yesterday").has_value());
}

}  // namespace
}  // namespace velkor::memory
