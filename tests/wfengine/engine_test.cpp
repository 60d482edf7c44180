/*
 * Checks what surrounds a run: the single run slot and its refusals, pause and cancel, events,
 * exports, traces, recovery at start, and deletion. Most tests store workflows with `save`, pass a
 * request to execute_workflow, which blocks until the run ends, and then read the returned result,
 * the store or the files under the fixture's home. Tests that must act during a run start it on
 * another thread and hold its first step at the fixture's gate, waiting for its arrival before
 * they act and releasing it afterwards. Event tests subscribe before the run so that nothing is
 * missed.
 */
#include "wfengine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "engine_test_support.hpp"
#include "support/log_capture.hpp"
#include "utils/copy_presence.hpp"
#include "utils/fs.hpp"
#include "workflow/run_records.hpp"
#include "workflow/json_write.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;
using engine_testing::make_workflow;
using engine_testing::tool_step;

class EngineTest : public ::testing::Test, public EngineFixture {};

// A pause is remembered by id even when nothing runs under it. Resume and cancel both remove that
// entry, and resuming an id that was never paused must not create one.
TEST_F(EngineTest, RunControlOnAnIdWithoutARunKeepsOnlyThePauseEntry) {
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
  engine->resume_workflow("never-paused");
  EXPECT_FALSE(engine->is_paused("never-paused"));
  engine->pause_workflow("wf");
  EXPECT_TRUE(engine->is_paused("wf"));
  EXPECT_FALSE(engine->is_paused("other"));
  engine->cancel_workflow("wf");
  EXPECT_FALSE(engine->is_paused("wf"));
  engine->pause_workflow("wf");
  engine->resume_workflow("wf");
  EXPECT_FALSE(engine->is_paused("wf"));
}

TEST_F(EngineTest, OneRunAtATimeWhateverItsSource) {
  save(make_workflow("slow", {tool_step("s1", "gate")}));
  save(make_workflow("other", {tool_step("s1", "echo")}));
  auto first = std::async(std::launch::async, [&] { return engine->execute_workflow(request("slow")); });
  ASSERT_TRUE(gate.wait_arrived());

  auto info = engine->active_run_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->workflow_id, "slow");
  EXPECT_EQ(info->owner, "ui");
  EXPECT_EQ(info->run_id.size(), 36u);
  EXPECT_GT(info->started_at_ms, 0u);

  struct Case {
    RunSource source;
    std::string error;
  };
  // Who asks decides the wording: window, schedule and plugin get a general busy text, while
  // Leader and Custom are told the owner of the running run, here `ui`. The requests name `other`,
  // not `slow`, which shows that the slot is shared between workflows rather than kept per id.
  for (const Case& c : {Case{RunSource::Ui, "Agent error: 当前有任务执行中，暂不可用！"},
                        Case{RunSource::Schedule, "Agent error: 当前有任务执行中，暂不可用！"},
                        Case{RunSource::Plugin, "Agent error: 当前有任务执行中，暂不可用！"},
                        Case{RunSource::Leader, "Agent error: 工作流正在执行中，请等待完成后重试（当前：ui）"},
                        Case{RunSource::Custom, "Agent error: 工作流正在执行中，请等待完成后重试（当前：ui）"}}) {
    auto refused = engine->execute_workflow(request("other", c.source));
    ASSERT_FALSE(refused) << run_source_label(c.source);
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  // The refusals left the running run's slot alone.
  EXPECT_EQ(engine->active_run_info()->workflow_id, "slow");

  gate.release();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
  EXPECT_TRUE(engine->execute_workflow(request("other")));
}

