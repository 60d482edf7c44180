/*
 * Drives the workflow executor from a run request to the stored run record with a fake step
 * runner, then tests the run control and the record helpers by themselves. A request carries the
 * store, the bus, the tool callback and the inputs; the executor prepares the run and hands its
 * root sequence to FakeSteps, which calls the tools, appends step records and publishes events.
 * The tests read the outcome from the returned text, the stored history and the drained events, so
 * they subscribe before starting a run. Where a run must be caught midway, it goes on a second
 * thread and a gate holds it at a known step. FakeSteps gathers its observations across runs, so a
 * test that compares the steps of a second run clears them first.
 */
#include "workflow/executor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/gate.hpp"
#include "support/held_pipe.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "utils/cancel.hpp"
#include "utils/fs.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/store.hpp"

#include "event_waits.hpp"

namespace velkor::workflow {
namespace executor_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limit for waits on other threads, so that a hang becomes a failure. The "block" tool also waits
// this long for its stop, so it has to stay well above the 2-second workflow time-out used below.
constexpr auto kBound = 30s;

// Joins several lambdas into one visitor for std::visit. A generic lambda among them is picked
// when none of the others names the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A small dispatcher: checks, skips completed paths, runs sequences, repeat loops and tool steps, and
// records every execution by its path.
class FakeSteps final : public StepRunner {
 public:
  // Guards the lists below: tests run the executor on other threads, and two runs can be inside
  // this one runner at the same time.
  std::mutex mutex;
  std::vector<std::string> tools_run;  // paths of the tool steps executed
  // The variables as the root sequence begins, replaced by each later run that gets that far.
  std::map<std::string, Json> vars_at_start;
  std::vector<RunStatus::Kind> stored_after_pause;  // the newest stored record's status as each pause ended

  // Runs one step and, through recursion, its children. The order of the checks matters: a
  // cancelled run ends before it can pause, and a pause also holds at a step that an earlier run
  // completed. Depth 0 is the root sequence, whose id is the workflow's id.
  Result<std::string> run_step(RunContext& run, const Step& step, const StepPath& path, std::uint32_t depth) override {
    if (auto c = run.check_cancel(); !c) return fail(c.error());
    // Read before check_pause, which returns only when the pause is over; afterwards nothing would
    // tell that there had been one.
    const bool pausing = run.pause_requested();
    auto p = run.check_pause(step, depth);
    if (pausing) {
      // Reads the store right after the pause ended and before a failure is passed on, so a pause
      // ended by a cancel is noted too, at a moment when the run's end is not yet written.
      auto wf = run.store().get(run.workflow_id());
      std::lock_guard lock(mutex);
      if (wf && !wf->run_history.empty()) stored_after_pause.push_back(wf->run_history.front().status.kind);
    }
    if (!p) return fail(p.error());
    // A step completed by the run being resumed gives an empty result, with no event, record or
    // tool call. The test is on the whole path, so "l#0/b" can be done while "l#1/b" still runs.
    if (run.is_completed(path)) return std::string();
    if (depth == 0) {
      std::lock_guard lock(mutex);
      vars_at_start = run.variables();
    }
    run.publish(event::StepRunStarted{step.id, step.name, depth, std::string(action_kind_name(step.action))});
    StepRunRecord rec{path.text(), run.now(), std::nullopt, StepRunStatus{}, std::nullopt};
    Result<std::string> out = std::string();
    std::visit(Overloaded{
                   [&](const action::Seq& a) {
                     for (const auto& c : a.steps) {
                       // The first failing child ends the sequence with its result, and the later
                       // children are not started.
                       if (auto r = run_step(run, c, path.child(c.id), depth + 1); !r) {
                         out = r;
                         return;
                       }
                     }
                   },
                   [&](const action::Loop& a) {
                     // A loop without a repeat count runs its body once. The iteration number goes
                     // into the path, giving "l#0/b" and "l#1/b" for a body step "b" that runs
                     // twice.
                     for (std::uint32_t i = 0; i < a.def.repeat.value_or(1); ++i) {
                       for (const auto& c : a.def.body) {
                         if (auto r = run_step(run, c, path.iteration(i).child(c.id), depth + 1); !r) {
                           out = r;
                           return;
                         }
                       }
                     }
                   },
                   [&](const action::Tool& a) {
                     {
                       // The lock covers just this entry, not the tool call below. A tool can
                       // stand at a gate, and a lock held meanwhile would keep a second run from
                       // ever reaching its own.
                       std::lock_guard lock(mutex);
                       tools_run.push_back(path.text());
                     }
                     auto r = run.tools()(a.tool, a.with, run.stop_token());
                     // The tool's plain error text becomes an agent error, which gives the "Agent
                     // error: " prefix the tests expect.
                     out = r ? Result<std::string>(*r) : fail(VelkorError::agent(r.error()));
                   },
                   [&](const auto&) {},
               },
               step.action);
    rec.finished_at = run.now();
    if (out) {
      rec.status = StepRunStatus{StepRunStatus::Kind::Success, {}};
      // Output and error text are masked before they go into the record, because the record is
      // stored and the event below repeats its status.
      rec.output_summary = output_summary(run.redact(*out));
    } else {
      rec.status = StepRunStatus::error(run.redact(out.error().to_string()));
    }
    // A step is appended when it ends, so a sequence's record follows those of its children:
    // "fetch", "send", then the root "daily".
    run.append_step_record(rec);
    run.publish(event::StepRunCompleted{step.id, step.name, rec.status, depth});
    return out;
  }
};

// The id serves as the step's name too, while the second argument names the tool to call.
Step tool(std::string id, std::string name, Json with = Json::object()) {
  Step s;
  s.id = id;
  s.name = id;
  s.action = action::Tool{std::move(name), std::move(with)};
  return s;
}

using test_events::drain;
using test_events::wait_for_event;

using velkor::testing::Gate;

// Gives each test its own temporary store, bus and executor. Members are built in this order and
// refer to earlier ones: the store needs the folder and the clock, the executor needs the step
// runner.
class ExecutorTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  WorkflowStore store{dir / "plugin" / "workflows", clock};
  EventBus bus;
  FakeSteps steps;
  // Validation goes through the real compiler, so a workflow is refused here with the compiler's
  // own messages.
  Executor executor{steps, ExecutorOptions{&clock, [](const Workflow& wf, const std::vector<ToolDefinition>& t) {
                                             return Compiler::validate_workflow_with(wf, t, nullptr);
                                           }}};
  std::set<std::string> failing;  // tool names that fail
  // Null until a test points it at a gate; that has to happen before a run reaches the "gate"
  // tool, which uses it unchecked.
  Gate* gate = nullptr;           // the "gate" tool waits on it
  // Fulfilled when the "gate" tool is entered. A promise can be fulfilled once, so a test can run
  // that tool once.
  std::promise<void> at_gate;

