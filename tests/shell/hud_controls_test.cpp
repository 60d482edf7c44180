// The HUD's pause, resume and stop against a real workflow run of the program's engine.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "app/application.hpp"
#include "src/commands/hud_controls.hpp"
#include "support/temp_env.hpp"
#include "wfengine/engine.hpp"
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

}  // namespace
}  // namespace velkor::shell::hud_test
