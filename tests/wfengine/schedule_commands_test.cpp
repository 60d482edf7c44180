/*
 * Sends the schedule commands by name with JSON arguments and compares the answers as text. Behind
 * them the fixture sets a real service, scheduler and workflow store over a temporary folder, so
 * an effect can also be read past the answer, from the scheduler's opened inputs or the files on
 * disk. Workflows are saved first, since a schedule can only be set on a stored one, and later
 * steps of a test build on what earlier ones left.
 */
#include "wfengine/schedule_commands.hpp"

#include <gtest/gtest.h>

#include "core/command_registry.hpp"
#include "schedule_fixture.hpp"
#include "support/answer_pins.hpp"
#include "workflow/cron.hpp"

namespace velkor::wfengine::test {
namespace {

class ScheduleCommands : public ScheduleFixture {
 protected:
  void SetUp() override {
    // Takes the place of the base SetUp, whose start() lets runs through freely. With no free
    // runs, a run that a timer starts waits in the run entry until a test allows it or TearDown
    // releases it.
    start(/*free_runs=*/0);
    register_schedule_commands(commands, *service);
  }
  // Folds both outcomes into one string: a success gives its JSON as text, so a command with
  // nothing to return reads "null", and a failure gives "error: " and the message.
  std::string invoke(const std::string& name, const Json& args) {
    auto out = commands.invoke(name, args);
    return out ? out->dump() : "error: " + out.error();
  }
  CommandRegistry commands;
};

// Takes one schedule from ineligible through set, saved again, refused and removed; the order
// matters, as later steps read what earlier ones stored.
TEST_F(ScheduleCommands, SensitiveValuesStayOnThisSide) {
  save(make_workflow("helper", {wait_step("核对", "ok?")}));
  save(make_workflow("sync", {call_step("helper", "helper")},
                     {InputSpec{.name = "b", .sensitive = true}, InputSpec{.name = "a", .sensitive = true},
                      InputSpec{.name = "plain"}}));

  // The editor is told about the person in the called workflow, as the save would be.
  EXPECT_EQ(invoke("wf_schedule_get", {{"id", "sync"}}),
            R"({"config":null,"inputs":{},"sensitive_inputs":[],"eligible":false,"ineligible_reason":"步骤「核对」是 wait 确认环节，会暂停等用户在 HUD 点继续。定时运行必须能在无人介入下跑完。"})");
  save(make_workflow("helper", {sleep_step("nap")}));

  // No workflow "nobody" exists either, yet the answer is about the inputs: their shape is checked
  // before the workflow is looked up.
  EXPECT_EQ(invoke("wf_schedule_set", {{"id", "nobody"}, {"config", {{"cron", "0 9 * * *"}}}, {"inputs", nullptr},
                                       {"preserveSensitive", Json::array()}}),
            "error: inputs 必须是 JSON 对象");
  // No zone given: the machine's own. Disabled, so no timer runs meanwhile.
  const Json config = {{"cron", "0 9 * * *"}, {"enabled", false}};
  EXPECT_EQ(invoke("wf_schedule_set", {{"id", "sync"}, {"config", config},
                                       {"inputs", {{"b", "B-one"}, {"a", "A-one"}, {"plain", "p"}}},
                                       {"preserveSensitive", Json::array()}}),
            "null");
  const std::string zone = local_timezone().name();
  // The plain value comes back, the sensitive ones by name only and sorted: declared as b, a, they
  // read "a", "b".
  EXPECT_EQ(invoke("wf_schedule_get", {{"id", "sync"}}),
            R"({"config":{"cron":"0 9 * * *","timezone":")" + zone +
                R"(","enabled":false},"inputs":{"plain":"p"},"sensitive_inputs":["a","b"],"eligible":true,"ineligible_reason":null})");
  const std::string file = testing::read_file(schedules_file());
  EXPECT_EQ(file.find("A-one"), std::string::npos) << file;
  EXPECT_EQ(file.find("B-one"), std::string::npos) << file;

  // "a" is kept as stored; "b" takes its new value.
  EXPECT_EQ(invoke("wf_schedule_set", {{"id", "sync"}, {"config", config}, {"inputs", {{"b", "B-two"}}},
                                       {"preserveSensitive", {"a", "b"}}}),
            "null");
  // "b" is both preserved and typed, and the typed value wins. "plain" was neither sent nor
  // preserved, so it is gone: a save replaces the whole set of inputs.
  EXPECT_EQ(scheduler->get_decoded_inputs("sync", store->get("sync")->inputs).value(),
            (Json{{"b", "B-two"}, {"a", "A-one"}}));
  // A declared input that is not sensitive is refused like an unknown one, and one bad name
  // refuses the whole list, although "a" beside it is acceptable.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{"plain"}, "error: preserve_sensitive 只能包含已声明的敏感输入"},
      {{"a", "undeclared"}, "error: preserve_sensitive 只能包含已声明的敏感输入"},
  };
  for (const auto& [preserve, expected] : refused)
    EXPECT_EQ(invoke("wf_schedule_set", {{"id", "sync"}, {"config", config}, {"inputs", Json::object()},
                                         {"preserveSensitive", preserve}}),
              expected);
  // The refused saves sent no inputs, so one that wrote before its check would show here as lost
  // values.
  EXPECT_EQ(scheduler->get_decoded_inputs("sync", store->get("sync")->inputs).value(),
            (Json{{"b", "B-two"}, {"a", "A-one"}}));

  EXPECT_EQ(invoke("wf_schedule_remove", {{"id", "nobody"}}), "error: Workflow not found: nobody");
  EXPECT_EQ(invoke("wf_schedule_remove", {{"id", "sync"}}), "null");
  EXPECT_EQ(invoke("wf_schedule_get", {{"id", "sync"}}),
            R"({"config":null,"inputs":{},"sensitive_inputs":[],"eligible":true,"ineligible_reason":null})");
  // "a" passes the name check as a declared sensitive input, then fails because the removal took
  // its stored value along.
  EXPECT_EQ(invoke("wf_schedule_set", {{"id", "sync"}, {"config", config}, {"inputs", Json::object()},
                                       {"preserveSensitive", {"a"}}}),
            "error: 敏感调度输入 'a' 没有可保留的旧值");
}

