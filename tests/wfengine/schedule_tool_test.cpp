/*
 * Drives the schedule tool's list, add and remove actions against the service from ScheduleFixture
 * and compares whole answers as JSON text. An add has to pass the argument and workflow checks
 * before a ScheduleConfirmer is asked, and it reaches the store and the schedules file only after
 * a yes. The tests come in by handle_schedule_tool directly, through a ToolRegistry that holds the
 * registered handler, and through the dialog's commands in a CommandRegistry. FakeConfirmer plays
 * the user where only the answer matters; later tests use PromptScheduleConfirmer, with Window
 * answering through the shared signals. Waiting is measured on the fixture's fake clock.
 */
#include "wfengine/schedule_tool.hpp"

#include <gtest/gtest.h>

#include "schedule_fixture.hpp"
#include "../agent/recording_emitter.hpp"
#include "agent/events.hpp"
#include "agent/pending_approvals.hpp"
#include "core/command_registry.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "wfengine/schedule_commands.hpp"
#include "wfengine/schedule_tool_prompt.hpp"
#include "workflow/cron.hpp"

namespace velkor::wfengine::test {
namespace {

// Gives the same answer to every proposal and keeps a copy of each, so a test can check what the
// user was shown and also that the user was not asked at all.
class FakeConfirmer final : public ScheduleConfirmer {
 public:
  explicit FakeConfirmer(bool answer) : answer_(answer) {}
  bool confirm(const ScheduleProposal& proposal, const ScheduleCall&) override {
    asked.push_back(proposal);
    return answer_;
  }
  std::vector<ScheduleProposal> asked;

