#include "wfengine/workflow_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/automation_gate.hpp"
#include "core/command_surface.hpp"
#include "core/event_surface.hpp"
#include "engine_test_support.hpp"
#include "support/answer_pins.hpp"
#include "support/fake_clock.hpp"
#include "support/recorded_fixture.hpp"
#include "support/wait_until.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "wfengine/engine_agent_port.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using engine_testing::make_workflow;
using engine_testing::tool_step;

using engine_testing::answering_tool;

class WorkflowCommandsTest : public ::testing::Test {
 protected:
  velkor::testing::TempHome home;
  std::shared_ptr<WorkflowEngine> engine = std::make_shared<WorkflowEngine>(
      EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
      [](WorkflowEngine&) { return std::make_unique<engine_testing::FakeSteps>(); });
  SharedSignals signals;
  std::shared_ptr<AutomationGate> gate = AutomationGate::create();
  std::shared_ptr<RunTasks> tasks = std::make_shared<RunTasks>();
  CommandRegistry commands;
  engine_testing::Gate tool_gate;

  void SetUp() override {
    tools::ToolRegistry registry;
    registry.register_tool(answering_tool("echo", "echoed"));
    registry.register_tool(answering_tool("boom"));
    auto app_tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
    register_workflow_commands(commands, WindowRunDeps{.engine = engine,
                                                       .signals = signals,
                                                       .gate = gate,
                                                       .app_tools = app_tools,
                                                       .tasks = tasks,
                                                       .bind = nullptr});
  }
  void TearDown() override { tasks->stop(*engine); }

  CommandResult call(const std::string& name, Json args = Json::object()) { return commands.invoke(name, args); }
  void save(const workflow::Workflow& wf) { ASSERT_TRUE(engine->store().save(wf)); }
  Json doc(const workflow::Workflow& wf) { return workflow::to_value(wf); }
  // A run of `id` from the window whose "gate" tool waits for tool_gate.
  ExecuteRequest gated_request(std::string id) {
    ExecuteRequest r;
    r.workflow_id = std::move(id);
    r.fresh = true;
    r.tools = [this](const std::string& name, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
      if (name == "gate" && !tool_gate.wait()) return std::unexpected("gate never opened");
      return "ok";
    };
    return r;
  }
};

