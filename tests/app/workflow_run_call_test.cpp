// The leader's workflow_run call as a user meets it: the model names a workflow (whole, in part, or not at
// all), the program's own engine runs the stored one through the leader's tools, and the model reads the
// run's answer; an id that names two workflows ends the turn, one that names none only fails the call.
// A tool step's failure reaches the step's error policy as the window's runs hand it over: with its exit
// code, and "Unknown error" for a failure that says nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/app_run_fixture.hpp"
#include "support/log_capture.hpp"
#include "tools/builtin/registrations.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/events.hpp"
#include "workflow/json_read.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"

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

// Two failing tools: one that exits with a code, one that fails without a word.
void add_failing_tools(tools::ToolRegistry& registry) {
  const auto failing = [&registry](std::string name, std::optional<std::string> error, std::optional<std::int32_t> code) {
    registry.register_tool(tools::ToolDef{
        .name = std::move(name),
        .description = "fails",
        .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
        .category = ToolCategory::General,
        .handler = [error, code](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
          return ToolResult{.success = false, .output = std::nullopt, .error = error, .exit_code = code};
        }});
  };
  failing("exits_3", "boom", 3);
  failing("mute", std::nullopt, std::nullopt);
}

// The leader with the workflow tools and a few tools of the test's for the workflows' steps.
class LeaderWithWorkflows : public ApplicationRun {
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
      registry.register_tool(tools::ToolDef{
          .name = "echo",
          .description = "answers its text",
          .parameters = Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
          .category = ToolCategory::General,
          .handler = [](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
            return ToolResult{.success = true, .output = arguments.value("text", ""), .error = std::nullopt, .exit_code = 0};
          }});
      add_failing_tools(registry);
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

  // What the model reads of its workflow_run call of `id`: the result's envelope; null when it read none.
  Json model_reads_run_of(const std::string& id) {
    push_chat(tool_answer({call("w1", "workflow_run", Json{{"id", id}}.dump())}));
    push_chat(text_answer("好的"));
    auto answer = runs->submit({.message = "运行工作流", .send_id = "m1", .new_session = true});
    EXPECT_TRUE(answer) << answer.error().text;
    if (!answer || server.request_count() < 2) return Json();
    const Json read = tool_read_in(server.requests().back(), "w1");
    EXPECT_TRUE(read.is_object()) << server.requests().back().body;
    return read;
  }

  // A workflow "broken-flow" whose workflow.json does not read; what the store says is wrong in it.
  std::optional<std::string> write_broken_definition() {
    const auto engine = state->workflows().engine();
    const std::filesystem::path file = engine->store().workflow_dir("broken-flow") / "workflow.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{\"id\": \"broken-flow\",\n  \"steps\": [ {params.x} ]}";
    std::optional<std::string> why = engine->store().validation_load_error("broken-flow");
    EXPECT_TRUE(why && why->starts_with("Workflow 'broken-flow' exists but workflow.json is invalid at line 2")) << why.value_or("");
    return why;
  }

  std::mutex noted_mutex;
  std::vector<std::string> noted;
};

class WorkflowRunCall : public LeaderWithWorkflows, public ::testing::WithParamInterface<WorkflowCall> {};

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

namespace velkor::app::testing {
namespace {

struct FailingStep {
  const char* name;
  std::string tool;
  const char* on_error;
  // Success: the run's output the model reads, and the step's output summary in the stored record.
  // Failure: the step's error, which the run's failure names to the model and the stored record keeps.
  std::string said;
  std::optional<std::string> summary;
};

void PrintTo(const FailingStep& c, std::ostream* os) { *os << c.name; }

class WorkflowRunStep : public LeaderWithWorkflows, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(WorkflowRunStep, AToolsFailureMeetsTheStepsPolicyAsInTheWindowsRuns) {
  const FailingStep& c = GetParam();
  const Json file = {{"id", "failing"},
                     {"name", "failing"},
                     {"status", "Ready"},
                     {"steps", Json::array({{{"id", "s1"},
                                             {"name", "s1"},
                                             {"capture", "r"},
                                             {"on_error", Json::parse(c.on_error)},
                                             {"do", {{"tool", c.tool}, {"with", Json::object()}}}}})}};
  auto wf = workflow::read_workflow(file);
  ASSERT_TRUE(wf) << wf.error().message;
  const auto engine = state->workflows().engine();
  ASSERT_TRUE(engine->store().save(*wf));
  const bool success = c.summary.has_value();
  // The step's record as the stored run keeps it.
  const auto recorded = [&] {
    const auto stored = engine->store().get("failing");
    if (!stored || stored->run_history.empty() || stored->run_history.front().steps.empty()) return std::string("none");
    const workflow::StepRunRecord& rec = stored->run_history.front().steps.front();
    if (rec.step_id != "s1") return "step " + rec.step_id;
    if (rec.status.kind == workflow::StepRunStatus::Kind::Success) return "Success " + rec.output_summary.value_or("-");
    if (rec.status.kind == workflow::StepRunStatus::Kind::Error) return "Error " + rec.status.message;
    return std::string("other");
  };
  const std::string expected_record = success ? "Success " + *c.summary : "Error " + c.said;