// The user's sensitive answer a schedule keeps sealed although the workflow does not mark the input
// sensitive: the dialog names it only, and saving the dialog keeps it sealed, its old value or a new one.
TEST_F(ScheduleCommands, AHeldAnswerStaysOnThisSideAndSealedThroughTheDialog) {
  // Neither input is marked sensitive, so what keeps the password sealed below comes from the
  // schedule, not from the workflow.
  save(make_workflow("sign", {sleep_step("nap")}, {InputSpec{.name = "password"}, InputSpec{.name = "user"}}));
  const Json config = {{"cron", "0 9 * * *"}, {"timezone", "UTC"}, {"enabled", false}};
  ScheduleConfig off = cron_config("0 9 * * *", "UTC");
  off.enabled = false;
  // The last argument names the input whose answer is held sealed.
  ASSERT_TRUE(service->set_schedule("sign", off, {{"password", "P-one"}, {"user", "ann"}}, std::nullopt, {"password"}));
  // One expected text serves before and after both saves, because it carries the held input's name
  // and not its value.
  const std::string shown = R"({"config":{"cron":"0 9 * * *","timezone":"UTC","enabled":false},"inputs":{"user":"ann"},)"
                            R"("sensitive_inputs":["password"],"eligible":true,"ineligible_reason":null})";
  EXPECT_EQ(invoke("wf_schedule_get", {{"id", "sign"}}), shown);

  struct Save {
    const char* name;
    Json inputs;
    Json preserve;
    Json kept;
  };
  // Order counts: the first case must still find "P-one" stored, which the second then replaces.
  // The second preserves nothing, yet its new password must be sealed too, since the input stays
  // held.
  const Save saves[] = {
      {"kept as stored", {{"user", "ann"}}, {"password"}, {{"user", "ann"}, {"password", "P-one"}}},
      {"typed anew", {{"password", "P-two"}, {"user", "ann"}}, Json::array(), {{"password", "P-two"}, {"user", "ann"}}},
  };
  for (const Save& s : saves) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(invoke("wf_schedule_set", {{"id", "sign"}, {"config", config}, {"inputs", s.inputs}, {"preserveSensitive", s.preserve}}),
              "null");
    EXPECT_EQ(scheduler->get_decoded_inputs("sign", store->get("sign")->inputs).value(), s.kept);
    EXPECT_EQ(invoke("wf_schedule_get", {{"id", "sign"}}), shown);
    const std::string file = testing::read_file(schedules_file());
    EXPECT_EQ(file.find("P-"), std::string::npos) << file;
  }
  // "password" could be preserved above because the schedule holds it; "user" is neither marked
  // nor held, so it is refused.
  EXPECT_EQ(invoke("wf_schedule_set", {{"id", "sign"}, {"config", config}, {"inputs", Json::object()},
                                       {"preserveSensitive", {"user"}}}),
            "error: preserve_sensitive 只能包含已声明的敏感输入");
}

