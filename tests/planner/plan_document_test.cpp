#include "planner/plan_document.hpp"

#include <gtest/gtest.h>

namespace velkor::planner {
namespace {

TEST(PlanDocument, WrittenPlansReadBack) {
  struct Case {
    const char* name;
    ParsedPlan written;
    ParsedPlan read;
  };
  const Case cases[] = {
      {"full",
       {"demo", "topic a", "ship it", "active", "debug_diagnose", "the code is old",
        {{"first", "do one", 1}, {"second", "do two", 2}}},
       {"demo", "topic a", "ship it", "active", "debug_diagnose", "the code is old",
        {{"first", "do one", 1}, {"second", "do two", 2}}}},
      {"empty texts take the placeholder and the defaults",
       {"p", "t", "", "", "", "", {{"x", "", 1}}},
       {"p", "t", "（待 Leader 补充）", "active", "code_generation", "（待 Leader 补充）", {{"x", "（待 Leader 补充）", 1}}}},
      {"a two-line requirement reads back as its first line",
       {"p", "t", "line one\nline two", "active", "g", "c", {}},
       {"p", "t", "line one", "active", "g", "c", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = render_plan_document(c.written, "2025-03-07");
    EXPECT_EQ(parse_plan_document(text), c.read) << text;
  }
}

TEST(PlanDocument, WriterProducesTheExactLayout) {
  const ParsedPlan plan{"demo", "t", "", "", "", "", {{"A", "", 1}}};
  EXPECT_EQ(render_plan_document(plan, "2025-03-07"),
            "# 计划：demo / t\n\n## 元信息\n- 版本: v1\n- 创建: 2025-03-07\n- 状态: active\n- 项目: demo\n"
            "- 需求来源: \n- 目标类型: code_generation\n\n---\n\n## 验收\n\n（待 Leader 补充）\n\n---\n\n"
            "## 现状理解（核心）\n\n（待 Leader 补充）\n\n---\n\n## 执行范围\n\n### 方向1: A\n\n（待 Leader 补充）\n\n");
}

TEST(PlanDocument, ReaderGrammar) {
  struct Case {
    const char* name;
    const char* text;
    ParsedPlan expected;
  };
  const Case cases[] = {
      {"title with several separators", "# 计划：a / b / c\n", {"a", "b / c", "", "", "", "", {}}},
      {"title without separator keeps the project",
       "## 元信息\n- 项目: keep\n---\n# 计划：only topic\n", {"keep", "only topic", "", "", "", "", {}}},
      {"status label without a space", "## 元信息\n- 状态:archived  \n---\n", {"", "", "", "archived", "", "", {}}},
      {"tasks are sorted by number, unnumbered first",
       "## 执行范围\n### 方向2: B\nb\n### 方向1: A\na\n### free\n### Task-3: C\n### 方向 4: D\n### task5: E\n",
       {"", "", "", "", "", "",
        {{"free", "", 0}, {"D", "", 0}, {"E", "", 0}, {"A", "a", 1}, {"B", "b", 2}, {"C", "", 3}}}},
      {"a full-width colon is no separator", "## 执行范围\n### 方向1：名字\n", {"", "", "", "", "", "", {{"方向1：名字", "", 0}}}},
      {"a --- inside a body is dropped, a --- before an empty line ends it",
       "## 执行范围\n### 1: A\none\n---\ntwo\n---\n\nafter\n### 2: B\n",
       {"", "", "", "", "", "", {{"A", "one\ntwo", 1}, {"B", "", 2}}}},
      {"metadata without its --- swallows the rest",
       "## 元信息\n- 状态: active\n## 验收\nreq\n## 现状理解\nctx\n- 目标类型: x\n",
       {"", "", "", "active", "x", "", {}}},
      {"the acceptance text fills only an empty requirement",
       "## 元信息\n- 需求来源: label\n---\n## 验收\nbody\n---\n", {"", "", "label", "", "", "", {}}},
      {"a later section heading ends the tasks",
       "## 执行范围\n### 1: A\n## 现状理解\nctx\n---\n", {"", "", "", "", "", "ctx", {{"A", "", 1}}}},
      {"carriage returns read like plain line feeds",
       "# 计划：p / t\r\n## 执行范围\r\n### 1: A\r\nbody\r\n", {"p", "t", "", "", "", "", {{"A", "body", 1}}}},
      {"nothing recognisable", "hello\nworld", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_plan_document(c.text), c.expected);
  }
}

TEST(PlanDocument, TaskNumbersBeyondSixtyFourBitsAreZero) {
  const ParsedPlan plan = parse_plan_document("## 执行范围\n### 99999999999999999999: big\n### +7: plus\n### -1: neg\n");
  ASSERT_EQ(plan.tasks.size(), 3u);
  EXPECT_EQ(plan.tasks[0].id, 0u);
  EXPECT_EQ(plan.tasks[1].id, 0u);
  EXPECT_EQ(plan.tasks[2].name, "plus");
  EXPECT_EQ(plan.tasks[2].id, 7u);
}

}  // namespace
}  // namespace velkor::planner