  // The tool's name decides what happens: "gate" signals its arrival and waits, "block" waits for
  // the stop token, names in `failing` give an error with their parameters, and other names
  // succeed. The callback refers to the fixture, so changes to `failing` or `gate` made later
  // still count.
  ToolRunner tools() {
    return [this](const std::string& name, const Json& params, std::stop_token stop) -> std::expected<std::string, std::string> {
      if (name == "gate") {
        at_gate.set_value();
        if (!gate->wait()) return std::unexpected("gate never opened");
        return "through";
      }
      if (name == "block") {
        wait_for_stop(stop, kBound);
        return std::unexpected("stopped");
      }
      if (failing.contains(name)) return std::unexpected("failed with " + dump_compact(params));
      return "ran " + name + " " + dump_compact(params);
    };
  }

  RunRequest request(std::string id, Json inputs = nullptr, bool fresh = false) {
    RunRequest r;
    r.workflow_id = std::move(id);
    r.store = &store;
    r.events = &bus;
    r.tools = tools();
    r.inputs = std::move(inputs);
    r.fresh = fresh;
    return r;
  }

  // Returns the workflow so that a test can change it and save it again under the same id.
  Workflow save(std::string id, std::vector<Step> s) {
    Workflow wf;
    wf.id = id;
    wf.name = "Flow " + id;
    wf.steps = std::move(s);
    EXPECT_TRUE(store.save(wf));
    return wf;
  }

  // The newest run is at the front of the history. The checks don't end the test, since a function
  // that returns a value can't use ASSERT, so an empty record stands in when there is no run.
  RunRecord newest(const std::string& id) {
    auto wf = store.get(id);
    EXPECT_TRUE(wf && !wf->run_history.empty());
    return wf ? wf->run_history.front() : RunRecord{};
  }
};

TEST_F(ExecutorTest, RunWithInputsEndsInItsRecord) {
  Workflow wf;
  wf.id = "daily";
  wf.name = "Daily";
  wf.steps = {tool("fetch", "web"), tool("send", "mail")};
  // "city" is optional with a default and is left out of the request; "token" is required and
  // sensitive.
  wf.inputs = {InputSpec{"city", InputKind::String, false, Json("Berlin"), std::nullopt, false, std::nullopt},
               InputSpec{"token", InputKind::String, true, std::nullopt, std::nullopt, true, std::nullopt}};
  ASSERT_TRUE(store.save(wf));
  // The parameter file may hold any JSON value, not just an object; it reaches the steps whole as
  // the variable "params".
  dir.write("plugin/workflows/daily/params.json", "[1, 2]");
  std::vector<Json> hud;
  auto sub = bus.subscribe();
  // "extra" is not declared, so it becomes a variable at the top level but does not appear under
  // "inputs".
  auto req = request("daily", Json{{"token", "t0k"}, {"extra", 7}});
  req.hud = [&](const Json& u) { hud.push_back(u); };

  auto out = executor.execute_v2(std::move(req));
  ASSERT_TRUE(out) << out.error().to_string();
  // The text counts the workflow's own steps, which are two. The record below has three entries
  // because the root sequence adds one.
  EXPECT_EQ(*out, "工作流完成，共 2 步");

  EXPECT_EQ(steps.vars_at_start["params"], Json::parse("[1,2]"));
  EXPECT_EQ(steps.vars_at_start["inputs"], Json::parse(R"({"city":"Berlin","token":"t0k"})"));
  EXPECT_EQ(steps.vars_at_start["extra"], 7);
  EXPECT_EQ(steps.vars_at_start["token"], "t0k");

  const RunRecord run = newest("daily");
  EXPECT_EQ(run.status.kind, RunStatus::Kind::Success);
  ASSERT_EQ(run.steps.size(), 3u);
  EXPECT_EQ(run.steps[0].step_id, "fetch");
  EXPECT_EQ(run.steps[2].step_id, "daily");
  EXPECT_TRUE(run.finished_at);
  // The secret has to be missing from both places that held it during the run: the top-level
  // variable and the "inputs" object.
  EXPECT_FALSE(run.variables_snapshot.contains("token"));
  EXPECT_EQ(run.variables_snapshot.at("inputs"), Json::parse(R"({"city":"Berlin"})"));

  const auto events = drain(sub);
  // The run's own events enclose those of its steps: the first drained event is the start and the
  // last is the completion.
  ASSERT_GE(events.size(), 2u);
  const auto* started = std::get_if<event::RunStarted>(&events.front());
  const auto* completed = std::get_if<event::RunCompleted>(&events.back());
  ASSERT_TRUE(started && completed);
  EXPECT_EQ(started->run_id, run.run_id);
  EXPECT_EQ(completed->status.kind, RunStatus::Kind::Success);
  ASSERT_EQ(hud.size(), 2u);
  EXPECT_EQ(hud[0]["text"], "工作流: Daily — 执行中");
  EXPECT_EQ(hud[1]["text"], "工作流: Daily — 完成");
  EXPECT_FALSE(executor.hud_active_id());
}

