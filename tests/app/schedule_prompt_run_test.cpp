// A schedule put to the user at the window, as the run the user stops meets it: the prompt goes with the
// call, and a yes given after that stores nothing.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_run_fixture.hpp"
#include "app/schedules.hpp"
#include "app/workflows.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::app::testing {
namespace {

using velkor::testing::wait_until;

class SchedulePromptRun : public ApplicationRun {
 protected:
  void SetUp() override {
    start_service();
    ASSERT_TRUE(engine().store().save(workflow_of("report", step("nap", workflow::action::Sleep{1}))));
    // The user at the window: lets any other question through and notes the schedule's own prompt.
    front_end->on_emit([this](const std::string& payload) {
      const Json sent = Json::parse(payload);
      const Json event = sent.is_object() ? sent.value("event", Json()) : Json();
      if (!event.is_object() || event.value("type", "") != "security_check") return;
      const std::string id = event.value("action_id", "");
      if (event.value("params", "").find("next_runs") == std::string::npos) {
        EXPECT_TRUE(state->approvals().answer_security(id, SecurityChoice::ApproveOnce));
        return;
      }
      {
        std::lock_guard lock(mutex_);
        asked_ = id;
      }
      if (on_asked) on_asked();
    });
  }
  void TearDown() override { front_end->on_emit(nullptr); }

  wfengine::WorkflowEngine& engine() { return *state->workflows().engine(); }

  static workflow::Step step(std::string id, workflow::Action action) {
    workflow::Step s;
    s.id = id;
    s.name = std::move(id);
    s.action = std::move(action);
    return s;
  }
  static workflow::Workflow workflow_of(std::string id, workflow::Step only) {
    workflow::Workflow wf;
    wf.id = id;
    wf.name = std::move(id);
    wf.steps = {std::move(only)};
    return wf;
  }

  // `workflow_id` run as the workflow page runs it, with the application's tools, on a thread of its own.
  std::jthread run_from_the_page(std::string workflow_id) {
    return std::jthread([this, workflow_id = std::move(workflow_id),
                         app_tools = state->services().tool_registry->snapshot()] {
      wfengine::ExecuteRequest request;
      request.workflow_id = workflow_id;
      request.tools = wfengine::registry_tool_runner(app_tools, std::nullopt, nullptr);
      request.source = wfengine::RunSource::Ui;
      request.fresh = true;
      (void)engine().execute_workflow(std::move(request));
    });
  }

  std::string asked() {
    std::lock_guard lock(mutex_);
    return asked_.value_or("");
  }

  // The prompt was taken down, a yes given now finds nothing waiting, and nothing is scheduled.
  void expect_withdrawn_for_good(const std::string& action_id) {
    const auto withdrawn = [&] {
      for (const Json& e : events()) {
        if (e.value("type", "") == "prompt_timeout" && e.value("action_id", "") == action_id) return true;
      }
      return false;
    };
    EXPECT_TRUE(wait_until(withdrawn)) << "the schedule's prompt stayed open after its run was stopped";
    auto late = state->approvals().answer_security(action_id, SecurityChoice::ApproveOnce, "schedule_cron");
    ASSERT_FALSE(late) << "a yes given after the stop was taken";
    EXPECT_EQ(late.error().code, ApprovalError::Code::NotWaiting);
    EXPECT_TRUE(state->workflows().schedules()->service().scheduler().list_schedules().empty());
    EXPECT_FALSE(engine().store().get("report")->schedule);
  }

  const Json add_ = {{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 9 * * *"}, {"timezone", "UTC"}};
  std::function<void()> on_asked;

 private:
  std::mutex mutex_;
  std::optional<std::string> asked_;
};

// The workflow designer's model asks for a schedule and the user presses stop while the prompt is open.
TEST_F(SchedulePromptRun, StoppingTheConversationWithdrawsItsSchedulePrompt) {
  push_chat(tool_answer({call("s1", "schedule_cron", add_.dump())}));
  push_chat(text_answer("已请求添加定时。"));
  on_asked = [this] { runs->interrupt(); };
  auto stopped = runs->submit({.message = "每天九点跑一次日报", .mode = "workflow", .send_id = "w1", .new_session = true});
  ASSERT_TRUE(stopped) << stopped.error().text;
  const std::string action_id = asked();
  ASSERT_FALSE(action_id.empty()) << "the schedule was never put to the user";
  expect_withdrawn_for_good(action_id);
}

// A workflow run from the workflow page whose step asks for a schedule, cancelled there while the prompt
// is open: the conversation's stop switch is never raised, only the run's own stop.
TEST_F(SchedulePromptRun, CancellingAWorkflowRunWithdrawsItsStepsSchedulePrompt) {
  ASSERT_TRUE(engine().store().save(workflow_of("setter", step("set", workflow::action::Tool{"schedule_cron", add_}))));
  std::jthread run = run_from_the_page("setter");
  const bool put = wait_until([&] { return !asked().empty(); });
  engine().cancel_workflow("setter");
  run.join();
  ASSERT_TRUE(put) << "the schedule was never put to the user";
  expect_withdrawn_for_good(asked());
}

// The user stopped a conversation, then runs a workflow from the workflow page whose step asks for a
// schedule: the stop was the conversation's, so the prompt stays open for the user's answer, and a yes
// stores the schedule.
TEST_F(SchedulePromptRun, AConversationStoppedEarlierLeavesAWorkflowPagesSchedulePromptOpen) {
  push_chat(text_answer("好的。"));
  auto chatted = runs->submit({.message = "你好", .mode = "leader", .send_id = "c1", .new_session = true});
  ASSERT_TRUE(chatted) << chatted.error().text;
  runs->interrupt();
  ASSERT_TRUE(engine().store().save(workflow_of("setter", step("set", workflow::action::Tool{"schedule_cron", add_}))));
  std::jthread run = run_from_the_page("setter");
  const bool put = wait_until([&] { return !asked().empty(); });
  const std::string action_id = asked();
  auto answered = state->approvals().answer_security(action_id, SecurityChoice::ApproveOnce, "schedule_cron");
  if (!put || !answered) engine().cancel_workflow("setter");
  run.join();
  ASSERT_TRUE(put) << "the schedule was never put to the user";
  EXPECT_TRUE(answered) << "the prompt was no longer waiting for the user's answer";
  for (const Json& e : events()) {
    EXPECT_FALSE(e.value("type", "") == "prompt_timeout" && e.value("action_id", "") == action_id)
        << "the schedule's prompt was withdrawn without the user being asked";
  }
  const auto stored = engine().store().get("report");
  EXPECT_EQ(state->workflows().schedules()->service().scheduler().list_schedules().size(), 1U);
  ASSERT_TRUE(stored && stored->schedule) << "the yes the user gave stored no schedule";
  EXPECT_EQ(stored->schedule->cron, "0 9 * * *");
}

}  // namespace
}  // namespace velkor::app::testing