TEST_F(ScheduleCommands, PreviewShowsTheNextThreeTimes) {
  // A Saturday, a quarter second past noon: cron times fall on whole seconds, while an interval
  // counts from this instant and keeps the .250.
  clock.set_wall(wall("2026-03-07T12:00:00.250Z"));
  // Days 0 and 7 both mean Sunday. Answers are in UTC whatever the zone: Monday 09:00 in Shanghai,
  // eight hours ahead, is 01:00. With an interval set, the cron text "x" is not refused. 30
  // February never comes, which gives an empty list rather than an error.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"cron", "0 9 * * 0"}, {"timezone", "UTC"}},
       R"(["2026-03-08T09:00:00+00:00","2026-03-15T09:00:00+00:00","2026-03-22T09:00:00+00:00"])"},
      {{{"cron", "0 9 * * 7"}, {"timezone", "UTC"}},
       R"(["2026-03-08T09:00:00+00:00","2026-03-15T09:00:00+00:00","2026-03-22T09:00:00+00:00"])"},
      {{{"cron", "0 9 * * 1"}, {"timezone", "Asia/Shanghai"}},
       R"(["2026-03-09T01:00:00+00:00","2026-03-16T01:00:00+00:00","2026-03-23T01:00:00+00:00"])"},
      {{{"cron", "x"}, {"timezone", "UTC"}, {"interval_minutes", 60}},
       R"(["2026-03-07T13:00:00.250+00:00","2026-03-07T14:00:00.250+00:00","2026-03-07T15:00:00.250+00:00"])"},
      // A zone the save would refuse is refused here already.
      {{{"cron", "x"}, {"timezone", "Nowhere"}, {"interval_minutes", 60}},
       "error: Agent error: Invalid IANA timezone: 'Nowhere'"},
      {{{"cron", "0 0 30 2 *"}, {"timezone", "UTC"}}, "[]"},
      {{{"cron", "* * * *"}, {"timezone", "UTC"}},
       "error: Agent error: Invalid cron expression '* * * *': expected exactly 5 fields"},
      {{{"cron", "* * * * *"}, {"interval_minutes", 1441}},
       "error: Agent error: Invalid interval_minutes '1441': expected 1..=1440"},
  };
  for (const auto& [config, expected] : cases)
    EXPECT_EQ(invoke("wf_schedule_preview", {{"config", config}}), expected) << config.dump();
}

