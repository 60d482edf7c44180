/*
 * Pins the JSON and Markdown exports of a workflow by comparing their output with exact
 * expectations. A shared document with many kinds of step, nested and flat, is read by
 * read_workflow and handed to WorkflowStore; the JSON is parsed again for checks on single fields,
 * while the Markdown is compared as one string. The tests for empty workflows build the Workflow
 * directly. A change of wording, indentation or blank lines in the Markdown export fails here.
 */
#include <gtest/gtest.h>

#include "workflow/json_read.hpp"
#include "workflow/store.hpp"

namespace velkor::workflow {
namespace export_test {

using namespace std::chrono_literals;

// A failed read is recorded but does not stop the test: the caller goes on with an empty Workflow,
// so its own checks are likely to fail too.
Workflow read_or_die(std::string_view text) {
  auto wf = read_workflow(text);
  EXPECT_TRUE(wf) << wf.error().to_string();
  return wf.value_or(Workflow{});
}

// Every kind once, nested a few levels, as a user would write it.
constexpr std::string_view kWorkflow = R"json({
  "id": "wf", "name": "日报 report", "doc": "Collects the day.",
  "created_at": "2025-03-01T08:15:30.250Z", "status": "Ready",
  "steps": [
    {"id": "t", "name": "Fetch", "description": "get it", "capture": "page",
     "do": {"tool": "web_fetch", "with": {"url": "https://example.org", "n": 1}}},
    {"id": "l", "name": "Each", "do": {"loop": {"for_each": {"items": {"var": "rows"}, "as": "row"}, "max": 5,
      "until": {"always": true},
      "do": [{"id": "i", "name": "Check", "do": {"if": {"condition": {"equals": [{"var": "row"}, "x"]},
        "then": [{"id": "q", "name": "Inner", "do": {"seq": [{"id": "z", "name": "Nap", "do": {"sleep": 2}}]}}]}}}]}}},
    {"id": "c", "name": "Call", "do": {"call": "other", "with": {}}},
    {"id": "w", "name": "Ask", "do": {"wait": ""}},
    {"id": "a", "name": "Agent", "do": {"chat": "hi", "with": {"max_steps": 5, "max_iterations": 9, "tools": []}}},
    {"id": "s", "name": "Script", "do": {"script": {"runtime": "python", "code": "print(1)\nprint(2)", "cwd": "/tmp"}}},
    {"id": "as", "name": "Assert", "do": {"assert": {"condition": {"not_empty": {"var": "page"}}}}},
    {"id": "m", "name": "Mcp", "do": {"mcp": {"server": "fs", "tool": "read", "with": []}}},
    {"id": "b", "name": "gone", "description": "gone too", "do": {"break": true}},
    {"id": "x", "name": "Odd", "do": {"frobnicate": 1}}
  ]
})json";