TEST_F(ExecutorTest, RefusedRunsLeaveNoTrace) {
  save("ok", {tool("a", "x")});
  Workflow dry = save("dry", {tool("a", "x")});
  // This workflow also lacks a required input, yet its dry run succeeds: a dry run ends after
  // validation and before the inputs are checked.
  dry.dry_run = true;
  dry.inputs = {InputSpec{"need", InputKind::String, true, std::nullopt, std::nullopt, false, std::nullopt}};
  ASSERT_TRUE(store.save(dry));
  // The same workflow without the dry-run flag gets as far as the input check and is refused
  // there.
  Workflow needs = dry;
  needs.id = "needs";
  needs.dry_run = false;
  ASSERT_TRUE(store.save(needs));
  Workflow calls = save("calls", {});
  Step call;
  call.id = "c";
  call.name = "c";
  // The store accepts a call to a workflow that doesn't exist; the refusal comes when a run is
  // requested.
  call.action = action::Call{"nowhere", Json::object()};
  calls.steps = {call};
  ASSERT_TRUE(store.save(calls));

  auto sub = bus.subscribe();
  auto missing = executor.execute_v2(request("ghost"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Agent error: Not found: Workflow 'ghost'");
  auto dry_out = executor.execute_v2(request("dry"));
  ASSERT_TRUE(dry_out);
  EXPECT_EQ(*dry_out, "工作流 'Flow dry' 编译校验通过 (dry-run)");
  auto no_input = executor.execute_v2(request("needs"));
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().to_string(), "Agent error: 缺少必填输入：need");
  auto bad_call = executor.execute_v2(request("calls"));
  ASSERT_FALSE(bad_call);
  EXPECT_TRUE(bad_call.error().to_string().starts_with("Agent error: Workflow call validation failed: [\""))
      << bad_call.error().to_string();

  // A refused run, like a dry one, publishes nothing, calls no tool and adds nothing to the
  // history.
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_TRUE(steps.tools_run.empty());
  for (const char* id : {"dry", "needs", "calls"}) EXPECT_TRUE(store.get(id)->run_history.empty()) << id;
  EXPECT_TRUE(executor.control().active_runs("dry").empty());
}

TEST_F(ExecutorTest, FailureObjectThenResumeSkipsExactlyWhatCompleted) {
  // The same step id "b" inside a loop: the first iteration completed, the second failed.
  Step loop;
  loop.id = "l";
  loop.name = "l";
  LoopDef def;
  def.repeat = 2;
  def.body = {tool("b", "flaky")};
  loop.action = action::Loop{def};
  save("r", {tool("a", "x"), loop, tool("c", "y")});

  // The second call fails, which is the second pass of the loop. The resuming request further down
  // uses the fixture's tools, where "flaky" succeeds.
  int flaky_calls = 0;
  auto req = request("r");
  req.tools = [&](const std::string& name, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
    // Quotes and a line break in the error show whether the failure object remains valid JSON with
    // such text inside.
    if (name == "flaky" && ++flaky_calls == 2) return std::unexpected("disk \"full\"\nretry later");
    return "ok";
  };
  auto first = executor.execute_v2(std::move(req));
  ASSERT_FALSE(first);
  const std::string text = first.error().to_string();
  ASSERT_TRUE(text.starts_with("Agent error: {")) << text;
  // The returned error is the prefix followed by a JSON object, so the prefix is cut off before
  // parsing.
  const Json failure = Json::parse(text.substr(std::string("Agent error: ").size()));
  EXPECT_EQ(failure["failed"], true);
  EXPECT_EQ(failure["error"], "Agent error: disk \"full\"\nretry later");
  // The loop "l" is not listed because it failed as a whole; its finished first pass is, by its
  // own path.
  EXPECT_EQ(failure["completed_steps"], Json::parse(R"(["a", "l#0/b"])"));
  EXPECT_EQ(failure["resume_hint"], std::string(kResumeHint));
  const RunRecord failed = newest("r");
  // The stored record keeps the plain error, not the JSON object handed to the caller.
  EXPECT_EQ(failed.status, RunStatus::error("Agent error: disk \"full\"\nretry later"));
  EXPECT_EQ(failed.error, "Agent error: disk \"full\"\nretry later");

  steps.tools_run.clear();
  auto second = executor.execute_v2(request("r"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, "工作流完成，共 3 步");
  // "a" and the first pass are skipped, and the loop is entered again to run what is left of it.
  EXPECT_EQ(steps.tools_run, (std::vector<std::string>{"l#1/b", "c"}));
  const RunRecord resumed = newest("r");
  EXPECT_NE(resumed.run_id, failed.run_id);
  ASSERT_GE(resumed.steps.size(), 2u);
  // The resumed run is a new record that begins with the steps taken over, so it reads as complete
  // by itself. The failed run stays in the history beside it.
  EXPECT_EQ(resumed.steps[0].step_id, "a");
  EXPECT_EQ(resumed.steps[1].step_id, "l#0/b");
  EXPECT_EQ(store.get("r")->run_history.size(), 2u);

  // A fresh run starts over; a successful newest run is never resumed.
  steps.tools_run.clear();
  // The newest run has succeeded by now, and the request also asks for a fresh start, so all four
  // tool calls are made again.
  ASSERT_TRUE(executor.execute_v2(request("r", nullptr, true)));
  EXPECT_EQ(steps.tools_run, (std::vector<std::string>{"a", "l#0/b", "l#1/b", "c"}));
}

TEST_F(ExecutorTest, SecretsAreMaskedInRecordsEventsResultsAndExports) {
  Workflow wf = save("s", {tool("a", "x"), tool("leak", "boom")});
  wf.inputs = {InputSpec{"key", InputKind::String, true, std::nullopt, std::nullopt, true, std::nullopt}};
  ASSERT_TRUE(store.save(wf));
  failing = {"boom"};
  auto sub = bus.subscribe();
  // The failing tool echoes its parameters, which carry the secret.
  auto req = request("s", Json{{"key", "hunter2"}});
  // One tool puts the secret in its output and the other in its error, so both ways into a record
  // are covered.
  req.tools = [&](const std::string& name, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
    if (name == "boom") return std::unexpected("login with hunter2 refused");
    return "ok hunter2";
  };
  auto out = executor.execute_v2(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string().find("hunter2"), std::string::npos);
  EXPECT_NE(out.error().to_string().find("login with [敏感值] refused"), std::string::npos) << out.error().to_string();

  // Reads the file's raw bytes, so a secret in any field would be found, not just in those the
  // test knows.
  const std::string file = read_file_bytes(store.workflow_dir("s") / "workflow.json").value();
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  for (const auto& e : drain(sub)) EXPECT_EQ(dump_compact(to_value(e)).find("hunter2"), std::string::npos);
  const Workflow stored = *store.get("s");
  EXPECT_EQ(WorkflowStore::export_json(stored, Timestamp{}).find("hunter2"), std::string::npos);
  EXPECT_EQ(WorkflowStore::export_md(stored).find("hunter2"), std::string::npos);
}

// What the caller holds secret (the user's sensitive answers an agent hands on) is kept as a declared
// sensitive input is, for an input the workflow declares plainly and for one it does not declare at all;
// the steps still read both, in the run that fails and in the one that resumes it.
TEST_F(ExecutorTest, CallerSecretsAreKeptAsDeclaredSensitiveInputsAre) {
  Workflow wf = save("c", {tool("a", "x"), tool("use", "login")});
  wf.inputs = {InputSpec{"password", InputKind::String, true, std::nullopt, std::nullopt, false, std::nullopt}};
  ASSERT_TRUE(store.save(wf));
  bool refuse = true;
  auto run = [&] {
    auto req = request("c", Json{{"password", "pw-4471"}, {"pin", "9931"}});
    // The names tell which variables to leave out of the snapshot, and the values tell which text
    // to mask. "password" is declared but not as sensitive, and "pin" isn't declared at all.
    req.secrets = CallerSecrets{{"password", "pin"}, {"pw-4471", "9931"}};
    req.tools = [&](const std::string& name, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
      if (name == "login" && refuse) return std::unexpected("pw-4471 and 9931 refused");
      return "ok";
    };
    return executor.execute_v2(std::move(req));
  };
  velkor::testing::LogCapture logs(&clock);
  auto sub = bus.subscribe();

  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("[敏感值] and [敏感值] refused"), std::string::npos) << failed.error().to_string();
  // Nothing is left but an empty "inputs": "password" is gone from it and from the top level, and
  // "pin" from the top level, where undeclared inputs go.
  EXPECT_EQ(Json(newest("c").variables_snapshot), Json::parse(R"({"inputs":{}})"));
  const std::string file = read_file_bytes(store.workflow_dir("c") / "workflow.json").value();
  std::vector<std::string> seen = {file};
  for (const auto& e : drain(sub)) seen.push_back(dump_compact(to_value(e)));
  for (const auto& [level, line] : logs.events()) seen.push_back(line);
  for (const auto& text : seen) {
    EXPECT_EQ(text.find("pw-4471"), std::string::npos) << text;
    EXPECT_EQ(text.find("9931"), std::string::npos) << text;
  }

  // The tool callback captures this flag by reference, so the next run gets past the login.
  refuse = false;
  steps.tools_run.clear();
  auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(steps.tools_run, std::vector<std::string>{"use"}) << "the run resumed";
  // The snapshot held neither value, so the resumed run has them from its own request. "pin" is
  // missing under "inputs" because it isn't declared.
  EXPECT_EQ(steps.vars_at_start["inputs"], Json::parse(R"({"password":"pw-4471"})"));
  EXPECT_EQ(steps.vars_at_start["password"], "pw-4471");
  EXPECT_EQ(steps.vars_at_start["pin"], "9931");
}

TEST_F(ExecutorTest, PauseWaitsForResume) {
  save("p", {tool("first", "gate"), tool("second", "x")});
  Gate g;
  gate = &g;
  auto sub = bus.subscribe();
  auto run = std::async(std::launch::async, [&] { return executor.execute_v2(request("p")); });
  ASSERT_EQ(at_gate.get_future().wait_for(kBound), std::future_status::ready);
  // The pause is requested while the first step still stands at the gate. Opening the gate first
  // would let the run pass the second step's check before the pause arrives.
  executor.pause("p");
  g.release();
  const auto paused = wait_for_event<event::StepRunPaused>(sub);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->step_id, "second");
  EXPECT_EQ(paused->reason, "用户暂停");
  EXPECT_EQ(steps.tools_run.size(), 1u);  // still standing before the second step
  // Stored as paused, with what it has done: the run a later start resumes here if the program ends now.
  const RunRecord standing = newest("p");
  EXPECT_EQ(standing.status.kind, RunStatus::Kind::Paused);
  // One record is stored at this point; the step about to start and the root sequence, which is
  // still open, have none yet.
  ASSERT_EQ(standing.steps.size(), 1u);
  EXPECT_EQ(standing.steps[0].step_id, "first");
  executor.resume("p");
  auto out = run.get();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(steps.tools_run, (std::vector<std::string>{"first", "second"}));
  // The newest record had gone back from paused to running when the pause ended, before the second
  // step was carried out.
  EXPECT_EQ(steps.stored_after_pause, (std::vector<RunStatus::Kind>{RunStatus::Kind::Running}));
}

TEST_F(ExecutorTest, CancelEndsAPausedRunAsCancelled) {
  save("c", {tool("a", "x")});
  executor.pause("c");  // not running: the next run pauses at its first check
  EXPECT_TRUE(executor.control().has_pending_pause("c"));
  auto sub = bus.subscribe();
  auto run = std::async(std::launch::async, [&] { return executor.execute_v2(request("c")); });
  const auto paused = wait_for_event<event::StepRunPaused>(sub);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->step_id, "c");  // the root sequence
  // The run stands in its pause check, which waits for a resume or a stop. The cancel ends that
  // wait with an error, so no tool is reached.
  executor.cancel("c");
  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("工作流已被取消"), std::string::npos);
  EXPECT_TRUE(steps.tools_run.empty());
  // Not paused any more as soon as the stop ended the pause, before the run's end is written.
  EXPECT_EQ(steps.stored_after_pause, (std::vector<RunStatus::Kind>{RunStatus::Kind::Running}));
  EXPECT_EQ(newest("c").status.kind, RunStatus::Kind::Cancelled);
  EXPECT_TRUE(executor.control().active_runs("c").empty());
}

