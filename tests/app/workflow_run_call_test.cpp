// The leader's workflow_run call as a user meets it: the model names a workflow (whole, in part, or not at
// all), the program's own engine runs the stored one through the leader's tools, and the model reads the
// run's answer; an id that names two workflows ends the turn, one that names none only fails the call.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_run_fixture.hpp"
#include "tools/builtin/registrations.hpp"
#include "wfengine/engine.hpp"
#include "workflow/store.hpp"

namespace velkor::app::testing {
namespace {

struct WorkflowCall {
  const char* name;
  std::vector<std::string> stored;  // in the store's order; each workflow's one step notes "<id> {{who}}"
  std::string arguments;            // of the model's workflow_run call
  std::vector<std::string> noted;   // what the steps that ran noted, in order
  // The call's result as the model reads it next: its success and the start of its output or error.
  bool success = true;
  std::string read;
  // The turn ends with this instead, the model asked nothing more; "{}" stands for the stored ids in the
  // store's list order.
  std::optional<std::string> turn_error;
};

void PrintTo(const WorkflowCall& c, std::ostream* os) { *os << c.name; }

class WorkflowRunCall : public ApplicationRun, public ::testing::WithParamInterface<WorkflowCall> {
 protected:
  void SetUp() override {
    run::RunOptions options;
    options.plugin_root = home.root() / "plugin";
    options.leader_tools = [this] {
      tools::ToolRegistry registry;
      tools::register_workflow_run(registry);
      tools::register_workflow_validate(registry);
      registry.register_tool(tools::ToolDef{
          .name = "note",
          .description = "notes a line",
          .parameters = Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
          .category = ToolCategory::General,
          .handler = [this](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
            std::lock_guard lock(noted_mutex);
            noted.push_back(arguments.value("text", ""));
            return ToolResult{.success = true, .output = "noted", .error = std::nullopt, .exit_code = 0};
          }});
      return registry;
    };
    options.exec_tools = [] { return tools::ToolRegistry(); };
    windows_listen = windows_hear(*state, front_end);
    EXPECT_TRUE(state->replace_runs(std::move(options)));
    runs = state->runs();
    state->conversations().shelf()->start_up();
  }

  void store_workflow(const std::string& id) {
    workflow::Step step;
    step.id = "s1";
    step.name = "s1";
    step.action = workflow::action::Tool{"note", Json{{"text", id + " {{who}}"}}};
    workflow::Workflow wf;
    wf.id = id;
    wf.name = id;
    wf.inputs = {workflow::InputSpec{.name = "who", .default_value = Json("nobody")}};
    wf.steps = {step};
    ASSERT_TRUE(state->workflows().engine()->store().save(wf));
  }

  std::mutex noted_mutex;
  std::vector<std::string> noted;
};

TEST_P(WorkflowRunCall, RunsTheWorkflowItNamesOrAnswersWhyNot) {
  const WorkflowCall& c = GetParam();
  for (const auto& id : c.stored) store_workflow(id);
  push_chat(tool_answer({call("w1", "workflow_run", c.arguments)}));
  push_chat(text_answer("好的"));
  const std::size_t before = server.request_count();

  auto answer = runs->submit({.message = "运行工作流", .send_id = "m1", .new_session = true});

  {
    std::lock_guard lock(noted_mutex);
    EXPECT_EQ(noted, c.noted);
  }
  if (c.turn_error) {
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_FALSE(answer->reply.success);
    std::string listed;
    for (const auto& row : state->workflows().engine()->store().list()) listed += (listed.empty() ? "" : ", ") + row.id;
    const std::string expected = fmt::format(fmt::runtime(*c.turn_error), listed);
    EXPECT_TRUE(answer->reply.message.ends_with("Agent error: " + expected)) << answer->reply.message;
    EXPECT_EQ(server.request_count(), before + 1) << "the model was asked again after the turn ended";
    return;
  }
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->reply.success) << answer->reply.message;
  EXPECT_EQ(answer->reply.message, "好的");
  ASSERT_EQ(server.request_count(), before + 2) << "the turn did not go on after the call";
  const Json read = tool_read_in(server.requests().back(), "w1");
  ASSERT_TRUE(read.is_object()) << server.requests().back().body;
  EXPECT_EQ(read.value("success", !c.success), c.success) << read.dump();
  const std::string text = read.value(c.success ? "output" : "error", "");
  EXPECT_TRUE(text.starts_with(c.read)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, WorkflowRunCall,
    ::testing::Values(
        WorkflowCall{.name = "the_exact_id_wins_over_one_containing_it",
                     .stored = {"invoice-sync", "invoice-sync-2"},
                     .arguments = R"({"id":"invoice-sync"})",
                     .noted = {"invoice-sync nobody"},
                     .read = "工作流完成"},
        WorkflowCall{.name = "a_part_of_one_id_runs_that_workflow",
                     .stored = {"invoice-sync"},
                     .arguments = R"({"id":"sync"})",
                     .noted = {"invoice-sync nobody"},
                     .read = "工作流完成"},
        WorkflowCall{.name = "an_id_matched_in_another_case_fails_the_call_only",
                     .stored = {"invoice-sync"},
                     .arguments = R"({"id":"Sync"})",
                     .noted = {},
                     .success = false,
                     .read = "Agent error: Not found: Workflow 'Sync'"},
        WorkflowCall{.name = "a_part_of_two_ids_ends_the_turn",
                     .stored = {"invoice-sync", "mail-sync"},
                     .arguments = R"({"id":"sync"})",
                     .noted = {},
                     .turn_error = "workflow_run: ambiguous id 'sync' matches 2 workflows: {}"},
        WorkflowCall{.name = "an_id_that_is_no_text_ends_the_turn",
                     .stored = {"invoice-sync"},
                     .arguments = R"({"id":7})",
                     .noted = {},
                     .turn_error = "workflow_run: missing id"},
        WorkflowCall{.name = "inputs_given_as_an_array_are_no_inputs",
                     .stored = {"greet"},
                     .arguments = R"({"id":"greet","inputs":["Ann"]})",
                     .noted = {"greet nobody"},
                     .read = "工作流完成"},
        WorkflowCall{.name = "inputs_given_as_an_empty_object_take_the_defaults",
                     .stored = {"greet"},
                     .arguments = R"({"id":"greet","inputs":{}})",
                     .noted = {"greet nobody"},
                     .read = "工作流完成"},
        WorkflowCall{.name = "inputs_given_as_an_object_reach_the_steps",
                     .stored = {"greet"},
                     .arguments = R"({"id":"greet","inputs":{"who":"Ann"}})",
                     .noted = {"greet Ann"},
                     .read = "工作流完成"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::app::testing