TEST_F(EngineTest, BusyPredicateRefusesWindowScheduleAndPluginRunsButNotTheAgents) {
  save(make_workflow("wf", {tool_step("s1", "echo")}));
  bool busy = true;
  // The engine keeps the callback, not its value: flipping `busy` changes the next answer without
  // setting the provider again. The Leader run gets through while `busy` is still true.
  engine->set_busy_provider([&] { return busy; });
  for (RunSource s : {RunSource::Ui, RunSource::Schedule, RunSource::Plugin}) {
    auto refused = engine->execute_workflow(request("wf", s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Agent error: 当前有任务执行中，暂不可用！");
  }
  EXPECT_TRUE(engine->execute_workflow(request("wf", RunSource::Leader)));
  busy = false;
  EXPECT_TRUE(engine->execute_workflow(request("wf", RunSource::Ui)));
}

TEST_F(EngineTest, SuccessfulRunIsExportedAndAFailedOneIsNot) {
  save(make_workflow("good", {tool_step("s1", "echo")}, "日报 (final)/A-1"));
  save(make_workflow("bad", {tool_step("s1", "boom")}, "bad"));
  auto ok = engine->execute_workflow(request("good"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The folder comes from the workflow's id, the file name from its display name. In `日报
  // (final)/A-1` the space, both brackets and the slash each become an underscore, which gives the
  // two pairs.
  const fs::path dir = home.root() / "plugin" / "workflows" / "good";
  EXPECT_TRUE(fs::exists(dir / "日报__final__A-1.export.json"));
  EXPECT_TRUE(fs::exists(dir / "日报__final__A-1.export.md"));

  EXPECT_FALSE(engine->execute_workflow(request("bad")));
  EXPECT_FALSE(fs::exists(home.root() / "plugin" / "workflows" / "bad" / "bad.export.json"));

  // The folder is named by the id inside the file, which a hand-made or copied file may set to a path: the
  // export then writes nowhere, and nothing lands outside the workflows' folder.
  home.dir().write("plugin/workflows/copied/workflow.json",
                   workflow::to_pretty(make_workflow("../../escaped", {tool_step("s1", "echo")}, "copied")));
  // The run is asked for by its folder, `copied`, while the id inside the file is `../../escaped`.
  // It still succeeds, because a failed export doesn't change the run's result; the direct
  // export_workflow call is what reports the error.
  EXPECT_TRUE(engine->execute_workflow(request("copied")));
  // From `plugin/workflows`, two steps up lead to the home root, so a plain path join would have
  // put the export here.
  EXPECT_FALSE(fs::exists(home.root() / "escaped"));
  auto refused = engine->export_workflow("copied");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("../../escaped"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(fs::exists(home.root() / "escaped" / "copied.export.json"));
}

// A call step runs the workflow its `with.workflow_id` names, whatever its `call` key says; the exports a
// successful run leaves name the workflow that ran.
TEST_F(EngineTest, ExportsNameTheWorkflowACallStepRuns) {
  save(make_workflow("child", {tool_step("s1", "echo")}));
  auto redirected = engine_testing::call_step("redirected", "shown");
  // No workflow `shown` is saved, so the parent can succeed only if `with` wins over the call key.
  // Step `plain` is left as the helper builds it and covers the ordinary case.
  std::get<workflow::action::Call>(redirected.action).with = Json{{"workflow_id", "child"}};
  save(make_workflow("parent", {engine_testing::call_step("plain", "child"), redirected}));
  auto ok = engine->execute_workflow(request("parent"));
  ASSERT_TRUE(ok) << ok.error().to_string();

  const fs::path dir = home.root() / "plugin" / "workflows" / "parent";
  const std::string json_text = read_file_bytes(dir / "parent.export.json").value();
  const Json exported = Json::parse(json_text);
  EXPECT_EQ(exported["steps"][0]["tool"], "call:child");
  EXPECT_EQ(exported["steps"][1]["tool"], "call:child");
  EXPECT_EQ(exported["steps"][1]["params"], (Json{{"workflow_id", "child"}}));
  const std::string md = read_file_bytes(dir / "parent.export.md").value();
  EXPECT_NE(md.find("### plain. plain (call: child)\n"), std::string::npos) << md;
  EXPECT_NE(md.find("### redirected. redirected (call: child)\n"), std::string::npos) << md;
  for (const std::string& text : {json_text, md}) EXPECT_EQ(text.find("shown"), std::string::npos) << text;
}

// A run whose evidence folder cannot be made (a file stands where it would go) runs untraced, says so in
// the log, and ends as it would have.
TEST_F(EngineTest, ARunWithoutRoomForItsTraceStillRunsAndSaysWhy) {
  save(make_workflow("wf", {tool_step("s1", "echo")}));
  home.dir().write("plugin/workflows/.editor-runs", "not a folder");
  velkor::testing::LogCapture logs;
  auto ok = engine->execute_workflow(request("wf"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, "工作流完成，共 1 步");
  EXPECT_EQ(engine->store().get("wf")->run_history.front().status.kind, workflow::RunStatus::Kind::Success);
  bool logged = false;
  for (const auto& [level, message] : logs.events()) {
    logged |= level == "WARN" && message.starts_with("Workflow evidence storage unavailable: ");
  }
  EXPECT_TRUE(logged);
}

// A dry run and a run whose inputs are refused never start: the trace list shows no run of them.
TEST_F(EngineTest, RunsThatNeverStartLeaveNoTrace) {
  auto dry = make_workflow("dry", {tool_step("s1", "echo")});
  dry.dry_run = true;
  save(dry);
  auto needs = make_workflow("needs", {tool_step("s1", "echo")});
  needs.inputs.push_back(workflow::InputSpec{.name = "city", .required = true});
  save(needs);
  save(make_workflow("plain", {tool_step("s1", "echo")}));

  auto checked = engine->execute_workflow(request("dry"));
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(*checked, "工作流 'dry' 编译校验通过 (dry-run)");
  auto refused = engine->execute_workflow(request("needs"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Agent error: 缺少必填输入：city");
  // The control case: it proves that a started run does leave a folder under `.editor-runs`,
  // without which the two missing folders would show nothing.
  ASSERT_TRUE(engine->execute_workflow(request("plain")));

  const fs::path runs = workflows_root() / ".editor-runs";
  EXPECT_FALSE(fs::exists(runs / "dry"));
  EXPECT_FALSE(fs::exists(runs / "needs"));
  EXPECT_TRUE(fs::exists(runs / "plain" / "normal"));
}

TEST(ExportFileBase, KeepsLettersDigitsAndHyphensOfAnyScript) {
  struct Case {
    std::string name, base;
  };
  // Each replaced character gives one underscore and neighbours are not merged, so a space
  // followed by a bracket gives two. In `a.b_c` the dot changes and the underscore stays. Letters
  // are judged as whole characters, not bytes, so `Ü` and `日` survive. An empty name gives an
  // empty base.
  for (const Case& c : {Case{"日报 (final)/A-1", "日报__final__A-1"}, Case{"a.b_c", "a_b_c"}, Case{"", ""},
                        Case{"Ünïcode 42", "Ünïcode_42"}}) {
    EXPECT_EQ(export_file_base(c.name), c.base) << c.name;
  }
}

TEST_F(EngineTest, ExportOfAnUnknownWorkflowFailsAndCreatesNothing) {
  auto r = engine->export_workflow("ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Agent error: Workflow not found: ghost");
  EXPECT_FALSE(fs::exists(home.root() / "plugin" / "workflows" / "ghost"));
}

// Builds a workflow that can be stored but fails validation when run, since its call step names an
// id that is not saved.
workflow::Workflow calls_missing(std::string id) {
  return make_workflow(std::move(id), {engine_testing::call_step("call", "not-stored")});
}

// The Leader request that was not announced learns of the failure from the returned error alone.
// With `announced` set, a failed validation also sends one Error event carrying the returned text.
// Both runs share one subscription, so the drain between them must come up empty for the later
// count of one to mean anything.
TEST_F(EngineTest, ValidationFailureOfAnAnnouncedRunEndsWithAnErrorEvent) {
  save(calls_missing("broken"));
  auto sub = engine->events().subscribe();

  auto quiet = engine->execute_workflow(request("broken", RunSource::Leader));
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().to_string().starts_with("Agent error: Workflow validation failed: ")) << quiet.error().to_string();
  EXPECT_TRUE(engine_testing::drain(sub).empty());

  auto req = request("broken");
  req.announced = true;
  auto announced = engine->execute_workflow(std::move(req));
  ASSERT_FALSE(announced);
  auto events = engine_testing::drain(sub);
  ASSERT_EQ(events.size(), 1u);
  const auto* error = std::get_if<workflow::event::Error>(&events[0]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, announced.error().to_string());
  // A failed validation must leave the slot free too, or later runs would be refused.
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
}

// The step `boom` fails after the run has started, so RunCompleted already tells listeners that it
// ended, and an Error event would report it twice. In the validation failure above no RunCompleted
// is sent, and the Error event takes its place.
TEST_F(EngineTest, AnnouncedRunThatTheDriverReportsGetsNoSecondError) {
  save(make_workflow("bad", {tool_step("s1", "boom")}));
  auto sub = engine->events().subscribe();
  auto req = request("bad");
  req.announced = true;
  ASSERT_FALSE(engine->execute_workflow(std::move(req)));
  int errors = 0, completed = 0;
  for (const auto& e : engine_testing::drain(sub)) {
    errors += std::holds_alternative<workflow::event::Error>(e);
    completed += std::holds_alternative<workflow::event::RunCompleted>(e);
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(completed, 1);
}

// The check follows call steps: `caller` has no wait step of its own, yet gets the text naming
// `确认` from the workflow it calls. In `needs-person` an echo step comes before the wait, so a
// refusal made only on reaching the wait would show up as events; the empty drain rules that out.
TEST_F(EngineTest, ScheduledRunOfAWorkflowThatWaitsForAPersonIsRefusedBeforeItStarts) {
  save(make_workflow("needs-person", {tool_step("s1", "echo"), engine_testing::wait_step("确认", "请确认")}));
  save(make_workflow("caller", {engine_testing::call_step("call", "needs-person")}));
  auto sub = engine->events().subscribe();
  for (const std::string id : {"needs-person", "caller"}) {
    auto r = engine->execute_workflow(request(id, RunSource::Schedule));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().to_string(),
              "Agent error: 定时运行未执行：步骤「确认」是 wait 确认环节，会暂停等用户在 HUD 点继续。该环节需要人在场，请改用手动运行或去掉它。");
  }
  EXPECT_TRUE(engine_testing::drain(sub).empty());
}

TEST_F(EngineTest, CancelWakesAPausedRunWhichEndsCancelled) {
  save(make_workflow("wf", {tool_step("s1", "gate"), tool_step("s2", "echo")}));
  auto sub = engine->events().subscribe();
  auto run = std::async(std::launch::async, [&] { return engine->execute_workflow(request("wf")); });
  ASSERT_TRUE(gate.wait_arrived());
  // Set while s1 is still held, so the pause is already in place when s1 ends and the run stops
  // before s2. Releasing first could let the run finish before it is paused.
  engine->pause_workflow("wf");
  EXPECT_TRUE(engine->is_paused("wf"));
  gate.release();
  // Waiting for this event makes sure that the cancel meets a run that has reached its pause, not
  // one still working on s1.
  ASSERT_TRUE(engine_testing::wait_for_event<workflow::event::StepRunPaused>(sub));
  // A paused run still occupies the slot.
  EXPECT_EQ(engine->active_run_info()->workflow_id, "wf");
  engine->cancel_workflow("wf");
  auto result = run.get();
  ASSERT_FALSE(result);
  auto completed = engine_testing::wait_for_event<workflow::event::RunCompleted>(sub);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status.kind, workflow::RunStatus::Kind::Cancelled);
  // Cancel drops the pause entry along with the run. Entries are kept by id, so one left behind
  // would also apply to the next run of `wf`.
  EXPECT_FALSE(engine->is_paused("wf"));
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
}

// Taking the mark clears it, so one cancel cannot be read again as a later one.
TEST_F(EngineTest, UserCancelledMarkIsReadOnce) {
  EXPECT_FALSE(engine->take_user_cancelled());
  engine->mark_user_cancelled();
  EXPECT_TRUE(engine->take_user_cancelled());
  EXPECT_FALSE(engine->take_user_cancelled());
}

TEST_F(EngineTest, InitializeLoadsTheStoredWorkflowsAndLogsItsLine) {
  save(make_workflow("a", {tool_step("s1", "echo")}));
  // A second engine over the same folder: what it lists must come from the files on disk, not from
  // memory the fixture's engine holds.
  WorkflowEngine fresh(EngineOptions{.workflows_root = workflows_root()},
                       [](WorkflowEngine&) { return std::make_unique<engine_testing::FakeSteps>(); });
  velkor::testing::LogCapture logs;
  ASSERT_TRUE(fresh.initialize());
  ASSERT_EQ(fresh.list_workflows().size(), 1u);
  bool logged = false;
  for (const auto& [level, message] : logs.events()) {
    logged |= level == "INFO" && message.starts_with("WorkflowEngine initialized at startup (plugin root: ");
  }
  EXPECT_TRUE(logged);
}

// A run the program was making when it was killed stays "running" in its workflow's file. The next start
// with no other copy of the program present says it was interrupted (an error, so its completed steps can
// be resumed); with another copy present the run may be that copy's, still going, and is left alone.
TEST_F(EngineTest, AStartMarksRunsLeftRunningAsInterruptedUnlessAnotherCopyIsPresent) {
  auto wf = make_workflow("a", {tool_step("s1", "echo"), tool_step("s2", "echo")});
  const workflow::Timestamp started{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};
  // The state a killed program leaves: s1 done, s2 started without an end time, and both the run
  // and the workflow still marked running.
  workflow::RunRecord run;
  run.run_id = "r1";
  run.started_at = started;
  run.status = workflow::RunStatus{workflow::RunStatus::Kind::Running, ""};
  run.steps = {workflow::StepRunRecord{"s1", started, started, workflow::StepRunStatus{}, std::nullopt},
               workflow::StepRunRecord{"s2", started, std::nullopt, workflow::StepRunStatus{}, std::nullopt}};
  run.steps[0].status.kind = workflow::StepRunStatus::Kind::Success;
  wf.run_history = {run};
  wf.status = workflow::WorkflowStatus::Running;
  save(wf);
  // Each call plays a new start of the program on the same folder. The engine is returned because
  // the caller decides how long that copy stays alive.
  auto start = [&] {
    auto fresh = std::make_unique<WorkflowEngine>(EngineOptions{.workflows_root = workflows_root()},
                                                  [](WorkflowEngine&) { return std::make_unique<engine_testing::FakeSteps>(); });
    EXPECT_TRUE(fresh->initialize());
    return fresh;
  };

  {
    // Presence is announced at the workflows root's path with `.copies` added, and the engine's
    // start has to look in that same place for this part to hold. The braces matter: `other` and
    // `beside` are gone by the closing one, so the next start is alone.
    auto other = CopyPresence::announce(workflows_root().string() + ".copies");
    ASSERT_TRUE(other) << other.error().to_string();
    other->settle();
    auto beside = start();
    auto kept = beside->store().get("a");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->run_history.front().status.kind, workflow::RunStatus::Kind::Running) << "another copy may be running it";
  }

  auto alone = start();
  auto marked = alone->store().get("a");
  ASSERT_TRUE(marked);
  const auto& after = marked->run_history.front();
  // The mark reaches three levels: the run and its unfinished step get the error text and an end
  // time, and the workflow's own status turns to Error.
  EXPECT_EQ(after.status, workflow::RunStatus::error(std::string(workflow::kInterruptedRunText)));
  EXPECT_TRUE(after.finished_at.has_value());
  EXPECT_EQ(after.steps[0].status.kind, workflow::StepRunStatus::Kind::Success) << "a finished step stays as it was";
  EXPECT_EQ(after.steps[1].status, workflow::StepRunStatus::error(std::string(workflow::kInterruptedRunText)));
  EXPECT_TRUE(after.steps[1].finished_at.has_value());
  EXPECT_EQ(marked->status, workflow::WorkflowStatus::Error);
  // The next copy to start beside it finds nothing left to mark and changes nothing.
  auto second = start();
  // Whole records are compared, so marking the run a second time with a newer end time would show.
  EXPECT_EQ(second->store().get("a")->run_history.front(), after);
}

// Notes the ids it is told to remove, in order; the test keeps its own shared pointer to read them
// after the delete.
struct RecordingSchedules final : ScheduleRemoval {
  std::vector<std::string> removed;
  void remove_schedule(const std::string& id) override { removed.push_back(id); }
  std::vector<std::string> bound_schedules() const override { return {}; }
};
struct RecordingProfiles final : ChatAgentProfiles {
  std::vector<std::string> deleted;
  Status delete_profile(const std::string& id) override {
    deleted.push_back(id);
    return {};
  }
};

workflow::Step chat_agent_step(std::string id, std::string agent) {
  workflow::Step s;
  s.id = id;
  s.name = id;
  workflow::action::Chat chat;
  chat.message = "hi";
  chat.with.agent_id = std::move(agent);
  s.action = chat;
  return s;
}

TEST_F(EngineTest, DeleteRemovesTheScheduleAndOnlyTheTopLevelChatAgentsNoOtherWorkflowUses) {
  auto schedules = std::make_shared<RecordingSchedules>();
  auto profiles = std::make_shared<RecordingProfiles>();
  engine->set_schedule_removal(schedules);
  engine->set_chat_agent_profiles(profiles);
  // Of the three agents in `doomed`, `own-agent` goes. `shared-agent` stays because `keeper` uses
  // it too, and `nested-agent` stays because it sits inside a Seq, below the top level.
  workflow::Step nested;
  nested.id = "seq";
  nested.name = "seq";
  nested.action = workflow::action::Seq{{chat_agent_step("inner", "nested-agent")}};
  save(make_workflow("doomed", {chat_agent_step("c1", "own-agent"), chat_agent_step("c2", "shared-agent"), nested}));
  save(make_workflow("keeper", {chat_agent_step("c1", "shared-agent")}));

  ASSERT_TRUE(engine->delete_workflow("doomed"));
  EXPECT_FALSE(fs::exists(workflows_root() / "doomed"));
  EXPECT_EQ(engine->store().get("doomed"), std::nullopt);
  EXPECT_EQ(schedules->removed, std::vector<std::string>{"doomed"});
  std::sort(profiles->deleted.begin(), profiles->deleted.end());
  EXPECT_EQ(profiles->deleted, (std::vector<std::string>{"own-agent"}));
  ASSERT_EQ(engine->list_workflows().size(), 1u);

  ASSERT_TRUE(engine->delete_workflow("keeper"));
  // Reads the index from disk, since an emptied list in memory would not prove that the deletion
  // was written.
  EXPECT_EQ(velkor::testing::read_file(workflows_root() / "index.json").find("keeper"), std::string::npos);
  EXPECT_TRUE(engine->list_workflows().empty());
  // An id naming nothing is not an error.
  EXPECT_TRUE(engine->delete_workflow("never-stored"));
}

TEST_F(EngineTest, DeleteRefusesAnIdThatIsNotOnePathComponent) {
  // `../keep` joined to the workflows folder resolves to exactly this directory, so a delete that
  // joined blindly would remove it. The empty id and `.` would name the workflows folder itself,
  // and `..` its parent. The refusal goes by the id's form: one that is well formed but unknown
  // succeeds in the test above.
  const fs::path outside = home.root() / "plugin" / "keep";
  fs::create_directories(outside);
  for (const std::string id : {"", ".", "..", "../keep", "a/b"}) {
    auto r = engine->delete_workflow(id);
    EXPECT_FALSE(r) << id;
  }
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace velkor::wfengine