TEST_F(ExecutorTest, TimeOutDropsTheStepInFlight) {
  Workflow wf = save("t", {tool("a", "x"), tool("slow", "block"), tool("never", "x")});
  wf.timeout_secs = 2;
  ASSERT_TRUE(store.save(wf));
  // A conversation left over from an earlier run of this workflow; it has to be gone after the
  // fresh run below.
  executor.control().set_chat_history("old-run", "t", "t:chat", {Json("hi")});
  auto sub = bus.subscribe();
  auto out = executor.execute_v2(request("t", nullptr, true));
  ASSERT_FALSE(out);
  const Json failure = Json::parse(out.error().to_string().substr(std::string("Agent error: ").size()));
  EXPECT_EQ(failure["error"], "Agent error: 工作流 'Flow t' 超时（2秒）");
  const RunRecord run = newest("t");
  EXPECT_EQ(run.status, RunStatus::error("Agent error: 工作流 'Flow t' 超时（2秒）"));
  // The "block" tool does return once it is stopped, with an ordinary error. Even so, the step in
  // flight must leave neither a record nor a completion event.
  for (const auto& s : run.steps) EXPECT_NE(s.step_id, "slow");
  for (const auto& e : drain(sub)) {
    if (auto* c = std::get_if<event::StepRunCompleted>(&e)) {
      EXPECT_NE(c->step_id, "slow");
    }
  }
  EXPECT_EQ(executor.control().chat_history_count(), 0u);
}

