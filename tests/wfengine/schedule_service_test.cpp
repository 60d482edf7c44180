#include "wfengine/schedule_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "schedule_fixture.hpp"
#include "workflow/run_records.hpp"
#include "workflow/json_write.hpp"

namespace velkor::wfengine::test {
namespace {

using Kind = RunStatus::Kind;

Workflow nightly() {
  return make_workflow("nightly", {sleep_step("nap")},
                       {InputSpec{.name = "account", .sensitive = true}, InputSpec{.name = "n", .type = InputKind::Number}});
}

class ScheduleService : public ScheduleFixture {};

TEST_F(ScheduleService, FiresOnTheFakeClockAndSurvivesARestart) {
  restart(/*free_runs=*/0);
  save(nightly());
  const Json inputs = {{"account", "s3cret-token"}, {"n", 2}};
  // Day of week 7 is Sunday, as 0 is; 2026-03-07 is a Saturday.
  const ScheduleConfig sundays = cron_config("0 9 * * 7", "UTC");
  ASSERT_TRUE(service->set_schedule("nightly", sundays, inputs));
  // The first run goes once the schedule is set; the second is held.
  runs.allow(1);

  const auto seen = runs.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].workflow_id, "nightly");
  EXPECT_EQ(seen[0].schedule_id, "nightly");
  EXPECT_EQ(seen[0].inputs, inputs);
  EXPECT_TRUE(seen[0].execution_owner.starts_with("execution-body:schedule_run:nightly:")) << seen[0].execution_owner;
  EXPECT_EQ(runs.owners().at(0), seen[0].execution_owner);
  EXPECT_NE(seen[1].execution_owner, seen[0].execution_owner) << "each firing holds the lease under a key of its own";
  // The first firing is done and recorded from the engine's run record; the second is under way.
  const auto records = history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].run_id, seen[0].history_run_id);
  EXPECT_EQ(records[1].status.kind, Kind::Success);
  EXPECT_EQ(format_timestamp(records[1].started_at), "2026-03-08T09:00:00Z");
  EXPECT_EQ(records[0].run_id, seen[1].history_run_id);
  EXPECT_EQ(records[0].status.kind, Kind::Running);
  EXPECT_EQ(format_timestamp(records[0].started_at), "2026-03-15T09:00:00Z");

  EXPECT_EQ(store->get("nightly")->schedule, sundays);
  const std::string file = testing::read_file(schedules_file());
  EXPECT_EQ(file.find("s3cret-token"), std::string::npos) << file;

  // After a restart the schedule comes back from the file, with the secret opened again. The held run is let
  // go as the first service stops, and that service may fire once more before it is gone: the runs counted
  // are the new service's.
  restart(/*free_runs=*/0);
  const std::size_t before = runs.seen().size();
  EXPECT_TRUE(scheduler->list_schedules().empty());
  service->start_restore();
  service->wait_restored();
  ASSERT_EQ(scheduler->list_schedules().size(), 1u);
  const auto again = runs.wait_for(before + 1);
  ASSERT_GT(again.size(), before);
  EXPECT_EQ(again[before].workflow_id, "nightly");
  EXPECT_EQ(again[before].inputs, inputs);
}

// A scheduled run the program was making when it was killed stays "running" in the history; the next
// start, with no other copy present, records it as interrupted before any schedule fires again.
TEST_F(ScheduleService, ARestartMarksScheduledRunsLeftRunningAsInterrupted) {
  ScheduleRunRecord left;
  left.run_id = "sr-1";
  left.workflow_id = "nightly";
  left.workflow_title = "Nightly";
  left.started_at = wall("2026-03-07T09:00:00Z");
  left.status = RunStatus{Kind::Running, ""};
  left.steps = {StepRunRecord{"s1", left.started_at, std::nullopt, StepRunStatus{}, std::nullopt}};
  ScheduleRunRecord done = left;
  done.run_id = "sr-0";
  done.status = RunStatus{Kind::Success, ""};
  done.finished_at = left.started_at;
  ASSERT_TRUE(scheduler->history().record(done));
  ASSERT_TRUE(scheduler->history().record(left));

  restart();
  service->start_restore();
  service->wait_restored();
  const auto records = history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, RunStatus::error(std::string(workflow::kInterruptedRunText)));
  EXPECT_EQ(records[0].error, std::string(workflow::kInterruptedRunText));
  EXPECT_EQ(records[0].finished_at, clock.wall_now());
  EXPECT_EQ(records[0].steps[0].status.kind, StepRunStatus::Kind::Error);
  EXPECT_EQ(records[1], done) << "a finished run is not touched";
}