  // The model's workflow_run call.
  const Json read = model_reads_run_of("failing");
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read.value("success", !success), success) << read.dump();
  if (success) {
    EXPECT_EQ(read.value("output", ""), c.said);
  } else {
    EXPECT_NE(read.value("error", "").find(c.said), std::string::npos) << read.dump();
  }
  EXPECT_EQ(recorded(), expected_record) << "run by the model";

  // The same workflow with the runner of the window's runs.
  tools::ToolRegistry window_tools;
  add_failing_tools(window_tools);
  wfengine::ExecuteRequest request;
  request.workflow_id = "failing";
  request.tools = wfengine::registry_tool_runner(std::make_shared<const tools::ToolRegistry>(std::move(window_tools)), std::nullopt);
  request.source = wfengine::RunSource::Ui;
  request.fresh = true;
  const auto run = engine->execute_workflow(std::move(request));
  EXPECT_EQ(run.has_value(), success) << (run ? *run : run.error().to_string());
  if (success) {
    EXPECT_EQ(run.value_or(""), c.said);
  } else if (!run) {
    EXPECT_NE(run.error().to_string().find(c.said), std::string::npos) << run.error().to_string();
  }
  EXPECT_EQ(recorded(), expected_record) << "run from the window";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WorkflowRunStep,
    ::testing::Values(
        FailingStep{"a_listed_exit_code_lets_the_step_succeed", "exits_3", R"({"allow_codes": {"codes": [3]}})",
                    "工作流完成，共 1 步", "tool_allowcode:exit_code=3"},
        FailingStep{"an_unlisted_exit_code_is_named_in_the_failure", "exits_3", R"({"allow_codes": {"codes": [4]}})",
                    "Agent error: Tool 'exits_3' (s1): exit code not allowed: __EXIT_CODE:3__ boom", std::nullopt},
        FailingStep{"a_failure_without_words_is_an_unknown_error", "mute", R"({"retry": {"max": 0}})",
                    "Agent error: Tool 'mute' (s1): exhausted retries (1), last error: Unknown error", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::app::testing

namespace velkor::app::testing {
namespace {

// A workflow whose calls of other stored workflows cannot run: the model that validates it is told so, by
// the leader's workflow_validate and by the registry's, as the run it would start next is refused.
struct CallFinding {
  const char* name;
  std::vector<std::pair<std::string, std::string>> stored;  // workflow id, the id its one call step calls
  std::string validated;
  std::string error;
};

void PrintTo(const CallFinding& c, std::ostream* os) { *os << c.name; }

class WorkflowValidateCall : public LeaderWithWorkflows, public ::testing::WithParamInterface<CallFinding> {};

TEST_P(WorkflowValidateCall, NamesTheCallsThatRefuseTheRun) {
  const CallFinding& c = GetParam();
  const auto engine = state->workflows().engine();
  for (const auto& [id, target] : c.stored) {
    auto wf = workflow::read_workflow(Json{{"id", id},
                                           {"name", id},
                                           {"status", "Ready"},
                                           {"steps", Json::array({{{"id", "c1"},
                                                                   {"name", "调用"},
                                                                   {"do", {{"call", target}, {"with", Json::object()}}}}})}});
    ASSERT_TRUE(wf) << wf.error().message;
    ASSERT_TRUE(engine->store().save(*wf));
  }
  const auto told = [&](const Json& answer) {
    EXPECT_EQ(answer.value("passed", true), false) << answer.dump();
    const auto errors = answer.value("errors", std::vector<std::string>{});
    EXPECT_NE(std::ranges::find(errors, c.error), errors.end()) << answer.dump();
  };

  push_chat(tool_answer({call("v1", "workflow_validate", Json{{"id", c.validated}}.dump())}));
  push_chat(text_answer("好的"));
  auto answer = runs->submit({.message = "检查工作流", .send_id = "m1", .new_session = true});
  ASSERT_TRUE(answer) << answer.error().text;
  const Json read = tool_read_in(server.requests().back(), "v1");
  ASSERT_TRUE(read.is_object()) << server.requests().back().body;
  EXPECT_TRUE(read.value("success", false)) << read.dump();
  told(Json::parse(read.value("output", std::string("{}"))));

  auto validated = state->services().tool_registry->snapshot()->execute("workflow_validate", Json{{"id", c.validated}},
                                                                        tools::ToolRun{});
  ASSERT_TRUE(validated);
  ASSERT_TRUE(validated->success) << validated->error.value_or("");
  told(Json::parse(validated->output.value_or("{}")));

  // The workflow-design agent's own validation.
  push_chat(tool_answer({call("v2", "workflow_validate", Json{{"id", c.validated}}.dump())}));
  push_chat(text_answer("好的"));
  auto designed = runs->submit({.message = "检查工作流", .mode = "workflow", .send_id = "m2", .new_session = true});
  ASSERT_TRUE(designed) << designed.error().text;
  std::string design_read;
  const Json design_request = Json::parse(server.requests().back().body);
  for (const auto& m : design_request["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "v2") design_read = m["content"].get<std::string>();
  }
  const Json design_answer = Json::parse(design_read, nullptr, false);
  ASSERT_TRUE(design_answer.is_object()) << design_read;
  EXPECT_EQ(design_answer.value("pass", true), false) << design_read;
  const auto design_errors = design_answer.value("errors", std::vector<std::string>{});
  EXPECT_NE(std::ranges::find(design_errors, c.error), design_errors.end()) << design_read;

  // The run it would start is refused for the same finding.
  wfengine::ExecuteRequest request;
  request.workflow_id = c.validated;
  request.source = wfengine::RunSource::Ui;
  request.fresh = true;
  const auto run = engine->execute_workflow(std::move(request));
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().to_string().find(c.error), std::string::npos) << run.error().to_string();
}

// A workflow whose folder holds a workflow.json that does not read: the leader's workflow_validate and the
// registry's say what is wrong in that file, as the designer's validation does, instead of "not found" (a
// model told that writes a new workflow beside the broken one).
TEST_F(LeaderWithWorkflows, ValidatingABrokenDefinitionSaysWhatIsWrongInIt) {
  const std::optional<std::string> why = write_broken_definition();
  ASSERT_TRUE(why);

  push_chat(tool_answer({call("v1", "workflow_validate", Json{{"id", "broken-flow"}}.dump())}));
  push_chat(text_answer("好的"));
  auto answer = runs->submit({.message = "检查工作流", .send_id = "m1", .new_session = true});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_FALSE(answer->reply.success);
  EXPECT_TRUE(answer->reply.message.ends_with("Agent error: " + *why)) << answer->reply.message;

  const auto registry = state->services().tool_registry->snapshot();
  auto validated = registry->execute("workflow_validate", Json{{"id", "broken-flow"}}, tools::ToolRun{});
  ASSERT_TRUE(validated);
  EXPECT_FALSE(validated->success);
  EXPECT_EQ(validated->error, why);
  // An id with no folder at all is still not found.
  validated = registry->execute("workflow_validate", Json{{"id", "ghost"}}, tools::ToolRun{});
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->error, std::optional<std::string>("Workflow 'ghost' not found"));
}

// Running that workflow: the leader's workflow_run and the registry's fail the call with what is wrong in the
// file, not as missing; an id with no folder at all is still not found.
TEST_F(LeaderWithWorkflows, RunningABrokenDefinitionSaysWhatIsWrongInIt) {
  const std::optional<std::string> why = write_broken_definition();
  ASSERT_TRUE(why);
  const std::string told = "Agent error: " + *why;

  const Json read = model_reads_run_of("broken-flow");
  ASSERT_TRUE(read.is_object());
  EXPECT_FALSE(read.value("success", true)) << read.dump();
  EXPECT_EQ(read.value("error", ""), told);

  const auto registry = state->services().tool_registry->snapshot();
  struct Case {
    std::string id;
    std::string error;
  };
  for (const Case& c : {Case{"broken-flow", told}, Case{"ghost", "Agent error: Not found: Workflow 'ghost'"}}) {
    auto ran = registry->execute("workflow_run", Json{{"id", c.id}}, tools::ToolRun{});
    ASSERT_TRUE(ran) << c.id;
    EXPECT_FALSE(ran->success) << c.id;
    EXPECT_EQ(ran->error.value_or(""), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WorkflowValidateCall,
    ::testing::Values(CallFinding{"a_called_workflow_that_is_not_stored",
                                  {{"outer", "gone"}},
                                  "outer",
                                  "Call step '调用': 目标工作流 'gone' 不存在"},
                      CallFinding{"two_workflows_that_call_each_other",
                                  {{"ping", "pong"}, {"pong", "ping"}},
                                  "ping",
                                  "检测到循环调用链: ping → pong → ping"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::app::testing

namespace velkor::app::testing {
namespace {

// A stored workflow that the checks before a run refuse: the model that asked to run it reads why, the
// findings of both checks (its own steps, its calls of other stored workflows) under one heading.
struct RefusedRun {
  const char* name;
  Json steps;
  std::string read;
};

void PrintTo(const RefusedRun& c, std::ostream* os) { *os << c.name; }

class WorkflowRunRefused : public LeaderWithWorkflows, public ::testing::WithParamInterface<RefusedRun> {};

TEST_P(WorkflowRunRefused, TheModelAndTheWindowReadTheFindings) {
  const RefusedRun& c = GetParam();
  auto wf = workflow::read_workflow(Json{{"id", "refused"}, {"name", "refused"}, {"status", "Ready"}, {"steps", c.steps}});
  ASSERT_TRUE(wf) << wf.error().message;
  const auto engine = state->workflows().engine();
  ASSERT_TRUE(engine->store().save(*wf));

  const Json read = model_reads_run_of("refused");
  ASSERT_TRUE(read.is_object());
  EXPECT_FALSE(read.value("success", true)) << read.dump();
  EXPECT_EQ(read.value("error", ""), c.read);

  // Started from the window, the run ends with the same words on the window's events.
  auto sub = engine->events().subscribe();
  wfengine::ExecuteRequest request;
  request.workflow_id = "refused";
  request.source = wfengine::RunSource::Ui;
  request.fresh = true;
  request.announced = true;
  const auto run = engine->execute_workflow(std::move(request));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), c.read);
  const auto told = sub.recv(std::chrono::seconds(0));
  ASSERT_TRUE(told.event) << "no event";
  const auto* error = std::get_if<workflow::event::Error>(&*told.event);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, c.read);
  // Refused before it began: no record, no trace.
  EXPECT_TRUE(engine->store().get("refused")->run_history.empty());
  const auto traces = workflow::trace::list(engine->store().root(), "refused", false);
  ASSERT_TRUE(traces) << traces.error();
  EXPECT_TRUE(traces->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, WorkflowRunRefused,
    ::testing::Values(
        RefusedRun{"a_step_the_static_check_refuses",
                   Json::array({{{"id", "nap"}, {"name", "nap"}, {"do", {{"sleep", 0}}}}}),
                   R"x(Agent error: Workflow validation failed: Sleep step 'nap': sleep 必须 > 0 (got 0))x"},
        RefusedRun{"a_call_of_a_workflow_that_is_not_stored",
                   Json::array({{{"id", "c1"}, {"name", "调用"}, {"do", {{"call", "gone"}, {"with", Json::object()}}}}}),
                   R"(Agent error: Workflow validation failed: Call step '调用': 目标工作流 'gone' 不存在)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::app::testing

namespace velkor::app::testing {
namespace {

// A sensitive input the model fills with a value that holds nothing (an empty text, an empty object, null):
// no secret of the run comes of it, so what the steps answer is kept and shown as they answered it. A value
// that holds something is masked wherever it shows.
struct HeldValue {
  const char* name;
  workflow::InputKind type;
  Json value;
  std::string answered;  // by the run's one step
  std::string kept;      // of it in the stored record and on the window's events
};

void PrintTo(const HeldValue& c, std::ostream* os) { *os << c.name; }

class WorkflowRunSecret : public LeaderWithWorkflows, public ::testing::WithParamInterface<HeldValue> {};

TEST_P(WorkflowRunSecret, OnlyAValueThatHoldsSomethingIsMasked) {
  const HeldValue& c = GetParam();
  workflow::Step step;
  step.id = "s1";
  step.name = "s1";
  step.action = workflow::action::Tool{"echo", Json{{"text", c.answered}}};
  workflow::Workflow wf;
  wf.id = "login";
  wf.name = "login";
  wf.inputs = {workflow::InputSpec{.name = "token", .type = c.type, .sensitive = true}};
  wf.steps = {step};
  const auto engine = state->workflows().engine();
  ASSERT_TRUE(engine->store().save(wf));
  auto sub = engine->events().subscribe();

  push_chat(tool_answer({call("w1", "workflow_run", Json{{"id", "login"}, {"inputs", {{"token", c.value}}}}.dump())}));
  push_chat(text_answer("好的"));
  auto answer = runs->submit({.message = "运行工作流", .send_id = "m1", .new_session = true});
  ASSERT_TRUE(answer) << answer.error().text;
  const Json read = tool_read_in(server.requests().back(), "w1");
  ASSERT_TRUE(read.value("success", false)) << read.dump();

  const auto stored = engine->store().get("login");
  ASSERT_TRUE(stored && !stored->run_history.empty());
  const auto& steps = stored->run_history.front().steps;
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().output_summary.value_or("-"), "tool_completed:" + c.kept);
  std::optional<std::string> shown;
  for (;;) {
    const auto got = sub.recv(std::chrono::seconds(0));
    if (!got.event) break;
    if (const auto* out = std::get_if<workflow::event::StepRunOutput>(&*got.event); out && out->step_id == "s1") {
      shown = out->text;
    }
  }
  EXPECT_EQ(shown.value_or("-"), "tool_completed:" + c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WorkflowRunSecret,
    ::testing::Values(
        HeldValue{"an_empty_text", workflow::InputKind::String, Json(""), R"({"name":"","tags":[]})",
                  R"({"name":"","tags":[]})"},
        HeldValue{"an_empty_object", workflow::InputKind::Json, Json::object(), R"({"meta":{},"tags":[]})",
                  R"({"meta":{},"tags":[]})"},
        HeldValue{"an_empty_list", workflow::InputKind::Json, Json::array(), R"({"meta":{},"tags":[]})",
                  R"({"meta":{},"tags":[]})"},
        HeldValue{"null", workflow::InputKind::Json, Json(nullptr), R"({"note":null})", R"({"note":null})"},
        HeldValue{"a_text", workflow::InputKind::String, Json("s3cret"), R"({"name":"","key":"s3cret"})",
                  R"({"name":"","key":[redacted]})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::app::testing

namespace velkor::app::testing {
namespace {

// A workflow whose secret code is one of the few it lists, run by the leader with a code that is not
// among them: the refusal names the input and the codes it takes, never the code the model passed, in
// what the model reads next, on the window's events, in the log or in any file the run could write.
TEST_F(LeaderWithWorkflows, ARefusedSecretCodeIsNamedMaskedWhereverTheRefusalGoes) {
  constexpr std::string_view kCode = "Tr0ub4dor-7781";
  velkor::testing::LogCapture logs;
  auto wf = workflow::read_workflow(std::string_view(R"J({"id":"vault","name":"vault","status":"Ready",
    "inputs":[{"name":"code","type":"enum","required":true,"sensitive":true,"options":["alpha","beta"]}],
    "steps":[{"id":"s1","name":"s1","do":{"tool":"echo","with":{"text":"{{inputs.code}}"}}}]})J"));
  ASSERT_TRUE(wf) << wf.error().to_string();
  const auto engine = state->workflows().engine();
  ASSERT_TRUE(engine->store().save(*wf));
  auto sub = engine->events().subscribe();

  push_chat(tool_answer({call("w1", "workflow_run", Json{{"id", "vault"}, {"inputs", {{"code", kCode}}}}.dump())}));
  push_chat(text_answer("好的"));
  auto answer = runs->submit({.message = "运行工作流", .send_id = "m1", .new_session = true});
  ASSERT_TRUE(answer) << answer.error().text;
  const Json read = tool_read_in(server.requests().back(), "w1");
  EXPECT_FALSE(read.value("success", true)) << read.dump();
  EXPECT_EQ(read.value("error", ""), "Agent error: 输入 'code': 值 '[敏感值]' 不在档位列表 [alpha, beta]");

  for (;;) {
    const auto got = sub.recv(std::chrono::seconds(0));
    if (!got.event) break;
    EXPECT_EQ(dump_compact(workflow::to_value(*got.event)).find(kCode), std::string::npos);
  }
  for (const auto& [name, payload] : front_end->emits()) {
    if (name == "workflow-event") {
      EXPECT_EQ(payload.find(kCode), std::string::npos) << payload;
    }
  }
  // The model's own call holds the code; what the program wrote of the refusal does not.
  EXPECT_EQ(logs.matching(std::string(kCode)), std::vector<std::string>{});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(engine->store().root())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(velkor::testing::read_file(entry.path()).find(kCode), std::string::npos) << entry.path();
    }
  }
  EXPECT_TRUE(engine->store().get("vault")->run_history.empty()) << "refused before it began";
}

}  // namespace
}  // namespace velkor::app::testing