TEST_F(ExecutorTest, TwoRunsOfOneWorkflowKeepTheirOwnState) {
  Workflow wf = save("twin", {tool("wait", "gate2"), tool("fail", "boom")});
  wf.inputs = {InputSpec{"key", InputKind::String, true, std::nullopt, std::nullopt, true, std::nullopt}};
  ASSERT_TRUE(store.save(wf));

  Gate first_gate, second_gate;
  std::promise<void> first_at, second_at;
  // Builds a request with a gate, an arrival signal and a secret of its own. The gate's address
  // decides which secret the run gets.
  auto make = [&](Gate& g, std::promise<void>& at) {
    auto req = request("twin", Json{{"key", &g == &first_gate ? "alpha-secret" : "beta-secret"}});
    req.tools = [&g, &at](const std::string& name, const Json&, std::stop_token stop) -> std::expected<std::string, std::string> {
      if (name == "gate2") {
        at.set_value();
        if (!g.wait()) return std::unexpected("gate never opened");
        return "through";
      }
      // Both runs' secrets in one text: each run may mask only its own.
      (void)stop;
      return std::unexpected("alpha-secret beta-secret");
    };
    return req;
  };
  auto sub = bus.subscribe();
  auto a = std::async(std::launch::async, [&] { return executor.execute_v2(make(first_gate, first_at)); });
  // The second run starts only when the first stands at its gate, so both are active together when
  // their ids are read.
  ASSERT_EQ(first_at.get_future().wait_for(kBound), std::future_status::ready);
  auto b = std::async(std::launch::async, [&] { return executor.execute_v2(make(second_gate, second_at)); });
  ASSERT_EQ(second_at.get_future().wait_for(kBound), std::future_status::ready);

  const auto runs = executor.control().active_runs("twin");
  ASSERT_EQ(runs.size(), 2u);
  // The second run ends first; the first run's secret stays masked until the first run ends.
  second_gate.release();
  auto b_out = b.get();
  ASSERT_FALSE(b_out);
  // The second run masks its own secret and leaves the other's text as it is: masking belongs to a
  // run, not to the workflow.
  EXPECT_NE(b_out.error().to_string().find("alpha-secret [敏感值]"), std::string::npos) << b_out.error().to_string();
  ASSERT_EQ(executor.control().active_runs("twin").size(), 1u);
  // The second run has ended, so the one id still active is the first run's.
  const std::string a_id = executor.control().active_runs("twin").front();
  EXPECT_EQ(executor.control().redact(a_id, "alpha-secret"), "[敏感值]");

  // Cancelling one run leaves the other alone.
  executor.control().cancel_run(a_id);
  first_gate.release();
  auto a_out = a.get();
  ASSERT_FALSE(a_out);
  EXPECT_NE(a_out.error().to_string().find("工作流已被取消"), std::string::npos) << a_out.error().to_string();
  EXPECT_EQ(a_out.error().to_string().find("alpha-secret"), std::string::npos);
}