TEST(WorkflowExportJson, ConvertsEveryKindIntoTheStepTree) {
  const Workflow wf = read_or_die(kWorkflow);
  // A fixed clock makes updated_at predictable: 1,700,000,000 seconds after the epoch is
  // 2023-11-14T22:13:20 UTC. created_at is expected from the document instead.
  const Timestamp now = Timestamp(std::chrono::seconds(1'700'000'000));
  const std::string text = WorkflowStore::export_json(wf, now);
  const Json doc = Json::parse(text);

  EXPECT_EQ(doc["name"], "日报 report");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["created_at"], "2025-03-01T08:15:30.250+00:00");
  EXPECT_EQ(doc["updated_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(doc["parameters"], Json::object());
  // Collected in iteration order, so the comparison checks the order of the members as well as
  // their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "created_at", "updated_at", "parameters", "steps"}));

  const Json& steps = doc["steps"];
  // Asserted, not just expected, because the fixed indexes below would run past the end of a
  // shorter array.
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps[0], Json::parse(R"({"name":"Fetch","description":"get it","tool":"web_fetch",
                                      "params":{"url":"https://example.org","n":1}})"));
  // loop -> if -> then -> seq -> sleep, with the raw body beside the converted one
  const Json& loop = steps[1];
  EXPECT_EQ(loop["tool"], "loop");
  EXPECT_EQ(loop["loop_def"]["do"][0]["id"], "i");
  EXPECT_FALSE(loop["loop_def"].contains("repeat"));
  const Json& branch = loop["children"][0];
  ASSERT_EQ(branch["children"].size(), 1u);  // no else node for an empty else list
  EXPECT_EQ(branch["children"][0]["name"], "then");
  // From the if step, the indexes lead through the then node, the seq step Inner and down to its
  // sleep step.
  EXPECT_EQ(branch["children"][0]["children"][0]["children"][0],
            Json::parse(R"({"name":"Nap","description":"","tool":"system_sleep","params":{"seconds":2.0}})"));
  // Json compares 2 and 2.0 as equal, so only a search of the text shows that the seconds are
  // written with a fraction.
  EXPECT_NE(text.find("\"seconds\": 2.0"), std::string::npos);
  EXPECT_EQ(steps[2], Json::parse(R"({"name":"Call","description":"","tool":"call:other","params":{}})"));
  EXPECT_EQ(steps[3], Json::parse(R"({"name":"Ask","description":"","tool":"wait","params":{"prompt":""}})"));
  // The document gives max_steps 5 and max_iterations 9; the export writes one max_iterations,
  // taken from max_steps. screenshot and knowledge appear although the document leaves them out.
  EXPECT_EQ(steps[4]["params"], Json::parse(R"({"message":"hi","screenshot":false,"max_iterations":5,"tools":[],"knowledge":null})"));
  EXPECT_EQ(steps[5]["params"], Json::parse(R"json({"runtime":"python","code":"print(1)\nprint(2)"})json"));
  EXPECT_EQ(steps[6]["params"], Json::parse(R"({"message":null})"));
  EXPECT_EQ(steps[7]["tool"], "mcp:fs::read");
  // The name and description given in the document are replaced for a break step.
  EXPECT_EQ(steps[8], Json::parse(R"({"name":"_break","description":"","tool":"break"})"));
  EXPECT_EQ(steps[9], Json::parse(R"({"name":"Odd","description":"custom step","tool":"custom"})"));
}

TEST(WorkflowExportJson, EmptyWorkflow) {
  Workflow wf;
  wf.name = "empty";
  const std::string text = WorkflowStore::export_json(wf, Timestamp(std::chrono::seconds(0)));
  EXPECT_EQ(text, "{\n  \"name\": \"empty\",\n  \"version\": 1,\n  \"created_at\": \"1970-01-01T00:00:00+00:00\",\n"
                  "  \"updated_at\": \"1970-01-01T00:00:00+00:00\",\n  \"parameters\": {},\n  \"steps\": []\n}");
}

TEST(WorkflowExportMarkdown, RendersTheOutline) {
  const Workflow wf = read_or_die(kWorkflow);
  // page, captured by step t, is listed under 参数, while rows, which the loop merely refers to, is
  // not. Nested steps keep four hashes at any depth shown here. A step closes with a blank line,
  // so the four in a row after Nap end z, q, i and l in turn.
  const std::string expected =
      "# 日报 report\n"
      "Collects the day.\n"
      "\n"
      "## 参数\n"
      "- page\n"
      "\n"
      "## 步骤\n"
      "### t. Fetch (tool: web_fetch)\n"
      "- 描述: get it\n"
      "- 参数:\n"
      "{\n  \"url\": \"https://example.org\",\n  \"n\": 1\n}\n"
      "\n"
      "### l. Each (loop)\n"
      "- for_each: Var { var: \"rows\" } as row\n"
      "- max: 5\n"
      "- 子步骤数: 1\n"
      "#### i. Check (if)\n"
      "  - 条件: Equals { equals: [Var { var: \"row\" }, Lit(\"x\")] }\n"
      "    then (1 steps):\n"
      "#### q. Inner (seq)\n"
      "    - 子步骤数: 1\n"
      "#### z. Nap (sleep: 2s)\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "### c. Call (call: other)\n"
      "\n"
      "### w. Ask (wait)\n"
      "- 提示词: \n"
      "\n"
      "### a. Agent (chat_agent)\n"
      "- 消息: hi\n"
      "- 截图: false\n"
      "- 最大步数: 5\n"
      "- 工具: []\n"
      "\n"
      "### s. Script (script: python)\n"
      "- 代码:\n"
      "```python\n"
      "print(1)\nprint(2)\n"
      "```\n"
      "\n"
      "### as. Assert (assert)\n"
      "- 条件: NotEmpty { not_empty: Var { var: \"page\" } }\n"
      "\n"
      "### m. Mcp (mcp: fs::read)\n"
      "- 参数:\n"
      "[]\n"
      "\n"
      "### b. break\n"
      "\n"
      "### x. Odd (custom)\n"
      "\n";
  EXPECT_EQ(WorkflowStore::export_md(wf), expected);
}

TEST(WorkflowExportMarkdown, EmptyWorkflowAndEmptyDoc) {
  Workflow wf;
  wf.name = "n";
  EXPECT_EQ(WorkflowStore::export_md(wf), "# n\n\n## 步骤\n_无步骤_\n");
  // An empty doc differs from an absent one: it still writes its line, which adds one newline
  // before the steps heading.
  wf.doc = "";
  EXPECT_EQ(WorkflowStore::export_md(wf), "# n\n\n\n## 步骤\n_无步骤_\n");
  Step nap;
  nap.id = "z";
  nap.name = "Nap";
  nap.action = action::Sleep{1.5};
  Step t;
  t.id = "t";
  t.name = "T";
  // Null parameters are still printed, as null, whereas the empty object of the call step above
  // prints no parameter block.
  t.action = action::Tool{"x", nullptr};
  wf.steps = {nap, t};
  EXPECT_EQ(WorkflowStore::export_md(wf),
            "# n\n\n\n## 步骤\n### z. Nap (sleep: 1.5s)\n\n### t. T (tool: x)\n- 参数:\nnull\n\n");
}

}  // namespace export_test
}  // namespace velkor::workflow
