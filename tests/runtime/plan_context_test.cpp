// The focused plan excerpt and where a plan may be read from.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/plan_context.hpp"
#include "support/temp_env.hpp"

namespace velkor::runtime {
namespace {

// Feeds a sample plan to extract_focused_plan_context and a temporary folder tree to
// resolve_plan_document. Three of the excerpt cases share this plan and differ only in the
// direction number; the fourth brings its own text. Lines up to the second --- end in CRLF and the
// later ones in LF, so one pass covers both, and the expected excerpts hold LF alone.
constexpr std::string_view kPlan =
    "# 计划\r\n"
    "---\r\n"
    "## 验收\r\n"
    "- 报告生成\r\n"
    "## 子标题被跳过\r\n"
    "  缩进保留\r\n"
    "---\r\n"
    "## 现状理解（核心）\n"
    "\n"
    "已有脚本\n"
    "\n"
    "---\n"
    "### 方向1: 收集数据\n"
    "抓取日志\n"
    "----\n"
    "### 方向10: 不相关\n"
    "别的\n"
    "### 方向2:   写报告  \n"
    "### 方向3: 其他\n";

struct ExcerptCase {
  const char* name;
  std::string_view plan;
  std::uint64_t task_no;
  std::string expected;
};

class Excerpts : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(Excerpts, CutsTheGoalTheStateAndOneDirection) {
  EXPECT_EQ(extract_focused_plan_context(GetParam().plan, GetParam().task_no, "做事"), GetParam().expected);
}

// A line of exactly --- closes the goal section, while a ## heading inside it is dropped and its
// text kept. Direction 1 runs to the next ### heading, so ---- stays in its body. Direction 2 has
// its title trimmed and no body, so the brief 做事 follows; number 0 finds no heading and gets the
// brief alone.
INSTANTIATE_TEST_SUITE_P(
    Plans, Excerpts,
    ::testing::Values(
        ExcerptCase{"direction_one_keeps_a_line_of_four_dashes", kPlan, 1,
                    "## 目标与成功标准\n- 报告生成\n  缩进保留\n\n## 现状理解（核心）\n已有脚本\n\n## 当前执行方向1: 收集数据\n抓取日志\n----\n"},
        ExcerptCase{"a_direction_without_a_body_falls_back_to_the_brief", kPlan, 2,
                    "## 目标与成功标准\n- 报告生成\n  缩进保留\n\n## 现状理解（核心）\n已有脚本\n\n## 当前执行方向2: 写报告\n## 当前执行任务\n做事\n"},
        ExcerptCase{"direction_zero_matches_nothing", kPlan, 0,
                    "## 目标与成功标准\n- 报告生成\n  缩进保留\n\n## 现状理解（核心）\n已有脚本\n\n## 当前执行任务\n做事\n"},
        ExcerptCase{"a_plan_without_parts", "随便写写\n### TASK-1: 大写不匹配\n### 方向 1: 空格不匹配\n", 1, "## 当前执行任务\n做事\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanDocument, OnlyPlanFilesInsideThePlanFolderAreRead) {
  velkor::testing::TempDir dir;
  const auto plans = dir.path() / "plans";
  std::filesystem::create_directories(plans / "sub");
  std::ofstream(plans / "a.plan.md") << "plan";
  std::ofstream(plans / "sub" / "b.plan.md") << "plan";
  std::ofstream(plans / "notes.md") << "not a plan";
  std::ofstream(dir.path() / "secret.plan.md") << "outside";
  // The link's own name and place would pass; only its target lies outside, so the path must be
  // resolved before it is compared with the folder.
  std::filesystem::create_symlink(dir.path() / "secret.plan.md", plans / "link.plan.md");

  EXPECT_EQ(resolve_plan_document("a.plan.md", plans), std::filesystem::canonical(plans / "a.plan.md"));
  EXPECT_EQ(resolve_plan_document((plans / "sub" / "b.plan.md").string(), plans), std::filesystem::canonical(plans / "sub" / "b.plan.md"));
  for (const std::string& path : {(plans / "notes.md").string(), std::string("../secret.plan.md"), (dir.path() / "secret.plan.md").string(),
                                 std::string("link.plan.md"), std::string("/etc/passwd"), std::string("missing.plan.md"), std::string("")}) {
    EXPECT_EQ(resolve_plan_document(path, plans), std::nullopt) << path;
  }
  // With an empty folder path even the name that resolved above gives nothing.
  EXPECT_EQ(resolve_plan_document("a.plan.md", {}), std::nullopt);
}

}  // namespace
}  // namespace velkor::runtime