// Reopened, an interval schedule shows the times it will fire at: saved again unchanged in interval, zone
// and switch it keeps its grid, so the preview of the workflow's schedule follows that grid; any other
// change starts a new grid at the save, and the preview then counts from now.
TEST_F(ScheduleCommands, PreviewOfAnIntervalScheduleFollowsTheGridASaveWouldKeep) {
  // The schedule's timer waits for its first fire time as the wall clock is set, never moving it there.
  clock.hold_sleepers();
  save(make_workflow("tick", {sleep_step("nap")}));
  save(make_workflow("other", {sleep_step("nap")}));
  clock.set_wall(wall("2026-03-07T12:00:00Z"));
  const Json hourly = {{"cron", "0 * * * *"}, {"timezone", "UTC"}, {"interval_minutes", 60}};
  // Saved at 12:00, the hourly schedule gets its grid from that moment: 13:00, 14:00, 15:00.
  ASSERT_EQ(invoke("wf_schedule_set", {{"id", "tick"}, {"config", hourly}, {"inputs", Json::object()},
                                       {"preserveSensitive", Json::array()}}),
            "null");
  // Off the grid, so the two ways of counting differ: the next grid point is 13:00, while an hour
  // from now is 13:25.
  clock.set_wall(wall("2026-03-07T12:25:00Z"));
  const std::string grid = R"(["2026-03-07T13:00:00+00:00","2026-03-07T14:00:00+00:00","2026-03-07T15:00:00+00:00"])";
  const std::string from_now = R"(["2026-03-07T13:25:00+00:00","2026-03-07T14:25:00+00:00","2026-03-07T15:25:00+00:00"])";
  const auto with = [&](const char* key, Json value) {
    Json c = hourly;
    c[key] = std::move(value);
    return c;
  };
  // A new cron text or an extra "label" keeps the grid, as neither is the interval, zone or
  // switch. Without an id, or for a workflow that has no schedule, there is no grid to follow. A
  // missing "enabled" counts as on, so false is a change. At 30 minutes the old grid would give
  // 12:30; counting from 12:25 gives 12:55.
  const std::vector<std::tuple<Json, std::optional<std::string>, std::string>> cases = {
      {hourly, "tick", grid},
      {with("label", "nightly"), "tick", grid},
      {with("cron", "*/5 * * * *"), "tick", grid},
      {hourly, std::nullopt, from_now},
      {hourly, "other", from_now},
      {with("timezone", "Asia/Tokyo"), "tick", from_now},
      {with("enabled", false), "tick", from_now},
      {with("interval_minutes", 30),
       "tick",
       R"(["2026-03-07T12:55:00+00:00","2026-03-07T13:25:00+00:00","2026-03-07T13:55:00+00:00"])"},
  };
  for (const auto& [config, id, expected] : cases) {
    Json args = {{"config", config}};
    if (id) args["id"] = *id;
    EXPECT_EQ(invoke("wf_schedule_preview", args), expected) << args.dump();
  }
}