TEST_F(ScheduleService, AFiringLeavesOneRecordOfWhatHappened) {
  save(make_workflow("callee", {sleep_step("nap")}));
  save(make_workflow("job", {seq_step("wrap", {call_step("call", "callee")})},
                     {InputSpec{.name = "who", .required = false}}));
  const auto last = [&] { return history().at(0); };

  // The run left its record: the history record is built from it under this firing's id.
  service->fire("job", Json::object());
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(last().run_id, runs.seen().back().history_run_id);
  EXPECT_EQ(last().status.kind, Kind::Success);
  EXPECT_EQ(last().workflow_title, "Workflow job");

  struct Case {
    const char* what;
    FakeRunEntry::Mode mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"success without a run record", FakeRunEntry::Mode::LeaveNothing, "定时运行未生成执行记录"},
      {"the engine refused", FakeRunEntry::Mode::Fail, "Agent error: 当前有任务执行中，暂不可用！"},
  };
  for (const auto& c : cases) {
    runs.set_mode(c.mode);
    const auto before = history().size();
    service->fire("job", Json::object());
    ASSERT_EQ(history().size(), before + 1) << c.what;
    EXPECT_EQ(last().run_id, runs.seen().back().history_run_id) << c.what;
    EXPECT_EQ(last().status, RunStatus::error(c.error)) << c.what;
    EXPECT_EQ(last().error, c.error) << c.what;
  }

  // A person-dependent step added to the called workflow since: refused before the engine is asked.
  const auto asked = runs.seen().size();
  save(make_workflow("callee", {wait_step("人工核对", "核对无误？")}));
  service->fire("job", Json::object());
  EXPECT_EQ(runs.seen().size(), asked);
  EXPECT_EQ(last().error,
            "Agent error: 定时运行未执行：步骤「人工核对」是 wait 确认环节，会暂停等用户在 HUD 点继续。该环节需要人在场，请改用手动运行或去掉它。");

  // Inputs the workflow no longer accepts: a failed record, no run.
  save(make_workflow("callee", {sleep_step("nap")}));
  save(make_workflow("job", {sleep_step("nap")}, {InputSpec{.name = "who", .required = true}}));
  service->fire("job", Json::object());
  EXPECT_EQ(runs.seen().size(), asked);
  EXPECT_EQ(last().status.kind, Kind::Error);
  EXPECT_NE(last().error.value_or("").find("who"), std::string::npos) << last().error.value_or("");

  // A workflow that is gone leaves nothing.
  const auto records = history().size();
  service->fire("ghost", Json::object());
  EXPECT_EQ(history().size(), records);
}

TEST_F(ScheduleService, AFiringIsSkippedWhileTheLeaseIsTaken) {
  gate = AutomationGate::create(clock);
  restart();
  save(make_workflow("job", {sleep_step("nap")}));
  {
    auto held = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "agent-turn");
    ASSERT_TRUE(held);
    service->fire("job", Json::object());
    EXPECT_TRUE(runs.seen().empty());
    EXPECT_TRUE(history().empty());
  }
  // Given back after the run.
  service->fire("job", Json::object());
  ASSERT_EQ(runs.seen().size(), 1u);
  EXPECT_TRUE(gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "agent-turn"));
}

// A firing that comes while the same workflow's earlier firing still runs (its schedule set again meanwhile,
// so a new timer fires beside the old one's run) finds the lease taken and is skipped like any other: no
// second run, no second history entry. Each firing holds the lease under a key of its own.
TEST_F(ScheduleService, AFiringWhileTheSameWorkflowsEarlierFiringRunsIsSkipped) {
  gate = AutomationGate::create(clock);
  restart(/*free_runs=*/0);
  save(make_workflow("job", {sleep_step("nap")}));
  std::thread first([&] { service->fire("job", Json::object()); });
  ASSERT_EQ(runs.wait_for(1).size(), 1u);
  service->fire("job", Json::object());
  EXPECT_EQ(runs.seen().size(), 1u) << "the second firing ran beside the first";
  EXPECT_EQ(history().size(), 1u) << "the second firing left a history entry";
  runs.allow(1);
  first.join();
  const auto records = history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status.kind, Kind::Success);
  const std::string owner = runs.owners().at(0);
  EXPECT_TRUE(owner.starts_with("execution-body:schedule_run:job:")) << owner;
  EXPECT_GT(owner.size(), std::string_view("execution-body:schedule_run:job:").size()) << owner;
}

std::string next_status(EventBus::Subscription& sub) {
  auto got = sub.recv(std::chrono::seconds(30));
  if (!got.event) return "<none>";
  const auto* change = std::get_if<event::StatusChange>(&*got.event);
  return change != nullptr ? change->status : "<other>";
}