TEST_F(ExecutorTest, ParameterFileThatDoesNotParseIsLoggedAndIgnored) {
  save("pf", {tool("a", "x")});
  dir.write("plugin/workflows/pf/params.json", "{ nope");
  testing::LogCapture logs;
  // The run succeeds although the parameter file can't be read as JSON. The undeclared input
  // "loose" is accepted as well, with a log line of its own.
  ASSERT_TRUE(executor.execute_v2(request("pf", Json{{"loose", 1}})));
  EXPECT_FALSE(steps.vars_at_start.contains("params"));
  EXPECT_EQ(logs.matching("[executor] params.json 解析失败").size(), 1u);
  EXPECT_EQ(logs.matching("[executor] inputs.loose（未声明，仅顶层注入）").size(), 1u);
}

// A pipe where the parameter file should be (its ordinary open waits for a writer) is no parameter file.
TEST_F(ExecutorTest, APipeWhereTheParameterFileShouldBeIsNoParameterFile) {
  save("pp", {tool("a", "x")});
  const fs::path pipe = dir / "plugin" / "workflows" / "pp" / "params.json";
  ASSERT_TRUE(testing::make_pipe(pipe));
  testing::LogCapture logs;
  bool ran = false;
  // Ending in time and succeeding are checked separately, because a run that gave up early would
  // also end within the bound.
  EXPECT_TRUE(testing::ends_within_bound([&] { ran = bool(executor.execute_v2(request("pp"))); }, pipe));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(steps.vars_at_start.contains("params"));
  EXPECT_TRUE(logs.matching("[executor] params.json 解析失败").empty());
}

// The parameter file is found by the id the workflow file holds; a file copied in from elsewhere may hold
// one that climbs out of the workflows folder, and the file planted there must stay unread.
TEST_F(ExecutorTest, ParameterFileIsReadOnlyForAnIdThatIsOneFolderName) {
  // Two of the ids below lead to this file: "../outside" and "deep/../../outside", both taken from
  // the workflows folder. The id "." leads to the file planted next.
  dir.write("plugin/outside/params.json", R"({"planted": true})");
  dir.write("plugin/workflows/params.json", R"({"planted": true})");
  const struct {
    std::string folder;
    std::string id;
    bool read;
  } cases[] = {
      {"climb", "../outside", false},
      {"deep", "deep/../../outside", false},
      {"dot", ".", false},
      {"dotted", "v1.2..final", true},  // dots inside a name are an ordinary name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Workflow wf;
    wf.id = c.id;
    wf.name = "Copied";
    wf.steps = {tool("a", "x")};
    // Written straight to disk instead of through the store, so that folder name and id can
    // differ. The request below goes by the folder.
    dir.write("plugin/workflows/" + c.folder + "/workflow.json", dump_compact(to_value(wf)));
    // The parameters go into the folder named by the id, "v1.2..final", not into "dotted", where
    // the workflow file is.
    if (c.read) dir.write("plugin/workflows/" + c.id + "/params.json", R"({"own": 1})");
    // The cases share one fixture, so what the previous case saw has to be cleared.
    steps.vars_at_start.clear();
    steps.tools_run.clear();
    (void)executor.execute_v2(request(c.folder));
    ASSERT_EQ(steps.tools_run.size(), 1u);  // the run got as far as its steps
    if (c.read) {
      EXPECT_EQ(steps.vars_at_start["params"], Json::parse(R"({"own": 1})"));
    } else {
      EXPECT_FALSE(steps.vars_at_start.contains("params"));
    }
  }
}