TEST_F(ScheduleCommands, HistoryPagesFiltersAndDeletes) {
  // Writes straight to the history, without a firing, so the test fixes start times and outcomes
  // itself. finished_at stays unset and reads as null in the pinned answers.
  const auto add = [&](const char* run_id, const char* workflow, const char* started, RunStatus status) {
    ScheduleRunRecord r;
    r.run_id = run_id;
    r.workflow_id = workflow;
    r.workflow_title = workflow;
    r.started_at = instant(started);
    r.status = status;
    ASSERT_TRUE(scheduler->history().record(r));
  };
  const RunStatus ok{RunStatus::Kind::Success, {}};
  // Recorded as r1, r3, r2, r4 but listed as r4 to r1: the listing goes by start time, newest
  // first, not by order of arrival.
  add("r1", "alpha", "2026-03-01T08:00:00Z", ok);
  add("r3", "beta", "2026-03-03T08:00:00Z", RunStatus::error("boom"));
  add("r2", "alpha", "2026-03-02T08:00:00Z", ok);
  add("r4", "alpha", "2026-03-04T08:00:00Z", RunStatus::error("late"));

  // Packs an answer into "total/page/page_size: ids". The total counts the matching runs, not
  // those on the page, and the page size is the one applied, which may differ from the one asked
  // for.
  const auto ids = [&](const Json& filter) {
    auto out = commands.invoke("wf_schedule_history_list", {{"filter", filter}});
    if (!out) return "error: " + out.error();
    std::string text = (*out)["total"].dump() + "/" + (*out)["page"].dump() + "/" + (*out)["page_size"].dump() + ":";
    for (const auto& r : (*out)["runs"]) text += " " + r["run_id"].get<std::string>();
    return text;
  };
  // Filters as the window sends them, read from text.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "4/0/50: r4 r3 r2 r1"},
      {R"({"page_size": 0})", "4/0/1: r4"},
      {R"({"page": 2, "page_size": 1})", "4/2/1: r2"},
      {R"({"page_size": 500})", "4/0/200: r4 r3 r2 r1"},
      {R"({"page": 9, "page_size": 50})", "4/9/50:"},
      {R"({"page": 18446744073709551615, "page_size": 200})", "4/18446744073709551615/200:"},
      {R"({"status": "success"})", "2/0/50: r2 r1"},
      {R"({"status": "Success"})", "0/0/50:"},
      {R"({"status": "error", "workflow_id": "alpha"})", "1/0/50: r4"},
      {R"({"from": "2026-03-02T16:00:00+08:00", "to": "2026-03-03T08:00:00Z"})", "2/0/50: r3 r2"},
  };
  // Pages count from 0, so page 2 of size 1 skips r4 and r3 and shows r2. A size of 0 becomes 1
  // and 500 becomes 200. The largest page number times 200 does not fit in 64 bits and must still
  // give an empty page. Both time bounds are inclusive: 16:00 at +08:00 is 08:00 UTC, r2's own
  // start, and "to" is r3's. The status filter wants "success", although records spell it
  // "Success".
  for (const auto& [filter, expected] : cases) EXPECT_EQ(ids(Json::parse(filter)), expected) << filter;

  EXPECT_EQ(invoke("wf_schedule_history_get", {{"runId", "r3"}}).find(R"("run_id":"r3")"), 1u);
  // The page and a run exactly as the page receives them.
  const std::vector<velkor::testing::AnswerPin> pins = {
      {"wf_schedule_history_list", R"({"filter":{"page":1,"page_size":2}})", R"({"total":4,"page":1,"page_size":2,"runs":[{"run_id":"r2","workflow_id":"alpha","workflow_title":"alpha","started_at":"2026-03-02T08:00:00Z","finished_at":null,"status":"Success","error":null,"steps":[]},{"run_id":"r1","workflow_id":"alpha","workflow_title":"alpha","started_at":"2026-03-01T08:00:00Z","finished_at":null,"status":"Success","error":null,"steps":[]}]})"},
      {"wf_schedule_history_list", R"({"filter":{"workflow_id":"nobody"}})", R"({"total":0,"page":0,"page_size":50,"runs":[]})"},
      {"wf_schedule_history_get", R"({"runId":"r3"})", R"({"run_id":"r3","workflow_id":"beta","workflow_title":"beta","started_at":"2026-03-03T08:00:00Z","finished_at":null,"status":{"Error":"boom"},"error":null,"steps":[]})"},
  };
  // Fixes the two shapes of status: a bare word for success, an object holding the message for an
  // error.
  velkor::testing::expect_pinned_answers(commands, pins, dir.path().string());
  const auto file_time = [&] { return fs::last_write_time(dir / "data" / "schedule_runs.json"); };
  EXPECT_EQ(invoke("wf_schedule_history_delete", {{"filter", {{"workflow_id", "alpha"}}}}), "3");
  // The first delete rewrote the file; the second matches nothing and must not write, which the
  // unchanged modification time shows.
  const auto written = file_time();
  EXPECT_EQ(invoke("wf_schedule_history_delete", {{"filter", {{"workflow_id", "alpha"}}}}), "0");
  EXPECT_EQ(file_time(), written);
  EXPECT_EQ(invoke("wf_schedule_history_get", {{"runId", "r1"}}), "error: Schedule run not found: r1");
  EXPECT_EQ(invoke("wf_schedule_history_delete", Json::object()), "1");
  EXPECT_EQ(ids(nullptr), "0/0/50:");
  EXPECT_EQ(testing::read_file(dir / "data" / "schedule_runs.json").find("r3"), std::string::npos);
}

// A history file that does not parse stays where it is while the page lists it, however often; the next
// scheduled run, which rewrites the file, keeps it aside first.
TEST_F(ScheduleCommands, ListingABrokenHistoryLeavesTheFileForTheNextRunToKeepAside) {
  save(make_workflow("job", {sleep_step("nap")}));
  // Cut off before its brackets close. r1 can be read in it by eye, but nothing is salvaged from a
  // file that does not parse, so the run counts as not found.
  const std::string broken = R"({"runs": [{"run_id": "r1", "workflow_id": "job")";
  const fs::path file = dir.write("data/schedule_runs.json", broken);
  const fs::path aside = dir / "data" / "schedule_runs.json.unreadable";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(invoke("wf_schedule_history_list", {{"filter", nullptr}}), R"({"total":0,"page":0,"page_size":50,"runs":[]})");
    EXPECT_EQ(invoke("wf_schedule_history_get", {{"runId", "r1"}}), "error: Schedule run not found: r1");
    EXPECT_EQ(testing::read_file(file), broken);
    EXPECT_FALSE(fs::exists(aside));
  }
  // Allowed before the firing, because fire makes the run on this thread: otherwise it would sit
  // in the run entry until the wait there times out.
  runs.allow(1);
  service->fire("job", Json::object());
  // The copy holds the broken text unchanged, and the new history starts with this run alone.
  EXPECT_EQ(testing::read_file(aside), broken);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].workflow_id, "job");
}

}  // namespace
}  // namespace velkor::wfengine::test
