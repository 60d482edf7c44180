/*
 * Covers three roads between the engine and the rest of the application: the function called when
 * a schedule fires, the relay that carries events to the windows, and the run made for a plugin
 * under a time limit. The schedule and plugin tests save a workflow, run it on the fixture's
 * engine, then read the stored history, the run slot or the automation gate. The forwarder tests
 * use no engine: they subscribe to a bus, emit into it, and wait for an expected count before
 * reading what the sinks recorded.
 */
#include "wfengine/engine_runs.hpp"

#include <gtest/gtest.h>

#include "core/automation_gate.hpp"
#include "engine_test_support.hpp"
#include "support/log_capture.hpp"
#include "tools/registry.hpp"
#include "wfengine/engine_events.hpp"
#include "workflow/schedule_history.hpp"

namespace velkor::wfengine {
namespace {

using engine_testing::make_workflow;
using engine_testing::tool_step;

class ScheduledRunTest : public ::testing::Test, public engine_testing::EngineFixture {
 protected:
  // The entry wants a shared pointer, but EngineFixture keeps ownership, hence the deleter that
  // does nothing; a default one would destroy the engine twice. The base is built before this
  // member and destroyed after it, so the pointer doesn't dangle.
  std::shared_ptr<WorkflowEngine> shared{engine.get(), [](WorkflowEngine*) {}};

  ScheduledRunFn entry() {
    tools::ToolRegistry registry;
    registry.register_tool(engine_testing::answering_tool("echo", "echoed"));
    return schedule_run_entry(shared, std::make_shared<const tools::ToolRegistry>(std::move(registry)));
  }
};

// The schedule service holds the lease and keeps the history (its own tests); the engine's entry runs the
// workflow with the application's tools and leaves the run's record in the workflow's history.
TEST_F(ScheduledRunTest, AFiringRunsTheWorkflowWithTheApplicationsTools) {
  save(make_workflow("wf", {tool_step("s1", "echo")}, "Nightly"));
  auto result = entry()(ScheduledRun{.workflow_id = "wf", .inputs = Json::object(), .schedule_id = "wf",
                                     .history_run_id = "h1", .execution_owner = "schedule_run:wf"});
  ASSERT_TRUE(result) << result.error().to_string();
  const auto wf = engine->store().get("wf");
  ASSERT_FALSE(wf->run_history.empty());
  EXPECT_EQ(wf->run_history.front().status.kind, workflow::RunStatus::Kind::Success);

  auto gone = entry()(ScheduledRun{.workflow_id = "gone", .inputs = Json::object(), .schedule_id = "gone",
                                   .history_run_id = "h2", .execution_owner = "schedule_run:gone"});
  EXPECT_FALSE(gone);
}

// ---- forwarding to the windows ----

struct SinkLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> sent;  // (road, payload)
  void add(std::string road, std::string payload) {
    std::lock_guard l(m);
    sent.emplace_back(std::move(road), std::move(payload));
    cv.notify_all();
  }
  // True once at least `n` payloads are recorded, false if the bound passes first, so a lost event
  // fails the test instead of hanging it. The predicate is checked before sleeping, so payloads
  // that came before the call count too.
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, engine_testing::kBound, [&] { return sent.size() >= n; });
  }
};

TEST(WorkflowEventForwarder, SendsEveryEventInOrderAndFallsBackToTheMainWindow) {
  workflow::EventBus bus;
  SinkLog log;
  bool fail_all = false;
  WorkflowEventForwarder forwarder(
      bus.subscribe(),
      WindowEventSink{.emit_all = [&](std::string_view name, const std::string& payload) -> Status {
                        EXPECT_EQ(name, "workflow-event");
                        if (fail_all) return fail(VelkorError::agent("no windows"));
                        log.add("all", payload);
                        return {};
                      },
                      .emit_main = [&](std::string_view, const std::string& payload) -> Status {
                        log.add("main", payload);
                        return {};
                      }});
  // Sent before the relay starts: waits in its subscription.
  bus.emit(workflow::event::RunStarted{"r1", "wf"});
  forwarder.start();
  bus.emit(workflow::event::StatusChange{"schedule_set"});
  ASSERT_TRUE(log.wait_for(2));
  // Switched only after both earlier payloads are recorded, so neither can take the fallback. The
  // third event then fails in emit_all before anything is logged there, and arrives once, through
  // emit_main.
  fail_all = true;
  bus.emit(workflow::event::Error{"boom"});
  ASSERT_TRUE(log.wait_for(3));
  forwarder.stop();
  std::lock_guard l(log.m);
  EXPECT_EQ(log.sent[0], (std::pair<std::string, std::string>{"all", R"({"event":"run_started","run_id":"r1","workflow_id":"wf"})"}));
  EXPECT_EQ(log.sent[1].second, R"({"event":"status_change","status":"schedule_set"})");
  EXPECT_EQ(log.sent[2].first, "main");
}