TEST(RunControlState, PauseResumeCancelByWorkflowAndByRun) {
  RunControl control;
  // Two requests before a run exists amount to one pending pause: the first run registered takes
  // it and the second starts unpaused.
  control.pause("w");  // no run yet: waits for the next one
  control.pause("w");
  auto a = control.register_run("a", "w");
  EXPECT_TRUE(a->pause_requested());
  EXPECT_FALSE(control.has_pending_pause("w"));
  auto b = control.register_run("b", "w");
  EXPECT_FALSE(b->pause_requested());  // the pending pause went to one run
  // Resuming by workflow reaches its registered runs, while pause_run and cancel_run below act on
  // a single one.
  control.resume("w");
  EXPECT_FALSE(a->pause_requested());
  // True means the run may go on, which it gets at once when it isn't paused; after a cancel the
  // same call gives false.
  EXPECT_TRUE(a->wait_while_paused());

  control.pause_run("b");
  EXPECT_FALSE(a->pause_requested());
  control.cancel_run("b");  // ends its pause as cancelled, and nothing of the other run
  EXPECT_FALSE(b->wait_while_paused());
  EXPECT_TRUE(b->cancelled());
  EXPECT_TRUE(b->stop_token().stop_requested());
  EXPECT_FALSE(a->cancelled());

  control.pause("idle");
  // With no run to cancel, the call withdraws the pending pause, so the next run would start
  // normally.
  control.cancel("idle");
  EXPECT_FALSE(control.has_pending_pause("idle"));

  a->set_secrets({"s3"});
  EXPECT_EQ(control.redact("a", "x s3"), "x [敏感值]");
  // The handle keeps the run registered. Releasing it ends the run: its secrets are no longer
  // masked and its id is no longer active.
  a.reset();
  EXPECT_EQ(control.redact("a", "x s3"), "x s3");  // ended runs hold no secrets
  EXPECT_EQ(control.active_runs("w"), std::vector<std::string>{"b"});
}

TEST(RunControlState, ChatHistoriesFollowTheResumedRun) {
  RunControl control;
  control.set_chat_history("old", "w", "w:chat1", {Json("hello")});
  control.set_chat_history("other", "v", "v:chat1", {Json("x")});
  auto resumed = control.register_run("new", "w");
  // The conversation moves to the new run under the same key, so nothing is left under the old
  // run's id.
  control.adopt_chat_histories("old", "new");
  EXPECT_EQ(control.chat_history("new", "w:chat1"), std::vector<Json>{Json("hello")});
  EXPECT_TRUE(control.chat_history("old", "w:chat1").empty());
  control.drop_stale_chat_histories("w");  // the live run's conversation stays
  EXPECT_EQ(control.chat_history_count(), 2u);
  // Ends the run, which makes its conversation stale. The one that remains belongs to workflow
  // "v", which the call doesn't touch.
  resumed.reset();
  control.drop_stale_chat_histories("w");
  EXPECT_EQ(control.chat_history_count(), 1u);
}

// ---- the record helpers ------------------------------------------------------------------------------

TEST(RunRecords, SecretsAndMasking) {
  const std::vector<InputSpec> specs = {
      InputSpec{"s", InputKind::String, false, std::nullopt, std::nullopt, true, std::nullopt},
      InputSpec{"e", InputKind::String, false, std::nullopt, std::nullopt, true, std::nullopt},
      InputSpec{"n", InputKind::Number, false, std::nullopt, std::nullopt, true, std::nullopt},
      InputSpec{"open", InputKind::String, false, std::nullopt, std::nullopt, false, std::nullopt},
      InputSpec{"unset", InputKind::String, false, std::nullopt, std::nullopt, true, std::nullopt}};
  const Json resolved = Json{{"s", "abc"}, {"e", ""}, {"n", 42}, {"open", "visible"}};
  // A text value gives two secrets, with its JSON quotes and without; a number gives one. "unset"
  // is sensitive but has no value, so it adds nothing.
  const auto secrets = run_secrets_of(specs, resolved);
  // The empty text of "e" holds nothing to hide: the pair of quotes it would give stays in every text.
  EXPECT_EQ(secrets, (std::vector<std::string>{"\"abc\"", "abc", "42"}));
  // The quoted form has to be replaced before the bare one, or the quotes would be left around the
  // mask. Matching is plain text search: the secret 42 is also found inside 1420, which gives
  // 1[敏感值]0.
  EXPECT_EQ(mask_secrets("x=\"abc\" y=abc z=1420 visible e=\"\"", secrets),
            "x=[敏感值] y=[敏感值] z=1[敏感值]0 visible e=\"\"");
  // The names cover each sensitive input, even one whose value is empty or not given.
  EXPECT_EQ(sensitive_names(specs), (std::set<std::string>{"e", "n", "s", "unset"}));

  const std::map<std::string, Json> vars = {
      {"s", "abc"}, {"unset", 1}, {"copy", "abc"}, {"inputs", Json{{"s", "abc"}, {"open", "v"}}}};
  // "s" and "unset" go by name, and so does "s" inside "inputs". "copy" has a harmless name but
  // holds the secret's value, so it stays and its value is masked.
  const auto stripped = strip_sensitive_from_snapshot(vars, sensitive_names(specs), secrets);
  EXPECT_EQ(stripped, (std::map<std::string, Json>{{"copy", "[敏感值]"}, {"inputs", Json{{"open", "v"}}}}));
}