TEST_F(ScheduleService, SettingRefusesAPersonAnywhereAndKeepsTheWorkflowInStep) {
  auto sub = events.subscribe();
  save(make_workflow("helper", {wait_step("确认", "确认？")}));
  save(make_workflow("main", {call_step("call helper", "helper")}));
  // Disabled, so that no timer moves the fake clock meanwhile.
  ScheduleConfig daily = cron_config("0 9 * * *", "Europe/Berlin");
  daily.enabled = false;

  auto refused = service->set_schedule("main", daily, Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Agent error: 无法定时执行：步骤「确认」是 wait 确认环节，会暂停等用户在 HUD 点继续。定时运行必须能在无人介入下跑完——请去掉该环节，或改用手动运行。");
  EXPECT_FALSE(fs::exists(schedules_file()));
  EXPECT_FALSE(store->get("main")->schedule);
  EXPECT_EQ(service->set_schedule("nope", daily, Json::object()).error().to_string(),
            "Agent error: Workflow not found: nope");

  save(make_workflow("helper", {sleep_step("nap")}));
  clock.set_wall(wall("2026-04-01T08:00:00Z"));
  ASSERT_TRUE(service->set_schedule("main", daily, Json::object()));
  EXPECT_EQ(next_status(sub), "schedule_set");
  EXPECT_EQ(store->get("main")->schedule, daily);
  EXPECT_EQ(store->get("main")->updated_at, instant("2026-04-01T08:00:00Z"));

  // A schedules file that cannot be replaced: the old binding and the workflow's copy stay, nothing is announced.
  fs::remove(schedules_file());
  fs::create_directories(schedules_file() / "blocker");
  ScheduleConfig later = daily;
  later.cron = "0 18 * * *";
  EXPECT_FALSE(service->set_schedule("main", later, Json::object()));
  EXPECT_EQ(scheduler->get_schedule("main"), daily);
  EXPECT_EQ(store->get("main")->schedule, daily);
  fs::remove_all(schedules_file());

  service->remove_schedule("main");
  EXPECT_EQ(next_status(sub), "schedule_removed");
  EXPECT_FALSE(store->get("main")->schedule);
  EXPECT_TRUE(scheduler->list_schedules().empty());
  service->remove_schedule("never-scheduled");
  EXPECT_EQ(next_status(sub), "schedule_removed");
}

TEST_F(ScheduleService, RestoreKeepsWhatCanRunAndDropsWhatCannot) {
  // Nothing persisted: nothing is written.
  service->restore();
  EXPECT_FALSE(fs::exists(schedules_file()));

  save(make_workflow("fine", {sleep_step("nap")}));
  save(make_workflow("damaged", {sleep_step("nap")}));
  save(make_workflow("now-blocked", {tool_step("ask", "request_user_input")}));
  dir.write("workflows/damaged/workflow.json", "{ not json");
  dir.write("data/schedules.json", R"({"schedules": {
    "fine": {"cron": "* * * * *", "timezone": "UTC", "enabled": true, "interval_minutes": 60,
             "anchor_at": "2026-03-07T08:00:00Z"},
    "orphan": {"cron": "0 9 * * *", "timezone": "UTC"},
    "damaged": {"cron": "0 9 * * *", "timezone": "UTC"},
    "now-blocked": {"cron": "0 9 * * *", "timezone": "UTC"}}})");
  restart(/*free_runs=*/0);
  service->restore();

  std::vector<std::string> live;
  for (const auto& [id, config] : scheduler->list_schedules()) live.push_back(id);
  EXPECT_EQ(live, std::vector<std::string>{"fine"});
  // The interval keeps its stored grid: from 12:00 the next point of the 08:00 grid is 13:00.
  runs.wait_for(1);
  ASSERT_FALSE(history().empty());
  EXPECT_EQ(format_timestamp(history().at(0).started_at), "2026-03-07T13:00:00Z");

  const auto in_file = [&] {
    std::vector<std::string> ids;
    for (const auto& [id, b] : scheduler->load_current()) ids.push_back(id);
    return ids;
  };
  // The damaged workflow's schedule waits in the file, across later writes, for the file to be fixed.
  EXPECT_EQ(in_file(), (std::vector<std::string>{"damaged", "fine"}));
  service->remove_schedule("fine");
  EXPECT_EQ(in_file(), std::vector<std::string>{"damaged"});

  save(make_workflow("damaged", {sleep_step("nap")}));
  restart(/*free_runs=*/0);
  service->restore();
  ASSERT_TRUE(scheduler->get_schedule("damaged"));
  EXPECT_EQ(in_file(), std::vector<std::string>{"damaged"});
}

}  // namespace
}  // namespace velkor::wfengine::test
