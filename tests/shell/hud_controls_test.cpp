// The HUD's pause, resume and stop against a real workflow run of the program's engine.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "app/application.hpp"
#include "app/emitter.hpp"
#include "core/automation_gate.hpp"
#include "core/command_registry.hpp"
#include "src/commands/hud_controls.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/event_waits.hpp"
#include "workflow/executor.hpp"
#include "workflow/store.hpp"

namespace velkor::shell::hud_test {
using namespace velkor::app;
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s;

// The tool behind every step: records the step and, for the steps it holds, waits until the test lets go.
class StepTool {
 public:
  explicit StepTool(std::set<std::string> held) : held_(std::move(held)) {}

  std::expected<std::string, std::string> operator()(const Json& params) {
    const std::string step = params.value("step", "");
    std::unique_lock lock(mutex_);
    ran_.push_back(step);
    changed_.notify_all();
    if (held_.contains(step)) changed_.wait_for(lock, kBound, [&] { return released_.contains(step); });
    return step;
  }
  bool wait_entered(const std::string& step) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return std::ranges::find(ran_, step) != ran_.end(); });
  }
  void release(const std::string& step) {
    std::lock_guard lock(mutex_);
    released_.insert(step);
    changed_.notify_all();
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::set<std::string> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ran_;
  std::set<std::string> released_;
};

class HudControls : public ::testing::Test {
 protected:
  HudControls() { hud::register_hud_control_commands(registry, state.workflows().engine()); }

  void save_workflow(const std::vector<std::string>& steps) {
    workflow::Workflow wf;
    wf.id = "hud-run";
    wf.name = "HUD run";
    for (const auto& id : steps) {
      workflow::Step s;
      s.id = id;
      s.name = id;
      s.action = workflow::action::Tool{"echo", Json{{"step", id}}};
      wf.steps.push_back(std::move(s));
    }
    ASSERT_TRUE(state.workflows().engine()->store().save(wf));
  }

  std::future<Result<std::string>> start(StepTool& tool) {
    return std::async(std::launch::async, [this, &tool] {
      wfengine::ExecuteRequest request;
      request.workflow_id = "hud-run";
      request.fresh = true;
      request.tools = [&tool](const std::string&, const Json& params, std::stop_token) { return tool(params); };
      return state.workflows().engine()->execute_workflow(std::move(request));
    });
  }

  CommandResult call(const std::string& name) { return registry.invoke(name, Json::object()); }

  // Starts the run, pauses it while its step "a" is under way and waits until it holds before "b".
  std::future<Result<std::string>> start_paused_after_a(StepTool& tool, workflow::EventBus::Subscription& events) {
    auto run = start(tool);
    EXPECT_TRUE(tool.wait_entered("a"));
    EXPECT_TRUE(call("hud_pause"));
    tool.release("a");
    auto paused = workflow::test_events::wait_for_event<workflow::event::StepRunPaused>(events);
    EXPECT_EQ(paused ? paused->step_id : std::string("<no pause>"), "b");
    return run;
  }

  velkor::testing::TempHome home;
  Application state;
  CommandRegistry registry;
};

TEST_F(HudControls, WithoutARunEveryControlIsRefusedAndChangesNothing) {
  for (const char* name : {"hud_pause", "hud_resume", "hud_stop"}) {
    auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "当前没有活动工作流");
  }
  EXPECT_FALSE(state.workflows().engine()->take_user_cancelled());
}