TEST(RunRecords, ResumeOnlyFromAFailedOrPausedRunThatCompletedSomething) {
  // Makes a record whose steps are named s0, s1 and so on, with one variable in the snapshot, so
  // that an empty snapshot in the plan means nothing was taken over.
  auto rec = [](RunStatus::Kind k, std::vector<StepRunStatus::Kind> steps) {
    RunRecord r;
    r.run_id = "old";
    r.status = RunStatus{k, k == RunStatus::Kind::Error ? "x" : ""};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      r.steps.push_back(StepRunRecord{"s" + std::to_string(i), {}, {}, StepRunStatus{steps[i], ""}, {}});
    }
    r.variables_snapshot = {{"v", 1}};
    return r;
  };
  using R = RunStatus::Kind;
  using S = StepRunStatus::Kind;
  struct Case {
    RunRecord newest;
    bool fresh;
    std::set<std::string> completed;
  };
  // A skipped step counts as completed beside a successful one, so the first case gives s0 and s1
  // but not the failed s2. Cancelled, running and successful runs give nothing, nor does a fresh
  // start.
  const std::vector<Case> cases = {
      {rec(R::Error, {S::Success, S::Skipped, S::Error}), false, {"s0", "s1"}},
      {rec(R::Paused, {S::Success}), false, {"s0"}},
      {rec(R::Error, {S::Success}), true, {}},
      {rec(R::Error, {S::Error}), false, {}},
      {rec(R::Cancelled, {S::Success}), false, {}},
      {rec(R::Running, {S::Success}), false, {}},
      {rec(R::Success, {S::Success}), false, {}},
      // A run that went to its end with a skipped step (no error of its own) is not resumed.
      {[&] {
         // Same kinds of status as a resumable run, but this message marks a run that reached its
         // end, so the plan stays empty.
         auto r = rec(R::Error, {S::Success, S::Skipped});
         r.status.message = "some steps skipped";
         return r;
       }(),
       false,
       {}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_resume({c.newest}, c.fresh);
    EXPECT_EQ(plan.completed, c.completed) << to_text(c.newest.status);
    EXPECT_EQ(plan.resumes(), !c.completed.empty());
    EXPECT_EQ(plan.snapshot.empty(), c.completed.empty());
  }
  EXPECT_FALSE(plan_resume({}, false).resumes());
}

TEST(RunRecords, PathsAndHistory) {
  const StepPath root = StepPath::root("wf");
  EXPECT_EQ(root.text(), "wf");
  // The root's name appears only in its own path; a direct child is just "a", not "wf/a".
  EXPECT_EQ(root.child("a").text(), "a");
  EXPECT_EQ(root.child("l").iteration(2).child("b").text(), "l#2/b");
  // Separators inside an id are escaped with a backslash. Without that, a step "a/b" and a step
  // "b" inside "a" would share a path, and a resumed run could skip the wrong one.
  EXPECT_EQ(root.child("a/b#1").child("c").text(), "a\\/b\\#1/c");
  EXPECT_NE(root.child("a/b").text(), root.child("a").child("b").text());

  Workflow wf;
  for (int i = 0; i < 4; ++i) {
    RunRecord r;
    r.run_id = "r" + std::to_string(i);
    // Each run is synced twice, as it is at its start and at its end. The second call replaces the
    // entry with the same run id instead of adding another.
    sync_run_record(wf, r);
    r.status = RunStatus{RunStatus::Kind::Success, {}};
    sync_run_record(wf, r);
  }
  // Four runs were synced and three are kept, newest first: r3, r2, r1. The oldest, r0, has
  // dropped out.
  ASSERT_EQ(wf.run_history.size(), 3u);
  EXPECT_EQ(wf.run_history[0].run_id, "r3");
  EXPECT_EQ(wf.run_history[2].run_id, "r1");
  EXPECT_EQ(wf.run_history[0].status.kind, RunStatus::Kind::Success);

  RunRecord none;
  none.run_id = "x";
  // A record without an error gets a default text, and no completed steps gives an empty list.
  // Comparing the whole string also fixes the order of the fields.
  EXPECT_EQ(failure_object(none),
            std::string(R"({"failed":true,"error":"execution failed","completed_steps":[],"resume_hint":")") +
                std::string(kResumeHint) + "\"}");
}

}  // namespace executor_test
}  // namespace velkor::workflow
