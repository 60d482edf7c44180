// The protection guard over call sequences: each case is a run of calls and the alert labels it draws.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/protection.hpp"

namespace velkor::runtime {
namespace {

// Replays scripted tool calls against a ProtectionGuard and compares the alert label of every step
// with a list. A GuardCase holds the steps and labels, run() drives the guard through them, and
// the parameterized test compares the two. The guard carries its counts from step to step, so the
// order of the steps is what a case tests. The last test checks the warning texts separately,
// without a guard.
struct Step {
  const char* tool;
  Json args;
  bool failed = false;  // checked after the call as a failure (else as a success)
};

struct GuardCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> labels;  // per step: the pre-call label, "+" the post-call label, "" none
};

// Uses a new guard per sequence, so no count leaks between cases. Steps go on after a dead-loop
// label, which lets a case show how counting resumes. A success must call reset_errors, or
// failures on either side of it would count as consecutive.
std::vector<std::string> run(const std::vector<Step>& steps) {
  ProtectionGuard guard;
  std::vector<std::string> out;
  for (const auto& s : steps) {
    const ToolCall call{"id", s.tool, s.args};
    std::string label;
    // The file tool declares the reading role; every other tool of the steps none.
    const auto role = std::string_view(s.tool) == "Read" ? tools::LoopRole::FileRead : tools::LoopRole::Ordinary;
    if (auto a = guard.check_pre_call(call, role)) label = std::string(a->label());
    if (s.failed) {
      if (auto a = guard.check_post_call(call)) label += "+" + std::string(a->label());
    } else {
      guard.reset_errors();
    }
    out.push_back(label);
  }
  return out;
}

Json read_args(const char* path) { return Json{{"path", path}}; }

class GuardCases : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardCases, RaisesTheExpectedAlerts) { EXPECT_EQ(run(GetParam().steps), GetParam().labels); }

// Parsed from text to fix the member order: this value and the next differ in nothing else, and
// the guard must tell them apart.
const Json kX = Json::parse(R"({"a":1,"b":2})");
const Json kXReordered = Json::parse(R"({"b":2,"a":1})");

// After the stop, the sixth call counts as the first of a new run: the ninth is its fourth and
// warns, the eleventh its sixth and stops. Reordered arguments need four calls, since taken as one
// call the fourth would warn. Reads neither add to nor break a Grep repetition, but a Grep clears
// the read count. A missing limit, 500 and -3 all give the same window. A read with a non-string
// path leaves the count alone, so the next valid one is the third. Failing steps vary "c" to keep
// repetition alerts out; after the alert on the second failure, the third starts over.
INSTANTIATE_TEST_SUITE_P(
    Sequences, GuardCases,
    ::testing::Values(
        GuardCase{"identical_calls_warn_on_the_fourth_and_stop_on_the_sixth_then_count_again",
                  {{"Grep", kX}, {"Grep", kX}, {"Grep", kX}, {"Grep", kX}, {"Grep", kX}, {"Grep", kX}, {"Grep", kX}, {"Grep", kX},
                   {"Grep", kX}, {"Grep", kX}, {"Grep", kX}},
                  {"", "", "", "dead-loop-warn", "", "dead-loop", "", "", "dead-loop-warn", "", "dead-loop"}},
        GuardCase{"member_order_makes_a_different_call",
                  {{"Grep", kX}, {"Grep", kXReordered}, {"Grep", kX}, {"Grep", kXReordered}},
                  {"", "", "", ""}},
        GuardCase{"reads_in_between_do_not_break_a_repetition",
                  {{"Grep", kX}, {"Read", read_args("/a")}, {"Grep", kX}, {"Read", read_args("/b")}, {"Grep", kX}, {"Grep", kX}},
                  {"", "", "", "", "", "dead-loop-warn"}},
        GuardCase{"the_same_window_read_eight_times_alerts_on_the_third_fifth_and_seventh",
                  {{"Read", read_args("/f")}, {"Read", read_args("/f")}, {"Read", read_args("/f")}, {"Read", read_args("/f")},
                   {"Read", read_args("/f")}, {"Read", read_args("/f")}, {"Read", read_args("/f")}, {"Read", read_args("/f")}},
                  {"", "", "file-read-overuse", "", "file-read-overuse", "", "file-read-overuse", ""}},
        GuardCase{"explicit_default_window_is_the_same_window",
                  {{"Read", Json{{"path", "/f"}, {"offset", 1}, {"limit", 500}}}, {"Read", read_args("/f")},
                   {"Read", Json{{"path", "/f"}, {"limit", -3}}}},
                  {"", "", "file-read-overuse"}},
        GuardCase{"another_tool_clears_the_read_count",
                  {{"Read", read_args("/f")}, {"Read", read_args("/f")}, {"Grep", kX}, {"Read", read_args("/f")}, {"Read", read_args("/f")}},
                  {"", "", "", "", ""}},
        GuardCase{"a_read_without_a_path_is_not_judged",
                  {{"Read", read_args("/f")}, {"Read", read_args("/f")}, {"Read", Json{{"path", 3}}}, {"Read", read_args("/f")}},
                  {"", "", "", "file-read-overuse"}},
        GuardCase{"two_failures_of_one_tool_in_a_row",
                  {{"Bash", Json{{"c", 1}}, true}, {"Bash", Json{{"c", 2}}, true}, {"Bash", Json{{"c", 3}}, true}},
                  {"", "+consecutive-error", ""}},
        GuardCase{"alternating_tools_or_a_success_between_failures_never_alert",
                  {{"A", Json{{"c", 1}}, true}, {"B", Json{{"c", 2}}, true}, {"A", Json{{"c", 3}}, true}, {"A", Json{{"c", 4}}, false},
                   {"A", Json{{"c", 5}}, true}},
                  {"", "", "", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 5 in the dead-loop text is fixed, while the 3 comes from the alert. A read count equal to
// its limit (7 of 7) switches to the stricter wording without the limit. The extra parentheses
// keep the commas inside the braces from splitting the macro's arguments.
TEST(ProtectionAlertText, NamesTheToolAndTheFixedStoppingCount) {
  EXPECT_EQ((ProtectionAlert{alerts::DeadLoopWarn{3, "Grep"}}.to_session_warning()),
            "防死循环机制已介入：工具 `Grep` 已连续 3 次执行重复操作，连续 5 次将终止执行！请立即更换方法、调整参数或直接给出最终结果。");
  EXPECT_EQ((ProtectionAlert{alerts::ConsecutiveError{2, "Bash"}}.to_session_warning()),
            "工具 `Bash` 连续失败，请尝试其他方法或检查参数后重试。");
  EXPECT_EQ((ProtectionAlert{alerts::FileReadOveruse{5, 7}}.to_session_warning()),
            "同一文件已连续读取 5 次（上限 7 次）。请停止读取该文件，基于已掌握信息做决策。");
  EXPECT_EQ((ProtectionAlert{alerts::FileReadOveruse{7, 7}}.to_session_warning()),
            "同一文件已连续读取 7 次。请立即停止读取该文件，基于已掌握信息做决策。");
}

}  // namespace
}  // namespace velkor::runtime