TEST_F(WorkflowCommandsTest, ListAnswersEveryStoredWorkflowAsItsDocument) {
  EXPECT_EQ(call("wf_list").value(), (Json{{"workflows", Json::array()}, {"scheduled", Json::array()}}));
  save(make_workflow("a", {tool_step("s1", "echo")}));
  save(make_workflow("b", {tool_step("s1", "echo")}));
  const Json listed = call("wf_list").value();
  ASSERT_EQ(listed["workflows"].size(), 2u);
  std::set<std::string> ids;
  for (const auto& wf : listed["workflows"]) {
    ids.insert(wf["id"].get<std::string>());
    EXPECT_TRUE(workflow::read_workflow(wf)) << wf.dump();
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

TEST_F(WorkflowCommandsTest, SaveStampsUpdatedAtAndKeepsWhatWasSent) {
  auto wf = make_workflow("w1", {tool_step("s1", "echo")});
  wf.created_at = workflow::Timestamp(std::chrono::seconds(1'600'000'000));
  wf.updated_at = wf.created_at;
  const auto answer = call("wf_save", {{"workflow", doc(wf)}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["saved"], true);
  EXPECT_EQ((*answer)["report"]["passed"], true);
  const auto stored = engine->store().get("w1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at, wf.created_at);
  EXPECT_GT(*stored->updated_at, *wf.updated_at);
  EXPECT_TRUE(fs::exists(home.root() / "plugin" / "workflows" / "w1" / "workflow.json"));
}

// The canvas sends a workflow as JSON text with integers a script number cannot hold; the bridge reads that
// text as it stands. Saved, listed again and read from the file, the digits are the ones sent.
TEST_F(WorkflowCommandsTest, IntegersPastTheScriptsRangeKeepTheirDigitsFromTheCallToTheFileAndBack) {
  auto wf = make_workflow("w1", {tool_step("s1", "echo")});
  std::get<workflow::action::Tool>(wf.steps[0].action).with = Json{{"chat_id", "@BIG@"}, {"low", "@LOW@"}};
  std::string text = dump_compact(Json{{"workflow", doc(wf)}});
  for (const auto& [mark, digits] : {std::pair{"\"@BIG@\"", "12345678901234567890"}, std::pair{"\"@LOW@\"", "-9223372036854775808"}}) {
    text.replace(text.find(mark), std::string_view(mark).size(), digits);
  }
  const auto saved = call("wf_save", Json::parse(text));
  ASSERT_TRUE(saved) << saved.error();
  const std::string listed = dump_compact(call("wf_list").value());
  const std::string file = velkor::testing::read_file(home.root() / "plugin" / "workflows" / "w1" / "workflow.json");
  for (const std::string& seen : {listed, file}) {
    EXPECT_NE(seen.find("12345678901234567890"), std::string::npos) << seen;
    EXPECT_NE(seen.find("-9223372036854775808"), std::string::npos) << seen;
  }
}

TEST_F(WorkflowCommandsTest, SaveAndValidateMergeTheCallCheck) {
  const Json document = doc(make_workflow("caller", {engine_testing::call_step("call", "missing")}));
  const auto validated = call("wf_validate", {{"workflow", document}});
  ASSERT_TRUE(validated);
  EXPECT_EQ((*validated)["passed"], false);
  ASSERT_EQ((*validated)["errors"].size(), 1u);
  EXPECT_NE((*validated)["errors"][0].get<std::string>().find("missing"), std::string::npos);

  const auto saved = call("wf_save", {{"workflow", document}});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["saved"], false);
  EXPECT_EQ((*saved)["report"], *validated);
  EXPECT_FALSE(engine->store().get("caller"));
}

TEST_F(WorkflowCommandsTest, SaveIsRefusedWhileARunOrAnAgentHoldsTheSystem) {
  save(make_workflow("slow", {tool_step("s1", "gate")}));
  const Json other = doc(make_workflow("other", {tool_step("s1", "echo")}));

  signals.set_execution_stage(kStageFinalizing);
  auto agent = call("wf_save", {{"workflow", other}});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), "当前有任务执行中，暂不可保存（编辑仍在画布上，任务结束后再保存）");
  signals.set_execution_stage(kStageIdle);

  ExecuteRequest r;
  r.workflow_id = "slow";
  r.tools = [this](const std::string&, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
    if (!tool_gate.wait()) return std::unexpected("gate never opened");
    return "through";
  };
  auto run = std::async(std::launch::async, [&] { return engine->execute_workflow(std::move(r)); });
  ASSERT_TRUE(tool_gate.wait_arrived());
  auto during = call("wf_save", {{"workflow", other}});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "工作流执行中，暂不可保存（编辑仍在画布上，执行结束后再保存）");
  EXPECT_TRUE(call("wf_validate", {{"workflow", other}}));
  EXPECT_EQ(call("wf_gate_status").value(),
            (Json{{"locked", true}, {"reason", "workflow"}, {"owner", "ui"}, {"workflow_id", "slow"}}));
  tool_gate.release();
  ASSERT_TRUE(run.get());
  EXPECT_FALSE(engine->store().get("other"));
}

TEST_F(WorkflowCommandsTest, GateStatusTellsIdleFromAnAgentRun) {
  EXPECT_EQ(call("wf_gate_status").value(),
            (Json{{"locked", false}, {"reason", "idle"}, {"owner", nullptr}, {"workflow_id", nullptr}}));
  signals.set_execution_stage(kStageRunning);
  EXPECT_EQ(call("wf_gate_status").value(),
            (Json{{"locked", true}, {"reason", "agent"}, {"owner", nullptr}, {"workflow_id", nullptr}}));
}

TEST_F(WorkflowCommandsTest, SaveDeleteAndLayoutRefuseAnIdThatIsNotOnePathComponent) {
  for (const std::string id : {"..", "a/b", ""}) {
    EXPECT_FALSE(call("wf_save", {{"workflow", doc(make_workflow(id, {tool_step("s1", "echo")}))}})) << id;
    EXPECT_FALSE(call("wf_delete", {{"id", id}})) << id;
  }
  EXPECT_FALSE(fs::exists(home.root() / "plugin" / "b"));
}

TEST_F(WorkflowCommandsTest, DeleteAnswersNullAndLeavesAnEmptyIndexAfterTheLast) {
  save(make_workflow("only", {tool_step("s1", "echo")}));
  EXPECT_EQ(call("wf_delete", {{"id", "only"}}).value(), Json(nullptr));
  EXPECT_EQ(call("wf_delete", {{"id", "never"}}).value(), Json(nullptr));
  const Json index = Json::parse(velkor::testing::read_file(home.root() / "plugin" / "workflows" / "index.json"));
  EXPECT_TRUE(index.empty()) << index.dump();
}

TEST_F(WorkflowCommandsTest, RunIsRefusedBeforeAnythingStarts) {
  workflow::Workflow needs = make_workflow("needs", {tool_step("s1", "echo")});
  needs.inputs.push_back(workflow::InputSpec{.name = "city", .type = workflow::InputKind::String, .required = true});
  save(needs);
  struct Case {
    Json args;
    std::string error;
  };
  for (const Case& c : {Case{{{"id", "needs"}, {"inputs", Json::array()}}, "inputs 必须是 JSON 对象"},
                        Case{{{"id", "needs"}, {"inputs", "text"}}, "inputs 必须是 JSON 对象"},
                        Case{{{"id", "ghost"}}, "Workflow not found: ghost"}}) {
    auto r = call("wf_run", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // A definition that is there but does not read is named with its fault, not as missing.
  home.dir().write("plugin/workflows/broken/workflow.json", "{\"id\": \"broken\",\n  \"steps\": [ {params.x} ]}");
  auto broken = call("wf_run", {{"id", "broken"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Workflow 'broken' exists but workflow.json is invalid at line 2, column "))
      << broken.error();
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
  auto missing = call("wf_run", {{"id", "needs"}, {"inputs", Json::object()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Agent error: ")) << missing.error();

  signals.set_execution_stage(kStageRunning);
  auto busy = call("wf_run", {{"id", "needs"}, {"inputs", {{"city", "x"}}}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "当前有任务执行中，暂不可用！");
  signals.set_execution_stage(kStageIdle);

  auto held = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ManualTool, "manual");
  ASSERT_TRUE(held);
  auto leased = call("wf_run", {{"id", "needs"}, {"inputs", {{"city", "x"}}}});
  ASSERT_FALSE(leased);
  EXPECT_FALSE(leased.error().empty());
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
}

TEST_F(WorkflowCommandsTest, RunStartsOnItsOwnThreadAndReportsThroughEvents) {
  save(make_workflow("wf", {tool_step("s1", "echo")}, "Daily"));
  auto sub = engine->events().subscribe();
  EXPECT_EQ(call("wf_run", {{"id", "wf"}, {"inputs", nullptr}}).value(), Json("started"));
  auto completed = engine_testing::wait_for_event<workflow::event::RunCompleted>(sub);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status.kind, workflow::RunStatus::Kind::Success);
  tasks->join_all();
  EXPECT_TRUE(fs::exists(home.root() / "plugin" / "workflows" / "wf" / "Daily.export.md"));
  // The lease went with the run.
  EXPECT_TRUE(gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ManualTool, "after"));
}

TEST_F(WorkflowCommandsTest, RunThatFailsValidationAfterStartedEndsWithAnErrorEvent) {
  save(make_workflow("broken", {engine_testing::call_step("call", "missing")}));
  auto sub = engine->events().subscribe();
  EXPECT_EQ(call("wf_run", {{"id", "broken"}}).value(), Json("started"));
  auto error = engine_testing::wait_for_event<workflow::event::Error>(sub);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.starts_with("Agent error: Workflow validation failed: ")) << error->message;
}

TEST_F(WorkflowCommandsTest, StopAndPauseOfAWorkflowWithoutARunChangeNothing) {
  save(make_workflow("wf", {tool_step("s1", "echo")}));
  EXPECT_EQ(call("wf_pause", {{"id", "wf"}}).value(), Json(nullptr));
  EXPECT_EQ(call("wf_stop", {{"id", "wf"}}).value(), Json("ok"));
  EXPECT_EQ(call("wf_resume", {{"id", "wf"}}).value(), Json(nullptr));
  EXPECT_FALSE(engine->is_paused("wf"));
  EXPECT_FALSE(engine->take_user_cancelled());
  // The next run is neither held paused nor reported as stopped by the user.
  auto sub = engine->events().subscribe();
  ASSERT_EQ(call("wf_run", {{"id", "wf"}}).value(), Json("started"));
  auto completed = engine_testing::wait_for_event<workflow::event::RunCompleted>(sub);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status.kind, workflow::RunStatus::Kind::Success);
  EXPECT_FALSE(engine->take_user_cancelled());
}

TEST_F(WorkflowCommandsTest, PauseResumeAndStopReachARunningWorkflow) {
  save(make_workflow("wf", {tool_step("s1", "gate"), tool_step("s2", "echo")}));
  ExecuteRequest r = gated_request("wf");
  auto sub = engine->events().subscribe();
  auto run = std::async(std::launch::async, [&] { return engine->execute_workflow(std::move(r)); });
  ASSERT_TRUE(tool_gate.wait_arrived());
  EXPECT_EQ(call("wf_pause", {{"id", "wf"}}).value(), Json(nullptr));
  EXPECT_TRUE(engine->is_paused("wf"));
  tool_gate.release();
  ASSERT_TRUE(engine_testing::wait_for_event<workflow::event::StepRunPaused>(sub));
  EXPECT_EQ(call("wf_stop", {{"id", "wf"}}).value(), Json("ok"));
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(engine->take_user_cancelled());
}

// A stop of the window's run is that run's: an agent's later workflow_run that goes through is not told the
// user ended it (nor told not to run the workflow again).
TEST_F(WorkflowCommandsTest, AStoppedWindowRunIsNotReportedAsTheNextAgentRunsStop) {
  save(make_workflow("wf", {tool_step("s1", "gate")}));
  ExecuteRequest r = gated_request("wf");
  auto window_run = std::async(std::launch::async, [&] { return engine->execute_workflow(std::move(r)); });
  ASSERT_TRUE(tool_gate.wait_arrived());
  EXPECT_EQ(call("wf_stop", {{"id", "wf"}}).value(), Json("ok"));
  tool_gate.release();
  ASSERT_FALSE(window_run.get());

  save(make_workflow("wf", {tool_step("s1", "echo")}));
  AgentWorkflowPort leader(engine);
  auto ran = leader.execute("wf", std::nullopt, {},
                            [](const std::string&, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
                              return "ok";
                            },
                            nullptr, runtime::Mode::Leader);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_FALSE(leader.take_user_cancelled());
}

// Runs from the window on an engine with the program's own step dispatcher, and the stream of workflow events
// each sends, as the window receives it (the run id aside). The window's steps panel replays these streams
// (frontend/tests/fixtures/workflow-events): with VELKOR_RECORD_EVENTS=1 a stream is written over its
// fixture; otherwise it must equal it.
class WindowRunStream {
 public:
  WindowRunStream(const fs::path& home, engine_testing::Gate& gate, const Clock* clock = nullptr)
      : engine(std::make_shared<WorkflowEngine>(
            EngineOptions{.workflows_root = home / "real" / "plugin" / "workflows", .clock = clock},
            [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); })) {
    tools::ToolRegistry registry;
    registry.register_tool(answering_tool("echo", "echoed"));
    registry.register_tool(held_tool("gate", [&gate](const tools::ToolCtx&) { return gate.wait(); }));
    // Holds until the run tells its steps to stop.
    registry.register_tool(held_tool("hold", [this](const tools::ToolCtx& ctx) {
      held.release();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, ctx.stop, engine_testing::kBound, [] { return false; });
      return false;
    }));
    register_workflow_commands(window, WindowRunDeps{.engine = engine,
                                                     .signals = signals,
                                                     .gate = AutomationGate::create(),
                                                     .app_tools = std::make_shared<const tools::ToolRegistry>(std::move(registry)),
                                                     .tasks = tasks,
                                                     .bind = nullptr});
  }
  ~WindowRunStream() { tasks->stop(*engine); }

  Json invoke(const std::string& name, const Json& args) {
    auto out = window.invoke(name, args);
    EXPECT_TRUE(out) << name << ": " << out.error();
    return out ? *out : Json();
  }
  // Takes every event up to and including the first of kind E into the stream.
  template <class E>
  bool take_until() {
    const auto until = std::chrono::steady_clock::now() + engine_testing::kBound;
    while (std::chrono::steady_clock::now() < until) {
      auto got = sub.recv(std::chrono::seconds(1));
      if (got.closed) return false;
      if (!got.event) continue;
      Json payload = workflow::to_value(*got.event);
      if (payload.contains("run_id")) payload["run_id"] = "run-1";
      stream.push_back(std::move(payload));
      if (std::holds_alternative<E>(*got.event)) return true;
    }
    return false;
  }
  // Runs "wf" (its first step the "gate" tool) and pauses it while that step holds: the run stands paused
  // before its second step.
  bool paused_while_first_step_holds(engine_testing::Gate& gate) {
    if (invoke("wf_run", {{"id", "wf"}, {"fresh", true}}) != Json("started") || !gate.wait_arrived()) return false;
    const bool paused = invoke("wf_pause", {{"id", "wf"}}) == Json(nullptr);
    gate.release();
    return paused && take_until<workflow::event::StepRunPaused>();
  }
  void expect_fixture(const std::string& name) {
    tasks->join_all();
    const fs::path fixture = velkor::testing::source_dir() / "frontend" / "tests" / "fixtures" / "workflow-events" / name;
    velkor::testing::expect_recorded_fixture(fixture, stream,
                                             "the native side now emits another stream for this run; record the "
                                             "fixture again and check the page's tests");
  }

  std::shared_ptr<WorkflowEngine> engine;
  Json stream = Json::array();
  // Opened when the "hold" tool has begun to hold.
  engine_testing::Gate held;

 private:
  // A tool that gives its answer when `wait` lets it through, and fails when it does not.
  static tools::ToolDef held_tool(std::string name, std::function<bool(const tools::ToolCtx&)> wait) {
    return tools::ToolDef{.name = std::move(name),
                          .description = "d",
                          .parameters = Json{{"type", "object"}},
                          .category = ToolCategory::General,
                          .handler = [wait = std::move(wait)](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
                            if (!wait(ctx)) return std::unexpected(std::string("held until stopped"));
                            return tools::success_result("opened");
                          },
                          .depends = {}};
  }

  SharedSignals signals;
  std::shared_ptr<RunTasks> tasks = std::make_shared<RunTasks>();
  CommandRegistry window;
  workflow::EventBus::Subscription sub = engine->events().subscribe();
};

// A workflow run from the window, paused with wf_pause and resumed with wf_resume.
TEST_F(WorkflowCommandsTest, PausedAndResumedRunStreamsWhatThePanelReplays) {
  WindowRunStream run(home.root(), tool_gate);
  ASSERT_TRUE(run.engine->store().save(make_workflow("wf", {tool_step("s1", "gate"), tool_step("s2", "echo")}, "暂停流程")));

  ASSERT_TRUE(run.paused_while_first_step_holds(tool_gate));
  ASSERT_EQ(run.invoke("wf_resume", {{"id", "wf"}}), Json(nullptr));
  ASSERT_TRUE(run.take_until<workflow::event::RunCompleted>());
  run.expect_fixture("paused_resumed_run.json");
}

// Runs that end while a step is still open, which hears no end of its own: one stopped with wf_stop while
// held paused before its second step, one whose time-out runs out during its second step.
TEST_F(WorkflowCommandsTest, RunsEndedWithAStepOpenStreamWhatThePanelReplays) {
  {
    WindowRunStream run(home.root() / "stopped", tool_gate);
    ASSERT_TRUE(run.engine->store().save(make_workflow("wf", {tool_step("s1", "gate"), tool_step("s2", "echo")}, "停止流程")));
    ASSERT_TRUE(run.paused_while_first_step_holds(tool_gate));
    ASSERT_EQ(run.invoke("wf_stop", {{"id", "wf"}}), Json("ok"));
    ASSERT_TRUE(run.take_until<workflow::event::RunCompleted>());
    run.expect_fixture("stopped_while_paused_run.json");
  }
  {
    // The run's deadline passes when the test moves its clock, once the second step holds.
    velkor::testing::FakeClock clock;
    clock.hold_sleepers();
    WindowRunStream run(home.root() / "timed-out", tool_gate, &clock);
    auto wf = make_workflow("wf", {tool_step("s1", "echo"), tool_step("s2", "hold")}, "超时流程");
    wf.timeout_secs = 60;
    ASSERT_TRUE(run.engine->store().save(wf));
    const int slept = clock.sleeps();
    ASSERT_EQ(run.invoke("wf_run", {{"id", "wf"}, {"fresh", true}}), Json("started"));
    ASSERT_TRUE(run.held.wait());
    // The run's deadline is asleep on the clock before it moves: moved earlier, it would count from after.
    ASSERT_TRUE(velkor::testing::wait_until([&] { return clock.sleeps() > slept; })) << "the deadline never waited";
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(run.take_until<workflow::event::RunCompleted>());
    run.expect_fixture("timed_out_run.json");
    // The stored run names no step it did not see end.
    const auto stored = run.engine->store().get("wf");
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->run_history.empty());
    for (const auto& step : stored->run_history.front().steps) EXPECT_NE(step.step_id, "s2");
  }
}

TEST_F(WorkflowCommandsTest, ToolsListsOnlyStepToolsWithTheirGroup) {
  // The product's own tools (with what their specs declare), then one that declares nothing.
  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  tools::register_workflow_only_tools(registry);
  registry.register_tool(answering_tool("zeta"));
  std::vector<std::string> kept = {"workflow_run", "schedule_cron", "ui_maps_search", "experience_save", "http_request",
                                   "Read", "process_list", "zeta"};
  tools::ToolRegistry offered;
  for (const auto& name : kept) offered.register_tool(*registry.get(name));
  const Json rows = workflow_step_tools(offered);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& row : rows) got.emplace_back(row["name"], row["group"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Read", "file"}, {"http_request", "browser"}, {"process_list", "system"}, {"zeta", "misc"}}));
  ASSERT_TRUE(call("wf_tools"));
}

}  // namespace
}  // namespace velkor::wfengine

namespace velkor::wfengine {
namespace {

// What each workflow command answers is of the kind its declaration says, the one the page's type of the
// answer comes from: with a stored workflow, with no run going on, and with a workflow that fails its check.
// Each workflow command's answer exactly as the page receives it.
TEST_F(WorkflowCommandsTest, AnswersAsThePageReadsThem) {
  const auto wf = make_workflow("a", {tool_step("s1", "echo")});
  save(wf);
  auto broken = wf;
  broken.steps.push_back(tool_step("s1", "echo"));
  const std::vector<velkor::testing::AnswerPin> pins = {
      {"wf_list", "{}", R"({"workflows":[{"id":"a","name":"a","status":"Draft","steps":[{"id":"s1","name":"s1","description":"","on_error":"abort","do":{"tool":"echo","with":{}}}],"doc":null,"schedule":null,"run_history":[],"dry_run":false}],"scheduled":[]})"},
      {"wf_validate", R"({"workflow":)" + doc(wf).dump() + "}", R"({"passed":true,"warnings":[],"errors":[]})"},
      {"wf_validate", R"({"workflow":)" + doc(broken).dump() + "}", R"({"passed":false,"warnings":[],"errors":["重复的步骤 ID: 's1'"],"diagnostics":[{"code":"step_id","severity":"error","category":"structure","step_id":"s1","field_path":"/id","detail":"重复的步骤 ID: 's1'"}]})"},
      {"wf_save", R"({"workflow":)" + doc(wf).dump() + "}", R"({"saved":true,"report":{"passed":true,"warnings":[],"errors":[]}})"},
      {"wf_save", R"({"workflow":)" + doc(broken).dump() + "}", R"({"saved":false,"report":{"passed":false,"warnings":[],"errors":["重复的步骤 ID: 's1'"],"diagnostics":[{"code":"step_id","severity":"error","category":"structure","step_id":"s1","field_path":"/id","detail":"重复的步骤 ID: 's1'"}]}})"},
      {"wf_tools", "{}", R"([{"name":"boom","description":"d","input_schema":{"type":"object"},"group":"misc"},{"name":"echo","description":"d","input_schema":{"type":"object"},"group":"misc"}])"},
      {"wf_gate_status", "{}", R"({"locked":false,"reason":"idle","owner":null,"workflow_id":null})"},
      {"wf_stop", R"({"id":"a"})", R"("ok")"},
      {"wf_delete", R"({"id":"a"})", R"(null)"},
      {"wf_delete", R"({"id":"a/b"})", R"(error: Agent error: Invalid workflow id 'a/b': it must be one path component)"},
      {"wf_run", R"({"id":"a"})", R"(error: Workflow not found: a)"},
  };
  velkor::testing::expect_pinned_answers(commands, pins, home.root().string());
}

TEST_F(WorkflowCommandsTest, EachAnswerIsOfItsDeclaredKind) {
  const auto wf = make_workflow("a", {tool_step("s1", "echo")});
  save(wf);
  auto broken = wf;
  broken.steps.push_back(tool_step("s1", "echo"));
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"wf_list", Json::object()},
      {"wf_gate_status", Json::object()},
      {"wf_validate", {{"workflow", doc(wf)}}},
      {"wf_validate", {{"workflow", doc(broken)}}},
      {"wf_save", {{"workflow", doc(wf)}}},
      {"wf_save", {{"workflow", doc(broken)}}},
      {"wf_stop", {{"id", "a"}}},
      {"wf_pause", {{"id", "a"}}},
      {"wf_resume", {{"id", "a"}}},
      {"wf_delete", {{"id", "a"}}},
  };
  for (const auto& c : cases) {
    const auto* entry = find_command_surface(c.command);
    ASSERT_NE(entry, nullptr) << c.command;
    ASSERT_FALSE(entry->answer.empty()) << c.command << " declares no answer";
    const auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command << ": " << answer.error();
    EXPECT_EQ(check_value(*answer, entry->answer), "") << c.command << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace velkor::wfengine