TEST_F(HudControls, PauseHoldsTheRunAtItsNextStepAndResumeLetsItFinish) {
  save_workflow({"a", "b", "c"});
  auto events = state.workflows().engine()->events().subscribe();
  StepTool tool({"a"});
  auto run = start_paused_after_a(tool, events);
  EXPECT_EQ(tool.ran(), (std::vector<std::string>{"a"})) << "the paused run must not start its next step";

  ASSERT_TRUE(call("hud_resume"));
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(tool.ran(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(state.workflows().engine()->active_run_info());
}

TEST_F(HudControls, StopEndsAPausedRunCancelledAndMarksItAsTheUsers) {
  save_workflow({"a", "b"});
  auto events = state.workflows().engine()->events().subscribe();
  StepTool tool({"a"});
  auto run = start_paused_after_a(tool, events);
  ASSERT_TRUE(call("hud_stop"));
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find(workflow::kCancelledText), std::string::npos) << result.error().to_string();
  EXPECT_EQ(tool.ran(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(state.workflows().engine()->take_user_cancelled());

  // The run is over: the controls have nothing to act on, and the next run is not paused by a late one.
  EXPECT_EQ(call("hud_pause").error(), "当前没有活动工作流");
  StepTool next({});
  auto again = start(next);
  ASSERT_EQ(again.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(again.get());
  EXPECT_EQ(next.ran(), (std::vector<std::string>{"a", "b"}));
}

// A stop while a step is under way ends the run before its next step.
TEST_F(HudControls, StopDuringAStepEndsTheRunBeforeTheNextStep) {
  save_workflow({"a", "b"});
  StepTool tool({"a"});
  auto run = start(tool);
  ASSERT_TRUE(tool.wait_entered("a"));
  ASSERT_TRUE(call("hud_stop"));
  tool.release("a");
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(tool.ran(), (std::vector<std::string>{"a"}));
}

// The global shortcuts, as the window's handler hands them over: Ctrl+Q pauses the run owning the HUD and
// a second press resumes it; Ctrl+Shift+Q stops it as the user's; without a run the HUD's warning.
TEST_F(HudControls, TheWorkflowShortcutsPauseResumeAndStopTheRunOwningTheHud) {
  auto& engine = *state.workflows().engine();
  auto none = hud::workflow_hotkey(engine, "control+KeyQ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "当前没有正在运行的工作流");

  save_workflow({"a", "b", "c"});
  auto events = engine.events().subscribe();
  StepTool tool({"a", "b"});
  auto run = start(tool);
  ASSERT_TRUE(tool.wait_entered("a"));
  ASSERT_TRUE(hud::workflow_hotkey(engine, "control+KeyQ"));  // pauses
  tool.release("a");
  auto paused = workflow::test_events::wait_for_event<workflow::event::StepRunPaused>(events);
  EXPECT_EQ(paused ? paused->step_id : std::string("<no pause>"), "b");
  EXPECT_EQ(tool.ran(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(hud::workflow_hotkey(engine, "control+KeyQ"));  // resumes
  ASSERT_TRUE(tool.wait_entered("b"));
  EXPECT_FALSE(engine.take_user_cancelled());

  ASSERT_TRUE(hud::workflow_hotkey(engine, "shift+control+KeyQ"));
  tool.release("b");
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find(workflow::kCancelledText), std::string::npos) << result.error().to_string();
  EXPECT_EQ(tool.ran(), (std::vector<std::string>{"a", "b"})) << "stopped before its step c";
  EXPECT_TRUE(engine.take_user_cancelled());
}

// What the application's windows hear: every HUD update, as the HUD window draws it.
class HudHeard final : public agent::EventEmitter {
 public:
  void emit(const agent::VelkorEvent& event) override {
    if (const auto* hud = std::get_if<agent::events::HudUpdate>(&event)) {
      std::lock_guard lock(mutex_);
      heard_.push_back(hud->text + " | " + hud->phase + " | " + hud->step_kind.value_or("-"));
    }
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

// Every run owns the HUD, so every run shows there what it does: one started from the window (the workflow
// list, the canvas), a schedule's or a plugin's, none of which an agent watches, shows its start, its steps
// and its end on the application's HUD, as an agent's run shows on the agent's. A run an agent starts
// without a HUD of its own (a sub-task's) does not take the application's.
TEST_F(HudControls, RunsFromTheWindowASchedulesAndAPluginShowOnTheHud) {
  save_workflow({"a"});
  auto heard = std::make_shared<HudHeard>();
  auto joined = state.events().subscribe(heard);
  auto engine = state.workflows().engine();
  tools::ToolRegistry registry;
  registry.register_tool(tools::ToolDef{.name = "echo",
                                        .description = "d",
                                        .parameters = Json{{"type", "object"}},
                                        .category = ToolCategory::General,
                                        .handler = [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                                          return tools::success_result("echoed");
                                        },
                                        .depends = {}});
  auto app_tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
  const auto gate = state.automation().gate();

  const std::vector<std::string> shown = {"工作流: HUD run — 执行中 | workflow | -", "HUD run | workflow | seq",
                                          "Step 1/1: a — 执行中... | workflow | tool", "a | workflow | tool",
                                          "工作流: HUD run — 完成 | done | -"};
  struct Road {
    const char* name;
    std::function<bool()> run;
    std::vector<std::string> expected;
  };
  const std::vector<Road> roads = {
      {"the window",
       [&] {
         auto tasks = std::make_shared<wfengine::RunTasks>();
         const wfengine::WindowRunDeps deps{
             .engine = engine, .signals = state.signals(), .gate = gate, .app_tools = app_tools, .tasks = tasks};
         const auto started = wfengine::start_window_run(deps, "hud-run", std::nullopt, true);
         tasks->join_all();
         return started.has_value();
       },
       shown},
      {"a schedule",
       [&] {
         auto lease = acquire_execution_body_with_owner(gate, "schedule_run:hud-run");
         if (!lease) return false;
         auto fire = wfengine::schedule_run_entry(engine, app_tools);
         return fire(wfengine::ScheduledRun{.workflow_id = "hud-run", .execution_owner = lease->second}).has_value();
       },
       shown},
      {"a plugin",
       [&] {
         auto lease = acquire_execution_body_with_owner(gate, "plugin-workflow:hud-run");
         if (!lease) return false;
         auto outcome = wfengine::run_plugin_workflow(*engine, std::move(*lease), "hud-run", std::nullopt,
                                                      std::nullopt, app_tools);
         return outcome.result && outcome.result->has_value();
       },
       shown},
      {"an agent without a HUD of its own",
       [&] {
         wfengine::ExecuteRequest request;
         request.workflow_id = "hud-run";
         request.source = wfengine::RunSource::Leader;
         request.tools = wfengine::registry_tool_runner(app_tools, std::nullopt);
         return engine->execute_workflow(std::move(request)).has_value();
       },
       {}},
  };
  for (const Road& road : roads) {
    ASSERT_TRUE(road.run()) << road.name;
    EXPECT_EQ(heard->take(), road.expected) << road.name;
  }
}

}  // namespace
}  // namespace velkor::shell::hud_test