// Nothing reads the subscription while 300 events go in, so it keeps the newest kEventBusCapacity
// of them and drops the rest. The expected 44 lost messages correspond to a capacity of 256 (300 -
// 256), and the last text, 299, must still arrive.
TEST(WorkflowEventForwarder, SaysHowManyEventsALateRelayLostAndForwardsTheRest) {
  velkor::testing::LogCapture logs;
  // Held by pointer so the test can destroy the bus while the forwarder is still alive.
  auto bus = std::make_unique<workflow::EventBus>();
  SinkLog log;
  WorkflowEventForwarder forwarder(bus->subscribe(), WindowEventSink{.emit_all = [&](std::string_view, const std::string& p) -> Status {
                                                                      log.add("all", p);
                                                                      return {};
                                                                    },
                                                                    .emit_main = nullptr});
  for (int i = 0; i < 300; ++i) bus->emit(workflow::event::StepRunOutput{"s", std::to_string(i)});
  forwarder.start();
  ASSERT_TRUE(log.wait_for(workflow::kEventBusCapacity));
  bus.reset();  // closing the bus ends the relay by itself
  const auto until = std::chrono::steady_clock::now() + engine_testing::kBound;
  while (!forwarder.finished() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(forwarder.finished());
  forwarder.stop();
  EXPECT_EQ(log.sent.back().second, R"({"event":"step_run_output","step_id":"s","text":"299"})");
  bool lag = false;
  for (const auto& [level, message] : logs.events()) lag |= level == "WARN" && message == "Workflow event channel lagged by 44 messages";
  EXPECT_TRUE(lag);
}

}  // namespace
}  // namespace velkor::wfengine

namespace velkor::wfengine {
namespace {

class PluginRunTest : public ::testing::Test, public engine_testing::EngineFixture {
 protected:
  std::shared_ptr<AutomationGate> gate = AutomationGate::create();
  std::shared_ptr<const tools::ToolRegistry> tools = [] {
    tools::ToolRegistry registry;
    registry.register_tool(engine_testing::answering_tool("echo", "echoed"));
    return std::make_shared<const tools::ToolRegistry>(std::move(registry));
  }();
  // Takes the gate under the plugin owner's name and gives the lease away. The tests pass it
  // straight into the run and keep nothing, so a free gate afterwards means the run let go of it.
  std::pair<AutomationLease, std::string> lease() {
    auto l = acquire_execution_body_with_owner(gate, "plugin-workflow:wf");
    EXPECT_TRUE(l);
    return std::move(*l);
  }
};

TEST_F(PluginRunTest, RunWithinTheLimitAnswersItsResultAndFreesTheLease) {
  save(make_workflow("wf", {tool_step("s1", "echo")}));
  auto outcome = run_plugin_workflow(*engine, lease(), "wf", std::nullopt, std::nullopt, tools);
  // Two layers: an empty `result` means the limit passed, a present one holds the run's own
  // success or error.
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(*outcome.result) << outcome.result->error().to_string();
  EXPECT_FALSE(gate->lock()->has_value());
}

TEST_F(PluginRunTest, RunPastTheLimitIsGivenUpWithTheSlotAndLeaseFree) {
  // A registry tool that waits until the run is cancelled: the limit passes first.
  tools::ToolRegistry registry;
  registry.register_tool(tools::ToolDef{.name = "hang",
                                        .description = "d",
                                        .parameters = Json{{"type", "object"}},
                                        .category = ToolCategory::General,
                                        .handler = [](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
                                          std::mutex m;
                                          std::condition_variable_any cv;
                                          std::unique_lock l(m);
                                          // Nothing notifies this variable and the predicate stays
                                          // false, so the wait ends on the run's stop request or,
                                          // failing that, at the bound. The `_any` variant is
                                          // needed because the wait takes a stop token.
                                          cv.wait_for(l, ctx.stop, engine_testing::kBound, [] { return false; });
                                          return tools::success_result("late");
                                        },
                                        .depends = {}});
  save(make_workflow("wf", {tool_step("s1", "hang")}));
  auto outcome = run_plugin_workflow(*engine, lease(), "wf", std::nullopt, std::nullopt,
                                     std::make_shared<const tools::ToolRegistry>(std::move(registry)),
                                     std::chrono::seconds(1));
  EXPECT_FALSE(outcome.result);
  // The run above had a limit of one second; the text is checked separately with kPluginRunLimit,
  // which it prints as 300s.
  EXPECT_EQ(plugin_timeout_text("wf", kPluginRunLimit), "工作流 wf 执行超时（300s 硬超时）");
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
  EXPECT_FALSE(gate->lock()->has_value());
  // The handler does answer with success after the stop, yet a run that was given up must leave no
  // export.
  EXPECT_FALSE(std::filesystem::exists(home.root() / "plugin" / "workflows" / "wf" / "wf.export.json"));
}

}  // namespace
}  // namespace velkor::wfengine