 private:
  bool answer_;
};

// Folds both kinds of outcome into one string for the tables. A missing argument comes back as an
// error value and a rejected schedule as a failed ToolResult; the prefix keeps a test from taking
// one for the other.
std::string text_of(const ScheduleToolAnswer& answer) {
  if (!answer) return "error value: " + answer.error();
  return answer->to_compact_json();
}
std::string ok(const std::string& text) { return ToolResult{true, text, std::nullopt, 0}.to_compact_json(); }
std::string failed(const std::string& text) { return ToolResult::failure(text).to_compact_json(); }

class ScheduleTool : public ScheduleFixture {
 protected:
  void SetUp() override {
    start(/*free_runs=*/0);
    // The three workflows differ in whether they can run unattended: `report` can, and has a
    // sensitive input; `asks` has a step that waits for the user; `calls-asks` reaches that step
    // only through a call inside a sequence.
    save(make_workflow("report", {sleep_step("nap")}, {InputSpec{.name = "token", .sensitive = true}}));
    save(make_workflow("asks", {tool_step("问", "request_user_input")}));
    save(make_workflow("calls-asks", {seq_step("wrap", {call_step("c", "asks")})}));
  }
  // The confirmer may be null: list and remove work without one, while an add is then refused with
  // kScheduleConfirmUnavailable.
  ScheduleToolAnswer call(const Json& arguments, ScheduleConfirmer* confirmer) {
    return handle_schedule_tool(*service, confirmer, arguments, ScheduleCall{});
  }
};

// The confirmer would agree to anything, so an empty `asked` proves that these requests end before
// the prompt, and the missing schedules file proves that none of them wrote on the way.
TEST_F(ScheduleTool, RequestsThatCannotBeStoredChangeNothingAndNeverReachTheUser) {
  FakeConfirmer yes(true);
  // Leaves the object open after the workflow_id key; each raw string appended below supplies the
  // value, the other fields and the closing brace.
  const std::string add = R"({"action": "add", "workflow_id": )";
  // A missing, null or non-string action counts as list, but an unknown string is an error, and so
  // are the empty string and `ADD` in capitals. A workflow_id of 7 is treated like a missing one.
  // For `calls-asks` the message names the step of the called workflow, so the check has to follow
  // calls.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), ok("暂无定时调度任务。")},
      {nullptr, ok("暂无定时调度任务。")},
      {Json{{"action", 3}}, ok("暂无定时调度任务。")},
      {Json{{"action", "ADD"}}, failed("未知操作: ADD。可用: list/add/remove")},
      {Json{{"action", ""}}, failed("未知操作: 。可用: list/add/remove")},
      {Json{{"action", "add"}}, "error value: 缺少 workflow_id 参数"},
      {Json{{"action", "add"}, {"workflow_id", "report"}}, "error value: 缺少 cron 参数"},
      {Json{{"action", "remove"}, {"workflow_id", 7}}, "error value: 缺少 workflow_id 参数"},
      {Json::parse(add + R"("report", "cron": "0 9 * * *", "inputs": null})"), failed("inputs 必须是对象")},
      {Json::parse(add + R"("nope", "cron": "0 9 * * *"})"), failed("Agent error: Workflow not found: nope")},
      {Json::parse(add + R"("calls-asks", "cron": "0 9 * * *"})"),
       failed("Agent error: 无法定时执行：步骤「问」调用 request_user_input，会停下来等用户。定时运行必须能在无人介入下跑完——请去掉该环节，或改用手动运行。")},
      {Json::parse(add + R"("report", "cron": "0 9 * *"})"),
       failed("Agent error: Invalid cron expression '0 9 * *': expected exactly 5 fields")},
      {Json::parse(add + R"("report", "cron": "0 9 * * *", "timezone": "Mars/Olympus"})"),
       failed("Agent error: Invalid IANA timezone: 'Mars/Olympus'")},
      {Json::parse(add + R"("report", "cron": "0 9 * * *", "inputs": {"other": 1}})"),
       failed("Agent error: 输入 'other' 未在目标工作流中声明")},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(text_of(call(arguments, &yes)), expected) << arguments.dump();
  EXPECT_TRUE(yes.asked.empty());
  EXPECT_FALSE(fs::exists(schedules_file()));
}

TEST_F(ScheduleTool, AnAddIsStoredOnlyOnceTheUserAgrees) {
  // The cron text means 08:30 from Monday to Friday, read in Tokyo time. The token value is a
  // marker that is searched for in the stored file further down.
  const Json request = {{"action", "add"}, {"workflow_id", "report"}, {"cron", "30 8 * * 1-5"},
                        {"timezone", "Asia/Tokyo"}, {"inputs", {{"token", "tok-secret"}}}};

  FakeConfirmer no(false);
  // A no is a failed result that says nothing was changed, not an error value; the file and the
  // stored workflow are checked below to hold that promise.
  EXPECT_EQ(text_of(call(request, &no)), failed("用户没有同意为工作流 `report` 添加定时调度，未做任何更改。"));
  ASSERT_EQ(no.asked.size(), 1u);
  EXPECT_EQ(no.asked[0].workflow_name, "Workflow report");
  EXPECT_EQ(no.asked[0].config.cron, "30 8 * * 1-5");
  EXPECT_EQ(no.asked[0].input_names, std::vector<std::string>{"token"});
  EXPECT_EQ(no.asked[0].next_fires.size(), 3u);
  EXPECT_FALSE(fs::exists(schedules_file()));
  EXPECT_FALSE(store->get("report")->schedule);

  // With nobody to ask, an add must fail; silence is never taken for agreement.
  EXPECT_EQ(text_of(call(request, nullptr)), failed(std::string(kScheduleConfirmUnavailable)));
  EXPECT_FALSE(fs::exists(schedules_file()));

  FakeConfirmer yes(true);
  EXPECT_EQ(text_of(call(request, &yes)), ok("已为工作流 `report` 添加定时调度: cron=30 8 * * 1-5 (tz=Asia/Tokyo)，现已生效。"));
  EXPECT_EQ(store->get("report")->schedule->cron, "30 8 * * 1-5");
  // `report` declares `token` as sensitive, so its value must not stand readable in the schedules
  // file even though the schedule was stored with it.
  EXPECT_EQ(testing::read_file(schedules_file()).find("tok-secret"), std::string::npos);
  EXPECT_EQ(text_of(call({{"action", "list"}}, nullptr)),
            ok("定时调度 (1 个):\n- `report` — cron: 30 8 * * 1-5 (tz: Asia/Tokyo, 启用)"));

  // Again without a zone: it replaces the schedule and reads in the machine's zone.
  const std::string local = local_timezone().name();
  EXPECT_EQ(text_of(call({{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 7 * * *"}}, &yes)),
            ok("已为工作流 `report` 添加定时调度: cron=0 7 * * * (tz=" + local + ")，现已生效。"));
  // A disabled schedule must be listed too. It is stored through the service itself, which needs
  // no confirmer. `quiet` was stored after `report` and yet is listed first, so the list does not
  // follow the order of storing.
  ScheduleConfig off = cron_config("0 1 * * *", "UTC");
  off.enabled = false;
  save(make_workflow("quiet", {sleep_step("nap")}));
  ASSERT_TRUE(service->set_schedule("quiet", off, Json::object()));
  EXPECT_EQ(text_of(call({{"action", "list"}}, nullptr)),
            ok("定时调度 (2 个):\n- `quiet` — cron: 0 1 * * * (tz: UTC, 禁用)\n- `report` — cron: 0 7 * * * (tz: " + local + ", 启用)"));

  // Removing needs no consent. An unknown workflow such as `ghost` gives the same success as a
  // known one, so a remove can be repeated without an error.
  EXPECT_EQ(text_of(call({{"action", "remove"}, {"workflow_id", "report"}}, nullptr)), ok("已移除工作流 `report` 的定时调度。"));
  EXPECT_EQ(text_of(call({{"action", "remove"}, {"workflow_id", "ghost"}}, nullptr)), ok("已移除工作流 `ghost` 的定时调度。"));
  // The answer text alone would not show it: the removal has to reach the scheduler, or the
  // workflow would go on running at its times.
  EXPECT_FALSE(scheduler->get_schedule("report"));
}

TEST_F(ScheduleTool, TheRegistryReachesTheServiceOnlyWhileItLives) {
  tools::ToolRegistry registry;
  // register_schedule_cron puts the tool's declaration in the registry; register_schedule_tool
  // then ties it to the service and the confirmer. The tests that execute the tool call both, in
  // this order.
  tools::register_schedule_cron(registry);
  register_schedule_tool(registry, service, std::make_shared<FakeConfirmer>(true));
  // The calls below go through a clone, so the handler has to survive a copy of the registry.
  const tools::ToolRegistry copy = registry.clone();

  auto listed = copy.execute("schedule_cron", Json{{"action", "list"}}, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->to_compact_json(), ok("暂无定时调度任务。"));
  auto added = copy.execute("schedule_cron", Json{{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 9 * * 0"}}, {});
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->success) << added->to_compact_json();

  // After the stop the tool is still registered and still answers. It returns a failed result with
  // kScheduleEngineClosed; the call does not turn into an error value.
  stop();
  auto closed = copy.execute("schedule_cron", Json{{"action", "list"}}, {});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->to_compact_json(), failed(std::string(kScheduleEngineClosed)));
}

// An empty zone names no zone: the model's call and the schedule dialog (which sends the zone field as it
// stands, cleared too) are refused as for any unknown zone, instead of a schedule listed with "tz=" that
// runs in whatever zone the machine has.
TEST_F(ScheduleTool, AnEmptyZoneIsRefusedByTheToolAndByTheDialog) {
  tools::ToolRegistry registry;
  tools::register_schedule_cron(registry);
  register_schedule_tool(registry, service, std::make_shared<FakeConfirmer>(true));
  // A CommandRegistry, not the Window class further down: it lets the test invoke the dialog's
  // commands on the same service the tool uses.
  CommandRegistry window;
  register_schedule_commands(window, *service);
  // Both ways in give the same text, but the tool wraps it in a failed result while the commands
  // return it as their error.
  const std::string refusal = "Agent error: Invalid IANA timezone: ''";

  auto added = registry.execute(
      "schedule_cron", Json{{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 9 * * *"}, {"timezone", ""}}, {});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->to_compact_json(), failed(refusal));

  // The second config also carries interval_minutes, which must not let the empty zone slip
  // through.
  for (const Json& config : {Json{{"cron", "0 9 * * *"}, {"timezone", ""}},
                             Json{{"cron", "*/5 * * * *"}, {"timezone", ""}, {"interval_minutes", 90}}}) {
    SCOPED_TRACE(config.dump());
    auto preview = window.invoke("wf_schedule_preview", {{"config", config}});
    EXPECT_EQ(preview ? preview->dump() : preview.error(), refusal);
    auto set = window.invoke("wf_schedule_set", {{"id", "report"}, {"config", config}, {"inputs", Json::object()},
                                                 {"preserveSensitive", Json::array()}});
    EXPECT_EQ(set ? set->dump() : set.error(), refusal);
  }

  // One refused tool call and two refused commands for each config must leave no trace in the
  // list, the file or the stored workflow.
  auto listed = registry.execute("schedule_cron", Json{{"action", "list"}}, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->to_compact_json(), ok("暂无定时调度任务。"));
  EXPECT_FALSE(fs::exists(schedules_file()));
  EXPECT_FALSE(store->get("report")->schedule);
}

// An add waits for the user's answer on the call's own thread; the registry must not give the call up
// (telling the model it timed out) while the prompt still stands and a yes would still store the schedule.
TEST_F(ScheduleTool, TheRegistryWaitsAsLongAsTheUserMayTakeToAnswer) {
  tools::ToolRegistry registry;
  tools::register_schedule_cron(registry);
  // Strictly greater, so that a prompt which stands for its full kAnswerLife has ended before the
  // registry gives the call up.
  EXPECT_GT(registry.declared("schedule_cron").timeout, agent::kAnswerLife);
}

// The window as the prompt meets it: it answers a security prompt at once, or never.
class Window final : public agent::EventEmitter {
 public:
  // An `answer` of nullopt plays a user who never responds.
  Window(SharedSignals signals, const Clock& clock, std::optional<bool> answer)
      : signals_(std::move(signals)), clock_(clock), answer_(answer) {}
  // The answer is set before emit returns, on the emitting thread, so the confirmer must accept
  // one that is there before it starts to wait. Recording comes first, so the prompt is in `seen`
  // whatever the answer does.
  void emit(const agent::VelkorEvent& event) override {
    recorded_.emit(event);
    const auto* check = std::get_if<agent::events::SecurityCheck>(&event);
    if (check != nullptr && answer_) agent::set_security_result(signals_, check->action_id, *answer_, clock_);
  }
  std::vector<agent::VelkorEvent> seen() const { return recorded_.events(); }

 private:
  velkor::testing::RecordingEmitter recorded_;
  // A copy, but one that shares its state with the test's object; otherwise the answer set here
  // would not reach the confirmer.
  SharedSignals signals_;
  const Clock& clock_;
  std::optional<bool> answer_;
};

TEST_F(ScheduleTool, TheProgramAsksThroughTheSecurityPrompt) {
  // One set of signals serves the three windows in turn, so each finished prompt must be gone from
  // it, which find_security_prompt checks.
  SharedSignals signals;
  const Json request = {{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 9 * * 0"}, {"timezone", "UTC"},
                        {"inputs", {{"token", "tok-secret"}}}};
  const std::string refused = failed("用户没有同意为工作流 `report` 添加定时调度，未做任何更改。");

  // A no and silence end in the same refusal, but silence emits two events, the prompt and its
  // withdrawal, where a no emits one.
  for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    Window window(signals, clock, answer);
    PromptScheduleConfirmer confirmer(signals, window, clock, CancelFlag());
    EXPECT_EQ(text_of(call(request, &confirmer)), refused);
    // seen() returns a copy. Keeping it in a local keeps `check`, a reference into it, valid for
    // the rest of the loop body.
    const auto seen = window.seen();
    ASSERT_FALSE(seen.empty());
    const auto& check = std::get<agent::events::SecurityCheck>(seen.front());
    EXPECT_EQ(check.tool, "schedule_cron");
    // The user must see the cron text and the workflow's name, but not the value of a sensitive
    // input.
    EXPECT_NE(check.params.find("0 9 * * 0"), std::string::npos) << check.params;
    EXPECT_EQ(check.params.find("tok-secret"), std::string::npos) << check.params;
    EXPECT_NE(check.reason.find("Workflow report"), std::string::npos) << check.reason;
    // An unanswered prompt is withdrawn.
    EXPECT_EQ(window.seen().size(), answer ? 1u : 2u);
    EXPECT_FALSE(agent::find_security_prompt(signals, check.action_id));
  }
  EXPECT_FALSE(fs::exists(schedules_file()));

  Window window(signals, clock, true);
  PromptScheduleConfirmer confirmer(signals, window, clock, CancelFlag());
  EXPECT_TRUE(call(request, &confirmer).value().success);
  EXPECT_TRUE(scheduler->get_schedule("report"));
}

// The prompt lasts no longer than the call it was asked in: a call already stopped, or one whose deadline
// comes before the prompts' usual bound, withdraws it then, and a yes given after that is not taken.
TEST_F(ScheduleTool, ThePromptEndsWithTheCallItWasAskedIn) {
  const Json request = {{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 9 * * 0"}, {"timezone", "UTC"}};
  StopSource stopped;
  // The stop is requested before the call begins. The prompt is still emitted, then withdrawn
  // without any wait.
  stopped.request_stop();
  struct Case {
    const char* name;
    std::stop_token stop;
    std::optional<std::chrono::seconds> deadline_in;  // from the call's start; none: no deadline
    std::chrono::nanoseconds waited;                  // on the fake clock
  };
  // The wait is the shorter of the deadline and kAnswerLife, and not below zero: a deadline in 40
  // s waits 40 s, one that passed a second ago waits 0, and one at twice kAnswerLife waits just
  // kAnswerLife.
  const std::vector<Case> cases = {
      {"stopped", stopped.token(), std::nullopt, {}},
      {"deadline first", {}, std::chrono::seconds(40), std::chrono::seconds(40)},
      {"deadline past", {}, std::chrono::seconds(-1), {}},
      {"deadline after the bound", {}, agent::kAnswerLife * 2, agent::kAnswerLife},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSignals signals;
    Window window(signals, clock, std::nullopt);
    PromptScheduleConfirmer confirmer(signals, window, clock, CancelFlag());
    ScheduleCall call{.stop = c.stop, .deadline = std::nullopt};
    // The deadline is a point in time, so it is taken afresh for each case: earlier cases have
    // already moved the fake clock on.
    if (c.deadline_in) call.deadline = clock.now() + *c.deadline_in;
    // The clock adds up its sleeps over the whole test, so only the difference belongs to this
    // case.
    const auto slept = clock.total_slept();
    EXPECT_EQ(text_of(handle_schedule_tool(*service, &confirmer, request, call)),
              failed("用户没有同意为工作流 `report` 添加定时调度，未做任何更改。"));
    EXPECT_EQ(clock.total_slept() - slept, c.waited);
    const auto seen = window.seen();
    ASSERT_EQ(seen.size(), 2u);
    const auto& check = std::get<agent::events::SecurityCheck>(seen.front());
    // The withdrawal must carry the id of the prompt, or the window could not tell which one to
    // close.
    EXPECT_EQ(std::get<agent::events::PromptTimeout>(seen.back()).action_id, check.action_id);
    EXPECT_EQ(agent::answer_security_prompt(signals, check.action_id, true, false, clock).receipt,
              agent::AnswerReceipt::NotWaiting);
  }
  EXPECT_FALSE(fs::exists(schedules_file()));
}

// The user agrees to a time they can check against the cron text: the next runs are told as the schedule's
// own zone reads them (the window and the phone show the same prompt), not in UTC.
TEST_F(ScheduleTool, ThePromptTellsTheNextRunsInTheSchedulesOwnZone) {
  struct Case {
    const char* zone;
    const char* first;  // the first of the next runs, on a Saturday noon UTC
    const char* second;
  };
  // The cron text means Sunday at 09:00. In Tokyo that is 00:00 UTC, so a UTC reading would show
  // an hour the user never typed. In New York the clocks change at 02:00, so by 09:00 the offset
  // is already -04:00. Kolkata checks an offset that is not a whole hour.
  const std::vector<Case> cases = {
      {"Asia/Tokyo", "2026-03-08T09:00:00+09:00", "2026-03-15T09:00:00+09:00"},
      {"America/New_York", "2026-03-08T09:00:00-04:00", "2026-03-15T09:00:00-04:00"},  // daylight time begins that day
      {"Asia/Kolkata", "2026-03-08T09:00:00+05:30", "2026-03-15T09:00:00+05:30"},
      {"UTC", "2026-03-08T09:00:00+00:00", "2026-03-15T09:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    SharedSignals signals;
    // Only the prompt's text is tested, so the answer is no and no case leaves a schedule behind
    // for the next.
    Window window(signals, clock, false);
    PromptScheduleConfirmer confirmer(signals, window, clock, CancelFlag());
    (void)call({{"action", "add"}, {"workflow_id", "report"}, {"cron", "0 9 * * 0"}, {"timezone", c.zone}}, &confirmer);
    const auto seen = window.seen();
    ASSERT_FALSE(seen.empty());
    const auto& check = std::get<agent::events::SecurityCheck>(seen.front());
    // The search includes the closing full stop, so the time must end with its offset and nothing
    // may follow it in that sentence. The later runs are looked up in `next_runs`.
    EXPECT_NE(check.reason.find(std::string("下次运行：") + c.first + "。"), std::string::npos) << check.reason;
    const Json params = Json::parse(check.params);
    EXPECT_EQ(params["next_runs"].at(0), c.first) << check.params;
    EXPECT_EQ(params["next_runs"].at(1), c.second) << check.params;
  }
}

}  // namespace
}  // namespace velkor::wfengine::test
