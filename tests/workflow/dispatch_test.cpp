/*
 * Runs small workflows end to end through the executor and step dispatcher and compares what comes
 * out: the returned result, the tool calls, the stored run record, the published events and the
 * HUD updates. The fixture shares one store, one event bus and one subscription between these
 * views, so a test typically saves a workflow, runs it, then reads the newest history entry and
 * drains the events. Its clock is a fake by default; tests that pause, cancel or time out a run
 * while it is going restart the executor on the system clock and drive the run from a second
 * thread. Options and clock are taken up by start(), so they have to be set before it is called.
 * The plain tests further down exercise text parsers, run control and the active run slot without
 * the fixture.
 */
#include "workflow/dispatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <future>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/step_kinds.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"
#include "utils/fs.hpp"

namespace velkor::workflow {
namespace dispatch_test {

using namespace std::chrono_literals;
// Upper limit for waits across threads, measured in real time. A run that gets stuck then fails an
// assertion instead of blocking the test program.
constexpr auto kBound = 30s;

// Every event a run published, in order, as compact JSON.
std::vector<Json> drain(EventBus::Subscription& sub) {
  // Reading consumes: a second call returns what was published since the first, and events already
  // taken by wait_for_event do not show up here.
  std::vector<Json> out;
  for (;;) {
    // A zero wait makes an empty queue end the loop at once, so call this when the run has
    // finished or has come to a halt.
    auto r = sub.recv(0ms);
    if (!r.event) return out;
    out.push_back(to_value(*r.event));
  }
}

// Waits (bounded) for the first event named `name`.
bool wait_for_event(EventBus::Subscription& sub, std::string_view name) {
  // Uses the steady clock and not the fixture's clock, because a fake clock would not move while
  // this thread waits for another one.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    // Waits in slices of one second so that the deadline is looked at again even when nothing
    // arrives. Events with other names are thrown away, so a later drain starts after the match.
    auto r = sub.recv(1s);
    if (r.event && to_value(*r.event)["event"] == name) return true;
  }
  return false;
}

// Reduces events to their names for tests that care whether something was announced and not about
// its content.
std::vector<std::string> names_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"].get<std::string>());
  return out;
}

// GoogleTest builds a new fixture for each test, so history, scripted answers and events do not
// carry over between tests. Declaration order matters: the store needs dir and fake, the
// subscription needs bus, and the executor is destroyed before the dispatcher it was given a
// reference to.
class DispatchTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock fake;
  // The clock the next start() hands to the executor. The store was built with the fake one and
  // stays on it, also in tests that switch the executor to the system clock.
  const Clock* clock = &fake;
  WorkflowStore store{dir / "plugin" / "workflows", fake};
  EventBus bus;
  // Subscribed before any run starts, so the very first event of a run is already captured.
  EventBus::Subscription sub = bus.subscribe();
  // Taken up when start() builds the dispatcher. A test that changes an option calls start() again
  // afterwards.
  DispatchOptions options;
  std::unique_ptr<StepDispatcher> dispatcher;
  std::unique_ptr<Executor> executor;
  // The run's callback appends here without a lock; the tests look at it after the run has
  // returned.
  std::vector<Json> hud;
  // Guards the call log and the scripted answers inside the tool runner, which works on the run's
  // thread or threads.
  std::mutex tool_mutex;
  std::vector<std::string> tool_calls;       // "name params"
  // Keyed by tool name. A name without an entry, or with an empty list, gets the runner's default
  // behaviour; the last answer of a list is not used up.
  std::map<std::string, std::vector<std::expected<std::string, std::string>>> scripted;  // answers in order

  // Rebuilds dispatcher and executor, so it must not be called while a run is going on the old
  // ones. Without an argument it keeps the clock chosen last, which lets a test change options and
  // stay on its clock.
  void start(const Clock* c = nullptr) {
    if (c != nullptr) clock = c;
    dispatcher = std::make_unique<StepDispatcher>(options);
    executor = std::make_unique<Executor>(
        *dispatcher, ExecutorOptions{clock, [](const Workflow& wf, const std::vector<ToolDefinition>& t) {
                                       return Compiler::validate_workflow_with(wf, t, nullptr);
                                     }});
  }
  // Gives each test a working executor on the fake clock; tests with other needs simply call
  // start() once more.
  void SetUp() override { start(); }

  // Builds the tool callback used by the requests. Scripted answers come first, then the waiting
  // tool "block", then an echo of name and parameters. The callback keeps a pointer to the
  // fixture, so it must not outlive the test.
  ToolRunner tools() {
    return [this](const std::string& name, const Json& params,
                  std::stop_token stop) -> std::expected<std::string, std::string> {
      {
        // The lock ends with this inner block, before the "block" tool starts to wait; held
        // longer, it would stall any other tool call for that whole time.
        std::lock_guard lock(tool_mutex);
        // Logged before an answer is chosen, so failed attempts count too. The retry tests rely on
        // this when they compare the size of the log with the expected number of attempts.
        tool_calls.push_back(name + " " + dump_compact(params));
        auto it = scripted.find(name);
        if (it != scripted.end() && !it->second.empty()) {
          auto answer = it->second.front();
          // The last answer stays in place and is repeated. With {"no", "no", "yes"} the calls get
          // no, no, yes, yes and so on; a list with a single error therefore fails each retry.
          if (it->second.size() > 1) it->second.erase(it->second.begin());
          return answer;
        }
      }
      if (name == "block") {
        // Returns when the run asks the tool to stop or when the bound runs out, and reports an
        // error either way. This is how the tests get a step that is still working when a time-out
        // or a cancel arrives.
        wait_for_stop(stop, kBound);
        return std::unexpected("stopped");
      }
      // Expected texts follow from this form: echo called with {"n":3} answers: ran echo {"n":3}.
      return "ran " + name + " " + dump_compact(params);
    };
  }

  // Stores a workflow and returns it as parsed. The arguments are pasted into the JSON text
  // unescaped, so steps and inputs must be complete JSON arrays. The name is derived from the id:
  // "f" becomes "Flow f", which the expected events and HUD texts contain.
  Workflow save(const std::string& id, const std::string& steps, const std::string& inputs = "[]") {
    auto wf = read_workflow(Json::parse(R"({"id":")" + id + R"(","name":"Flow )" + id +
                                        R"(","status":"Draft","steps":)" + steps + R"(,"inputs":)" + inputs + "}"));
    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(wf) << wf.error().to_string();
    EXPECT_TRUE(store.save(*wf));
    return *wf;
  }

  // Prepares a request wired to the fixture's store, bus, tools and HUD log. Tests that need a run
  // id, a trace or another tool callback change the returned object before executing it. The
  // default input is JSON null, meaning that none are given.
  RunRequest request(const std::string& id, Json inputs = nullptr) {
    RunRequest r;
    r.workflow_id = id;
    r.store = &store;
    r.events = &bus;
    r.tools = tools();
    r.hud = [this](const Json& u) { hud.push_back(u); };
    r.inputs = std::move(inputs);
    // Starts from the first step whatever the stored history says. The resume tests set this to
    // false to have the previous run taken into account.
    r.fresh = true;
    return r;
  }

  // Blocks until the run has ended. A test that has to pause, resume or cancel it wraps this call
  // in std::async.
  Result<std::string> run(const std::string& id, Json inputs = nullptr) {
    return executor->execute_v2(request(id, std::move(inputs)));
  }

  // Runs `id` on a thread of its own and pauses it while its "hold" tool works, then lets the tool end:
  // returns once the run stands paused before its next step.
  std::future<Result<std::string>> run_paused_after_hold(const std::string& id) {
    // Signals that the "hold" tool has been entered. The promise is shared because the tool
    // callback still owns it on the run's thread after this function has returned.
    auto reached = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> go_on = release->get_future().share();
    auto at_hold = reached->get_future();
    auto req = request(id);
    // Wraps the fixture's runner and answers "hold" itself, so that call does not appear in
    // tool_calls. An empty log afterwards means that no other tool has run yet.
    req.tools = [reached, go_on, base = tools()](const std::string& name, const Json& p,
                                                 std::stop_token stop) -> std::expected<std::string, std::string> {
      if (name != "hold") return base(name, p, stop);
      // A promise can be set once and throws the second time, so a workflow used with this helper
      // may call "hold" a single time.
      reached->set_value();
      // The wait is bounded, so the tool ends by itself if the release does not come.
      go_on.wait_for(kBound);
      return "held";
    };
    // A future from std::async waits for its thread when it is destroyed. Whoever receives it must
    // make sure the run can end, by resuming it, cancelling it or letting it time out.
    auto fut = std::async(std::launch::async, [this, req = std::move(req)]() mutable {
      return executor->execute_v2(std::move(req));
    });
    EXPECT_EQ(at_hold.wait_for(kBound), std::future_status::ready);
    // Requested while the tool is still inside its call and before the release. With the order
    // reversed, the next step could start before the pause is seen, and the result would depend on
    // timing.
    executor->pause(id);
    release->set_value();
    // Takes the pause event and the ones before it off the shared subscription, so a later drain
    // shows what happened after the pause.
    EXPECT_TRUE(wait_for_event(sub, "step_run_paused"));
    return fut;
  }

  // The history has its newest run in front. If the workflow or its history is absent, the test is
  // marked as failed and an empty record is returned, so callers can go on reading fields.
  RunRecord newest(const std::string& id) {
    auto wf = store.get(id);
    EXPECT_TRUE(wf && !wf->run_history.empty());
    return wf && !wf->run_history.empty() ? wf->run_history.front() : RunRecord{};
  }

  // "path status [summary]" per step record of the newest run.
  std::vector<std::string> records(const std::string& id) {
    // Records stand in the order in which steps ended: children come before their container, and
    // the root, named by the workflow id, comes last.
    std::vector<std::string> out;
    for (const auto& s : newest(id).steps) {
      // Indexed by the numeric value of the status kind, so the order must follow that
      // enumeration. A fifth kind would read past the end until its name is added here.
      static constexpr std::array<const char*, 4> kinds = {"Running", "Success", "Skipped", "Error"};
      std::string line = s.step_id + " " + kinds[static_cast<std::size_t>(s.status.kind)];
      // Message and summary are both optional. An error yields "t Error Agent error: ...", a
      // success with a summary "z Success slept 1.5s", and a skipped step without either just "c
      // Skipped".
      if (!s.status.message.empty()) line += " " + s.status.message;
      if (s.output_summary) line += " " + *s.output_summary;
      out.push_back(line);
    }
    return out;
  }

  // Collects the stored variables in one JSON object so that tests can index by name. Looking up a
  // missing name on it yields null and not an error, which is why tests for absence use
  // contains().
  Json vars_of(const std::string& id) {
    Json out = Json::object();
    for (const auto& [k, v] : newest(id).variables_snapshot) out[k] = v;
    return out;
  }
};

// Builds the JSON of one tool step whose name equals its id. The extra text is placed right before
// the closing brace, so it has to begin with a comma, as in ,"capture":"out".
std::string tool_step(const std::string& id, const std::string& tool, const std::string& with = "{}",
                      const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","do":{"tool":")" + tool + R"(","with":)" + with + "}" +
         extra + "}";
}

// ---- the frame -----------------------------------------------------------------------------------

TEST_F(DispatchTest, FrameReportsEachStepInOrderAndReturnsTheUnmaskedResult) {
  // Two children cover both outcomes: one succeeds and captures its answer, the other is of a kind
  // the dispatcher does not support and is skipped by its policy, so the run as a whole succeeds.
  save("f", "[" + tool_step("a", "echo", R"({"n":"{{count}}"})", R"(,"capture":"out")") + "," +
                R"({"id":"c","name":"custom","on_error":"skip","do":{"unknown_kind":1}})" + "]");
  ASSERT_TRUE(run("f", Json{{"count", 3}}));

  // The lone placeholder keeps the variable's type; the capture reaches the variables.
  EXPECT_EQ(tool_calls, (std::vector<std::string>{R"(echo {"n":3})"}));
  // The variable receives the tool's bare answer; the "tool_completed:" prefix belongs to the
  // record and the output event.
  EXPECT_EQ(vars_of("f")["out"], R"(ran echo {"n":3})");
  EXPECT_EQ(records("f"), (std::vector<std::string>{
                              R"(a Success tool_completed:ran echo {"n":3})",
                              "c Skipped",
                              "f Success seq_completed",
                          }));

  auto events = drain(sub);
  std::vector<std::string> step_events;
  for (const auto& e : events) {
    // Leaves out the events about the run itself, which carry no step id. Errors are kept although
    // they have none, because their place between the step events is part of what is checked.
    if (e.contains("step_id") || e["event"] == "error") step_events.push_back(dump_compact(e));
  }
  // The root stands at depth 0 and its children at depth 1. The failing step is announced as an
  // error, then completed with the error as its status, and then a second error event says that
  // the policy skips it. The record of the same step says Skipped, so events and record differ on
  // purpose in this expectation.
  EXPECT_EQ(step_events, (std::vector<std::string>{
                             R"({"event":"step_run_started","step_id":"f","step_name":"Flow f","depth":0,"kind":"seq"})",
                             R"({"event":"step_run_started","step_id":"a","step_name":"a","depth":1,"kind":"tool"})",
                             R"({"event":"step_run_output","step_id":"a","text":"tool_completed:ran echo {\"n\":3}"})",
                             R"({"event":"step_run_completed","step_id":"a","step_name":"a","status":"Success","depth":1})",
                             R"({"event":"step_run_started","step_id":"c","step_name":"custom","depth":1,"kind":"tool"})",
                             R"({"event":"error","message":"Step 'custom' failed: Agent error: custom step kind not yet supported"})",
                             R"({"event":"step_run_completed","step_id":"c","step_name":"custom","status":{"Error":"Agent error: custom step kind not yet supported"},"depth":1})",
                             R"({"event":"error","message":"步骤 'custom' (tool) 失败，跳过继续: Agent error: custom step kind not yet supported"})",
                             R"({"event":"step_run_output","step_id":"f","text":"seq_completed"})",
                             R"({"event":"step_run_completed","step_id":"f","step_name":"Flow f","status":"Success","depth":0})",
                         }));

  // The root labels its children by position; the dispatcher names each step with its kind.
  std::vector<std::string> texts;
  // Updates about the run or from the root's own headline may lack a step kind; the dash makes
  // that visible in the comparison.
  for (const auto& u : hud) texts.push_back(u["text"].get<std::string>() + "|" + u.value("step_kind", "-"));
  EXPECT_EQ(texts, (std::vector<std::string>{"工作流: Flow f — 执行中|-", "Flow f|seq", "Step 1/2: a — 执行中...|tool",
                                             "a|tool", "Step 2/2: custom — 执行中...|tool", "custom|tool",
                                             "工作流: Flow f — 完成|-"}));
}

TEST_F(DispatchTest, ReferenceCheckFailureSkipsTheBody) {
  // The indexed reference points to a variable that does not exist. A plain unresolved name is
  // treated differently: the loop test below expects {{_count}} to reach the tool as literal text.
  save("r", "[" + tool_step("a", "echo", R"({"x":"{{missing[0]}}"})") + "]");
  auto out = run("r");
  ASSERT_FALSE(out);
  EXPECT_TRUE(tool_calls.empty());
  auto recs = records("r");
  ASSERT_FALSE(recs.empty());
  // One record for the failed step and one for the root that failed with it.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].starts_with("a Error Agent error: ")) << recs[0];
}

TEST_F(DispatchTest, SentinelsAreRecognisedOnlyByTheirWholeText) {
  // Break and continue travel as errors with a reserved text, so the loop can tell them from real
  // failures. The checks below vary the text and the error type one at a time.
  const auto brk = control_flow_error(ControlFlowSignal::Break);
  EXPECT_EQ(is_control_flow_error(brk), ControlFlowSignal::Break);
  EXPECT_EQ(is_control_flow_error(control_flow_error(ControlFlowSignal::Continue)), ControlFlowSignal::Continue);
  // The text is a NUL character followed by the 25 characters of velkor:control-flow:break, which
  // makes 26.
  EXPECT_EQ(brk.to_string().size(), std::string("Agent error: ").size() + 26);
  // Without the leading NUL the same words are an ordinary error message, so a tool or a user text
  // cannot end a loop by accident.
  EXPECT_FALSE(is_control_flow_error(VelkorError::agent("velkor:control-flow:break")));
  // The length is passed explicitly because a string built from a plain literal would stop at the
  // NUL and be empty. One NUL, 25 characters and a trailing space make 27, which is one too many
  // to match.
  EXPECT_FALSE(is_control_flow_error(VelkorError::agent(std::string("\0velkor:control-flow:break ", 27))));
  EXPECT_FALSE(is_control_flow_error(VelkorError::tool(std::string("\0velkor:control-flow:break", 26))));
}

TEST_F(DispatchTest, BreakInsideASequenceIsRecordedAsSuccessAndEndsTheLoop) {
  // The break sits in a sequence inside the loop, so it has to pass through the sequence before
  // the loop can take it.
  save("b", R"([{"id":"l","name":"l","do":{"loop":{"repeat":3,"do":[{"id":"s","name":"s","do":{"seq":[)" +
                tool_step("e", "echo", "{}", R"(,"capture":"seen")") + R"(,{"id":"x","name":"x","do":{"break":true}},)" +
                tool_step("never", "never") + "]}}]}}}]");
  ASSERT_TRUE(run("b"));
  // A path is built from the enclosing ids, with the zero-based pass after the loop's id: l#0/s/e
  // is step e of sequence s in the first pass of l. There is no l#1, and "never" has no record,
  // because the break ended both the sequence and the loop.
  EXPECT_EQ(records("b"), (std::vector<std::string>{"l#0/s/e Success tool_completed:ran echo {}", "l#0/s/x Success",
                                                    "l#0/s Success", "l Success loop_broken", "b Success seq_completed"}));
  // What a pass captured before its break is kept.
  EXPECT_EQ(vars_of("b")["seen"], "ran echo {}");
  // Leaving a loop is not a failure, so nothing may be reported as one, although the signal
  // travels as an error internally.
  for (const auto& e : drain(sub)) EXPECT_NE(e["event"], "error") << dump_compact(e);
}

// ---- tool steps and their policies ---------------------------------------------------------------

TEST_F(DispatchTest, ErrorPoliciesDecideAttemptsDelaysAndOutcome) {
  // One policy, the answers the tool gives under it, and the expected outcome.
  struct Case {
    std::string policy;
    std::vector<std::expected<std::string, std::string>> answers;
    // Counts the calls of the tool, the first one included.
    int attempts;
    // The waits between attempts. Their sum is compared with the time slept on the clock and their
    // number with the retry events, so a list shows the intended steps but the single values are
    // not compared.
    std::vector<std::chrono::milliseconds> delays;
    std::string record;  // of the step
    bool run_ok;
  };
  // "max" counts the retries after the first call: 3 gives four calls with waits of 100, 200 and
  // 400 ms, together 700 ms, and 0 gives one call. A backoff of 0 waits 500 ms each time. An exit
  // code on the allowed list turns the error into a success, and any other error fails at once.
  // The last case has dispatch state "sent": the action may have taken effect, so it is not
  // repeated, although the policy permits five retries.
  const std::vector<Case> cases = {
      {R"("abort")", {std::unexpected("boom")}, 3, {500ms, 1000ms},
       "t Error Agent error: Tool 'flaky' (t): exhausted retries (3), last error: boom", false},
      {R"({"retry":{"max":3,"backoff_ms":100,"backoff_multiplier":3}})", {std::unexpected("e")}, 4,
       {100ms, 200ms, 400ms}, "t Error Agent error: Tool 'flaky' (t): exhausted retries (4), last error: e", false},
      {R"({"retry":{"max":3,"backoff_ms":0}})", {std::unexpected("e"), std::unexpected("e"), "fine"}, 3,
       {500ms, 500ms}, "t Success tool_completed:fine", true},
      {R"({"retry":{"max":0}})", {std::unexpected("e")}, 1, {},
       "t Error Agent error: Tool 'flaky' (t): exhausted retries (1), last error: e", false},
      {R"("skip")", {std::unexpected("nope")}, 1, {}, "t Skipped", true},
      {R"({"allow_codes":{"codes":[1]}})", {std::unexpected("Command failed, Exit Code: 1")}, 1, {},
       "t Success tool_allowcode:exit_code=1", true},
      {R"({"allow_codes":{"codes":[1]}})", {std::unexpected("boom")}, 1, {},
       "t Error Agent error: Tool 'flaky' (t): exit code not allowed: boom", false},
      {R"({"retry":{"max":5}})",
       {std::unexpected(R"(desktop_action_result:{"message":"m","dispatch_state":"sent","effect":"e","retry_allowed":true})")},
       1, {}, "", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.policy);
    // A clock of its own for each case lets total_slept() start at zero, so the sum covers this
    // case's waits and no others.
    testing::FakeClock local;
    start(&local);
    tool_calls.clear();
    scripted["flaky"] = c.answers;
    // A separate id for each case keeps the histories apart, so records() reads the run just made.
    const std::string id = "p" + std::to_string(i);
    save(id, "[" + tool_step("t", "flaky", "{}", R"(,"capture":"got","on_error":)" + c.policy) + "]");
    EXPECT_EQ(run(id).has_value(), c.run_ok);
    EXPECT_EQ(tool_calls.size(), static_cast<std::size_t>(c.attempts));
    std::chrono::nanoseconds total{0};
    for (auto d : c.delays) total += d;
    EXPECT_EQ(local.total_slept(), total);
    std::vector<std::uint32_t> retries;
    for (const auto& e : drain(sub)) {
      // Also empties the subscription, so the next case does not count these retries again.
      if (e["event"] == "step_run_retry") retries.push_back(e["attempt"].get<std::uint32_t>());
    }
    EXPECT_EQ(retries.size(), c.delays.size());
    // An empty expectation means that the text of the record is not compared for this case.
    if (!c.record.empty()) {
      EXPECT_EQ(records(id)[0], c.record);
    }
    // A tolerated exit code counts as success but brings no output, so the capture is set to an
    // empty text and not to the error message.
    if (c.policy.find("allow_codes") != std::string::npos && c.run_ok) {
      EXPECT_EQ(vars_of(id)["got"], "");
    }
  }
}

TEST_F(DispatchTest, CancelDuringARetryDelayEndsTheStep) {
  // The delay has to be in progress when the cancel arrives; on the fake clock it would be over at
  // once.
  start(&system_clock());
  // Ten minutes, and the longest delay a file can ask for (beyond what a clock counts down).
  for (const std::string backoff : {"600000", "18446744073709551615"}) {
    SCOPED_TRACE(backoff);
    tool_calls.clear();
    scripted["flaky"] = {std::unexpected("e")};
    save("cd", "[" + tool_step("t", "flaky", "{}", R"(,"on_error":{"retry":{"max":5,"backoff_ms":)" + backoff + "}}") +
                   "]");
    auto fut = std::async(std::launch::async, [&] { return run("cd"); });
    // The retry event announces the coming wait, so the cancel falls before the second attempt.
    ASSERT_TRUE(wait_for_event(sub, "step_run_retry"));
    executor->cancel("cd");
    ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(fut.get());
    // A second call would mean that the cancel had merely shortened the delay and the step had
    // gone on.
    EXPECT_EQ(tool_calls.size(), 1u);
    EXPECT_EQ(newest("cd").status.kind, RunStatus::Kind::Cancelled);
    // Clears leftovers, so that the wait in the next round cannot be satisfied by an event of this
    // one.
    drain(sub);
  }
}

TEST(ToolErrors, ExitCodesAreReadByPatternOrder) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"Command failed, Exit Code: 2", 2},
      {"__EXIT_CODE:127__ not found", 127},
      {"exit code: -1", -1},
      {"exit code: 1-2", std::nullopt},
      {"ends with exit code:", std::nullopt},
      {"exit code: +3", std::nullopt},
      {"exitcode: 99999999999", std::nullopt},
      {"Exit Code: 3; exit_code: 4", 3},
      {"exit code: abc exit_code: 5", 5},
      {"boom", std::nullopt},
      {"exit code:\u00A02", 2},  // white space of every kind after the colon
      {"Exit Code:\u3000\u20033\u00A0", 3},
      {"Ошибка, EXIT_CODE:\u202F-4", -4},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_exit_code_from_tool_error(text), code) << text;
}

TEST(ToolErrors, DesktopActionErrorsDecodeOnlyWithTheirPrefixAndFields) {
  // A prefix, valid JSON and both the dispatch state and the retry flag are needed; the three
  // rejected texts below lack one of these each.
  auto sent = decode_desktop_action_error(
      R"(desktop_action_result:{"message":"clicked","dispatch_state":"partial","effect":"x","retry_allowed":true})");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->dispatch_state, "partial");
  EXPECT_TRUE(sent->retry_allowed);
  EXPECT_FALSE(decode_desktop_action_error(R"({"dispatch_state":"sent","retry_allowed":true})"));
  EXPECT_FALSE(decode_desktop_action_error("desktop_action_result:not json"));
  EXPECT_FALSE(decode_desktop_action_error(R"(desktop_action_result:{"dispatch_state":"sent"})"));
}

TEST_F(DispatchTest, DesktopFailuresThatMustNotRepeatEndTheStepAtOnce) {
  scripted["desktop_click"] = {std::unexpected("desktop_needs_observation: look again")};
  // The same message as above under a tool name outside the desktop group. There it is an ordinary
  // failure, so the retry goes ahead and the second answer succeeds.
  scripted["other"] = {std::unexpected("desktop_needs_observation: look again"), "ok"};
  scripted["retryable"] = {
      std::unexpected(R"(desktop_action_result:{"dispatch_state":"not_sent","retry_allowed":true})"), "ok"};
  save("d", "[" + tool_step("a", "other", "{}", R"(,"on_error":{"retry":{"max":3}})") + "," +
                tool_step("b", "retryable", "{}", R"(,"on_error":{"retry":{"max":3}})") + "," +
                tool_step("c", "desktop_click", "{}", R"(,"on_error":{"retry":{"max":3}})") + "]");
  EXPECT_FALSE(run("d"));
  // Two calls for a, two for b, whose action was reported as not sent and may be repeated, and one
  // for c, which ends at its first failure: five in all.
  EXPECT_EQ(tool_calls.size(), 5u);
  // The text has no "exhausted retries" part, which shows that the step ended because of the kind
  // of failure and not because its attempts ran out.
  EXPECT_EQ(records("d")[2],
            "c Error Agent error: Tool 'desktop_click' (c): desktop_needs_observation: look again");
}

// ---- loops, sequences, conditions ----------------------------------------------------------------

TEST_F(DispatchTest, LoopsIterateBreakAndContinue) {
  // One loop definition, the summary expected in the loop's record, and the tool calls in order.
  struct Case {
    std::string loop;
    std::string status;
    std::vector<std::string> calls;
  };
  // Passes both the zero-based index and the current item to the tool, so the expected calls show
  // the order of the passes and the types of the values.
  const std::string body_echo = tool_step("e", "echo", R"({"i":"{{_index}}","x":"{{x}}"})");
  // Items may come from a variable or from a JSON text such as "[1,2]"; an unknown variable gives
  // zero passes and a summary of its own. In the break case pass 0 calls echo and after, and pass
  // 1 calls echo and then breaks, hence three calls out of a possible ten. The condition there
  // compares the numeric index with the text "1" and is expected to match. An until loop whose
  // condition stays false ends at its maximum.
  const std::vector<Case> cases = {
      {R"({"for_each":{"items":{"var":"list"},"as":"x"},"do":[)" + body_echo + "]}", "loop_completed",
       {R"(echo {"i":0,"x":"a"})", R"(echo {"i":1,"x":"b"})"}},
      {R"({"for_each":{"items":"[1,2]","as":"x"},"do":[)" + body_echo + "]}", "loop_completed",
       {R"(echo {"i":0,"x":1})", R"(echo {"i":1,"x":2})"}},
      {R"({"for_each":{"items":{"var":"nothing"},"as":"x"},"do":[)" + body_echo + "]}", "loop_for_each_empty", {}},
      {R"({"repeat":0,"do":[)" + body_echo + "]}", "loop_completed", {}},
      // break as the second of three steps in pass 2 of 5
      {R"({"repeat":5,"do":[)" + tool_step("e", "echo", R"({"i":"{{_index}}"})") +
           R"(,{"id":"chk","name":"chk","do":{"if":{"condition":{"equals":[{"var":"_index"},"1"]},"then":[{"id":"br","name":"br","do":{"break":true}}]}}},)" +
           tool_step("after", "after") + "]}",
       "loop_broken", {R"(echo {"i":0})", "after {}", R"(echo {"i":1})"}},
      // continue skips the rest of every pass; until stops when the variable set in pass 3 matches
      {R"({"until":{"equals":[{"var":"done"},"yes"]},"do":[)" +
           tool_step("e", "mark", R"({"i":"{{_count}}"})", R"(,"capture":"done")") +
           R"(,{"id":"cont","name":"cont","do":{"continue":true}},)" + tool_step("never", "never") + "]}",
       "loop_until_met", {R"(mark {"i":"{{_count}}"})", R"(mark {"i":"{{_count}}"})", R"(mark {"i":"{{_count}}"})"}},
      {R"({"until":{"equals":[{"var":"done"},"never"]},"max":2,"do":[]})", "loop_max_reached", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.loop);
    tool_calls.clear();
    // Set again for each case because the runner uses the answers up. The capture is "yes" in the
    // third pass, which is what ends the until loop.
    scripted["mark"] = {"no", "no", "yes"};
    const std::string id = "l" + std::to_string(i);
    save(id, R"([{"id":"loop","name":"loop","do":{"loop":)" + c.loop + "}}]");
    ASSERT_TRUE(run(id, Json{{"list", Json::array({"a", "b"})}}));
    EXPECT_EQ(tool_calls, c.calls);
    EXPECT_EQ(newest(id).steps.back().step_id, id);
    // The root's record is last, and the loop's own record stands right before it, after those of
    // its body.
    EXPECT_EQ(*newest(id).steps.at(newest(id).steps.size() - 2).output_summary, c.status);
  }
}

TEST_F(DispatchTest, LoopBodyRecordsAreNamespacedByIterationAndWarningsReachTheEvents) {
  // Two loops in a row: the first checks the paths, the second has a missing collection and an
  // empty body, so its one noteworthy effect is the warning.
  save("w", R"([{"id":"loop","name":"L","do":{"loop":{"repeat":2,"do":[)" + tool_step("e", "echo") +
                R"(]}}},{"id":"each","name":"E","do":{"loop":{"for_each":{"items":{"var":"gone"},"as":"x"},"do":[]}}}])");
  ASSERT_TRUE(run("w"));
  auto recs = records("w");
  // Compares the part before the first space, which is the path, and leaves status and summary
  // aside.
  EXPECT_EQ(recs[0].substr(0, recs[0].find(' ')), "loop#0/e");
  EXPECT_EQ(recs[1].substr(0, recs[1].find(' ')), "loop#1/e");
  bool warned = false;
  for (const auto& e : drain(sub)) {
    // The loop's regular output is its summary; any other output of this step must be the warning,
    // which is then compared in full.
    if (e["event"] == "step_run_output" && e["step_id"] == "each" && e["text"] != "loop_for_each_empty") {
      EXPECT_EQ(e["text"], "[警告] Loop 'E' (for_each): 集合变量 '{{gone}}' 未解析到任何值（变量名打错或未被先前步骤捕获），循环跳过");
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(DispatchTest, ConditionBranchWritesBackOnlyWhenItSucceeds) {
  // The first condition holds and its branch succeeds. In the second branch a step captures "lost"
  // and the next one fails; that step skips its own failure, and still the branch is expected to
  // give up its captures.
  save("c", R"([{"id":"ok","name":"ok","do":{"if":{"condition":{"equals":[{"var":"go"},"1"]},"then":[)" +
                tool_step("cap", "echo", "{}", R"(,"capture":"kept")") + R"(],"else":[]}}},
               {"id":"bad","name":"bad","on_error":"skip","do":{"if":{"condition":{"always":true},"then":[)" +
                tool_step("cap2", "echo", "{}", R"(,"capture":"lost")") + "," +
                tool_step("boom", "fails", "{}", R"(,"on_error":"skip")") + "]}}}]");
  scripted["fails"] = {std::unexpected("no")};
  ASSERT_TRUE(run("c", Json{{"go", "1"}}));
  auto vars = vars_of("c");
  EXPECT_EQ(vars["kept"], "ran echo {}");
  EXPECT_FALSE(vars.contains("lost"));
  // The outer step has a skip policy as well, so the failed branch does not fail the run.
  EXPECT_EQ(records("c").back(), "c Success seq_completed");
}

// A pattern condition reads words, digits and spaces of every script: a Chinese name takes the word branch.
TEST_F(DispatchTest, PatternConditionTakesTheBranchItsUnicodeClassesMatch) {
  // The doubled backslashes are JSON escapes inside a raw string; the pattern the condition
  // receives is ^\w+\s\d+$.
  save("rx", R"([{"id":"i","name":"i","do":{"if":{"condition":{"regex":["^\\w+\\s\\d+$",{"var":"who"}]},"then":[)" +
                 tool_step("word", "echo", "{}", R"(,"capture":"branch")") + R"(],"else":[)" +
                 tool_step("other", "echo", "{}", R"(,"capture":"fallback")") + "]}}}]");
  // Two Chinese characters, an ideographic space and the full-width digits 4 and 2. A matcher that
  // knows just ASCII classes would take the else branch and set "fallback".
  ASSERT_TRUE(run("rx", Json{{"who", "张三\u3000\uFF14\uFF12"}}));
  auto vars = vars_of("rx");
  EXPECT_EQ(vars["branch"], "ran echo {}");
  EXPECT_FALSE(vars.contains("fallback"));
}

// The stored history follows the run: after every 10 successes, after 5 s, and at the end.
TEST_F(DispatchTest, SequenceFlushesTheRecordEveryTenSuccessesOrFiveSeconds) {
  std::string steps = "[";
  for (int i = 0; i < 11; ++i) steps += tool_step("s" + std::to_string(i), "echo") + ",";
  // The steps are s0 to s10, peek1, a sleep of 6 s and peek2. The fake clock makes the sleep cost
  // no real time but moves the run past the five seconds.
  steps += tool_step("peek1", "peek") + R"(,{"id":"z","name":"z","do":{"sleep":6}},)" + tool_step("peek2", "peek") + "]";
  save("fl", steps);
  std::vector<std::size_t> seen;
  auto base = tools();
  auto req = request("fl");
  // Answers "peek" by reading the stored workflow in the middle of the run, which shows what an
  // outside reader would find at that moment. The other tools go to the normal runner.
  req.tools = [&, base](const std::string& name, const Json& p, std::stop_token stop) -> std::expected<std::string, std::string> {
    if (name == "peek") {
      auto wf = store.get("fl");
      // The step that is peeking has not ended, so it is not among the records it counts.
      seen.push_back(wf && !wf->run_history.empty() ? wf->run_history.front().steps.size() : 0);
      return "peeked";
    }
    return base(name, p, stop);
  };
  ASSERT_TRUE(executor->execute_v2(std::move(req)));
  // 10 records at the tenth success; the sleep of 6 s brings the next flush (11 children, peek1, z).
  EXPECT_EQ(seen, (std::vector<std::size_t>{10, 13}));
}

// A child that waits on its stop token is cut off by its container's time-out; nothing after it runs.
TEST_F(DispatchTest, SequenceAndConditionTimeOutsAbandonTheWaitingChild) {
  // The blocked tool waits in real time for its stop signal, so the time-outs have to be real too;
  // each costs about a second.
  start(&system_clock());
  // The sequence skips its time-out and the run goes on; the condition has no such policy, so its
  // time-out ends the run. Both have a child that finishes before the one that blocks.
  save("to", R"([{"id":"s","name":"S","timeout_secs":1,"on_error":"skip","do":{"seq":[)" +
                 tool_step("first", "echo", "{}", R"(,"capture":"early")") + "," + tool_step("wait", "block") + "," +
                 tool_step("never", "never") + R"(]}},
                {"id":"i","name":"I","timeout_secs":1,"do":{"if":{"condition":{"always":true},"then":[)" +
                 tool_step("cap", "echo", "{}", R"(,"capture":"discarded")") + "," + tool_step("wait2", "block") +
                 "]}}}]");
  auto out = run("to");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("If container 'I' timed out after 1s"), std::string::npos);
  auto recs = records("to");
  // The abandoned children leave no record; the containers record their time-out.
  EXPECT_EQ(recs, (std::vector<std::string>{
                      "s/first Success tool_completed:ran echo {}",
                      "s Skipped",
                      "i/cap Success tool_completed:ran echo {}",
                      "i Error Agent error: If container 'I' timed out after 1s",
                      "to Error Agent error: If container 'I' timed out after 1s",
                  }));
  // A condition that timed out counts as failed, so the capture of its finished child is not
  // handed back to the run.
  EXPECT_FALSE(vars_of("to").contains("discarded"));
  // The step after the blocked one must not start once the container has given up.
  for (const auto& call : tool_calls) EXPECT_EQ(call.find("never"), std::string::npos);
}

TEST_F(DispatchTest, TimeOutsTooLongToCountDownNeverStrike) {
  start(&system_clock());
  // Limits past what a clock can count down (the largest a file can hold among them) mean "no limit in
  // practice": the steps run to their end.
  for (const std::string limit : {"10000000000", "18446744073709551615"}) {
    SCOPED_TRACE(limit);
    // Parsed here and not through save(), because the limit is also set on the workflow itself, a
    // field that helper does not offer.
    auto wf = read_workflow(Json::parse(R"({"id":"long","name":"Long","status":"Draft","timeout_secs":)" + limit +
                                        R"(,"steps":[{"id":"s","name":"S","timeout_secs":)" + limit +
                                        R"(,"do":{"seq":[{"id":"i","name":"I","timeout_secs":)" + limit +
                                        R"(,"do":{"if":{"condition":{"always":true},"then":[)" +
                                        tool_step("t", "echo") + "]}}}]}}]}"));
    ASSERT_TRUE(wf) << wf.error().to_string();
    ASSERT_TRUE(store.save(*wf));
    auto out = run("long");
    ASSERT_TRUE(out) << out.error().to_string();
    // The message counts the steps at the top level, here the one sequence, while the record has
    // four entries.
    EXPECT_EQ(*out, "工作流完成，共 1 步");
    EXPECT_EQ(records("long"), (std::vector<std::string>{"s/i/t Success tool_completed:ran echo {}",
                                                         "s/i Success if_completed", "s Success seq_completed",
                                                         "long Success seq_completed"}));
  }
}

// ---- call steps ------------------------------------------------------------------------------------

TEST_F(DispatchTest, CalledWorkflowReportsIntoTheCallingRun) {
  // The called workflow declares a required input and captures its tool's answer, so values have
  // to cross the call in both directions.
  save("child", "[" + tool_step("inner", "echo", R"({"who":"{{name}}"})", R"(,"capture":"result")") + "]",
       R"([{"name":"name","type":"string","required":true}])");
  // "inputs" gives the called workflow its values, and "outputs" names what comes back: its
  // variable "result" is stored as "r" in the caller.
  save("parent", R"([{"id":"call","name":"call","do":{"call":"child","with":{"inputs":{"name":"{{me}}"},"outputs":{"result":"r"}}}}])");
  auto out = run("parent", Json{{"me", "Ada"}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(tool_calls, (std::vector<std::string>{R"(echo {"who":"Ada"})"}));
  EXPECT_EQ(vars_of("parent")["r"], R"(ran echo {"who":"Ada"})");
  // The nested root is recorded as subcall- plus the id of the called workflow, below the id of
  // the call step. Without that level, steps with equal ids in caller and callee could not be told
  // apart.
  EXPECT_EQ(records("parent"), (std::vector<std::string>{
                                   R"(call/subcall-child/inner Success tool_completed:ran echo {"who":"Ada"})",
                                   "call/subcall-child Success seq_completed",
                                   "call Success seq_completed",
                                   "parent Success seq_completed",
                               }));
  // The called workflow's own history is untouched: the records belong to the run that owns them.
  EXPECT_TRUE(store.get("child")->run_history.empty());
  auto names = names_of(drain(sub));
  EXPECT_NE(std::find(names.begin(), names.end(), "sub_workflow_started"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "sub_workflow_completed"), names.end());
}

// What the called steps see: the caller's variables, the declared inputs on their own and under "inputs",
// and the given inputs it does not declare under their own names only; none of it comes back. The nested
// root is named by the id the call asked for, also when the file holds another.
TEST_F(DispatchTest, CalledStepsSeeUndeclaredInputsUnderTheirOwnNamesOnly) {
  const Workflow callee = save(
      "real", "[" + tool_step("t", "echo", R"({"extra":"{{extra}}","inputs":"{{inputs}}","name":"{{name}}","me":"{{me}}"})") + "]",
      R"([{"name":"name","type":"string","required":true}])");
  // Writes the same file into a second folder, so the folder is called alias while the id inside
  // is still real.
  dir.write("plugin/workflows/alias/workflow.json", to_pretty(callee));
  save("caller", R"([{"id":"c","name":"c","do":{"call":"alias","with":{"inputs":{"name":"N","extra":"{{me}}"}}}}])");
  auto out = run("caller", Json{{"me", "Ada"}});
  ASSERT_TRUE(out) << out.error().to_string();
  // "extra" arrives under its own name but is missing from "inputs", since the called workflow
  // does not declare it. "me" is seen because the caller's variables remain visible.
  EXPECT_EQ(tool_calls, (std::vector<std::string>{R"(echo {"extra":"Ada","inputs":{"name":"N"},"name":"N","me":"Ada"})"}));
  // The 21 characters cover the path with the requested id and the beginning of "Success".
  EXPECT_EQ(records("caller").front().substr(0, 21), "c/subcall-alias/t Suc");
  const Json after = vars_of("caller");
  // Inputs given to the call belong to it alone and must not appear among the caller's variables
  // afterwards.
  EXPECT_FALSE(after.contains("extra")) << after.dump();
  EXPECT_FALSE(after.contains("name")) << after.dump();
}

// A caller hands texts on: an order number or a flag that reads as a number or a boolean, and an output
// captured as a number, reach an input the called workflow declares as text as texts, while an input it
// declares as a number still takes a numeric text as the number.
TEST_F(DispatchTest, ACallHandsTextThatLooksLikeANumberToATextInputAsText) {
  // Declares three text-like inputs of different types and one number, so the expected call shows
  // which values are converted.
  save("ship", "[" + tool_step("t", "echo", R"({"in":"{{inputs}}"})") + "]",
       R"([{"name":"order","type":"string","required":true},{"name":"gift","type":"enum","options":["true","false"]},)"
       R"({"name":"ref","type":"path"},{"name":"count","type":"number","required":true}])");
  save("shop",
       "[" + tool_step("id", "lookup", "{}", R"(,"capture":"got")") +
           R"(,{"id":"c","name":"c","do":{"call":"ship","with":{"inputs":{"order":"{{order}}","gift":"{{ gift }}","ref":"{{got}}","count":"{{n}}"}}}}])",
       R"([{"name":"order","type":"string","required":true},{"name":"gift","type":"string"},{"name":"n","type":"string"}])");
  scripted["lookup"] = {std::string("12345")};
  // Read as a number, 02139 would lose its leading zero and become 2139, and "true" would become a
  // boolean; both are texts the caller wants to pass on unchanged.
  auto out = run("shop", Json{{"order", "02139"}, {"gift", "true"}, {"n", "3"}});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(tool_calls.size(), 2u);
  EXPECT_EQ(tool_calls[1], R"(echo {"in":{"order":"02139","gift":"true","ref":"12345","count":3}})");
}

TEST_F(DispatchTest, CallDepthIsBoundedAndCallFailuresSayWhatWentWrong) {
  // A chain of calls: the call steps stand at depths 1, 3, 5, ...; the one at 11 is refused.
  for (int i = 0; i < 7; ++i) {
    const std::string next = "c" + std::to_string(i + 1);
    // Workflow c0 has its call step at depth 1, c1 at 3, and c5 at 11, which is past the limit of
    // 10. So the call to c6 is refused, and the one tool of the chain, which sits in c6, does not
    // run.
    save("c" + std::to_string(i), i == 6 ? "[" + tool_step("end", "echo") + "]"
                                         : R"([{"id":"to)" + next + R"(","name":"n","do":{"call":")" + next + R"("}}])");
  }
  auto deep = executor->execute_v2(request("c0"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().to_string().find("子工作流调用深度超限 (max=10)，可能存在循环调用。当前工作流: c6"),
            std::string::npos)
      << deep.error().to_string();
  EXPECT_TRUE(tool_calls.empty());

  save("target", "[" + tool_step("t", "echo") + "]");
  // The call names an existing workflow, but its parameters carry a workflow_id that is a number.
  // The call is expected to fail with a message and not to fall back on the name.
  save("badwith", R"([{"id":"m","name":"m","do":{"call":"target","with":{"workflow_id":5}}}])");
  auto bad = executor->execute_v2(request("badwith"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("wf_call: missing workflow_id"), std::string::npos) << bad.error().to_string();
}

// ---- wait, sleep, assert, script ---------------------------------------------------------------------

TEST_F(DispatchTest, WaitPromptHoldsTheRunUntilResumed) {
  // The run has to stay halted until this thread resumes it. The retry delays of the failing child
  // are real as well and take about 1.5 s.
  start(&system_clock());
  // The steps under "auto" belong to the wait step and run after the resume; the ordinary step
  // behind it shows that the run continues.
  save("wt", R"([{"id":"w","name":"W","do":{"wait":"check {{thing}}","auto":[)" +
                 tool_step("a1", "echo", "{}", R"(,"capture":"auto_out")") + "," + tool_step("a2", "fails") + "," +
                 tool_step("a3", "echo") + R"(]}},)" + tool_step("after", "after") + "]");
  scripted["fails"] = {std::unexpected("bad")};
  auto fut = std::async(std::launch::async, [&] { return run("wt", Json{{"thing", "the door"}}); });
  ASSERT_TRUE(wait_for_event(sub, "step_run_paused"));
  // While the prompt is open, none of the automatic steps may have started.
  EXPECT_TRUE(tool_calls.empty());
  executor->resume("wt");
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(fut.get());
  // One call for a1, three for a2, one each for a3 and after. The failure of a2 stops neither its
  // neighbour nor the run.
  EXPECT_EQ(tool_calls.size(), 6u);  // the failing child made its three attempts
  EXPECT_EQ(vars_of("wt")["auto_out"], "ran echo {}");
  bool waiting_hud = false;
  for (const auto& u : hud) waiting_hud |= u["text"] == "等待: check the door" && u["phase"] == "workflow_wait";
  EXPECT_TRUE(waiting_hud);
  bool reported = false;
  for (const auto& e : drain(sub)) {
    // The failure is not lost, though: it is reported as an error event that names the wait step.
    reported |= e["event"] == "error" &&
                e["message"] == "WaitStep 'W' step failed: Agent error: Tool 'fails' (a2): exhausted retries (3), last error: bad";
  }
  EXPECT_TRUE(reported);
}

// A prompt built from a sensitive input reaches neither the HUD nor the pause event in clear.
TEST_F(DispatchTest, AWaitPromptShowsNoSecretAnywhere) {
  start(&system_clock());
  // The sensitive input is placed in the middle of the prompt, so the text around it has to
  // survive while the value is masked.
  save("ws", R"([{"id":"w","name":"W","do":{"wait":"type {{pw}} now"}}])",
       R"([{"name":"pw","type":"string","sensitive":true}])");
  auto fut = std::async(std::launch::async, [&] { return run("ws", Json{{"pw", "hunter22"}}); });
  ASSERT_TRUE(wait_for_event(sub, "step_run_paused"));
  executor->resume("ws");
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(fut.get());
  std::vector<std::string> waiting;
  for (const auto& u : hud) {
    if (u["phase"] == "workflow_wait") waiting.push_back(u["text"].get<std::string>());
  }
  // Compares the whole list: one prompt update, with the mark in place of the value.
  EXPECT_EQ(waiting, (std::vector<std::string>{"等待: type [敏感值] now"}));
}

TEST_F(DispatchTest, WaitPromptTimesOutAndTheRunStaysPaused) {
  // Set before start() because the dispatcher is rebuilt from these options. The 1800 s are the 30
  // minutes named in the error below, and they pass on the fake clock without real waiting.
  options.wait_prompt_limit = 1800s;
  start();
  save("wto", R"([{"id":"w","name":"W","do":{"wait":"  "}}])");
  auto out = run("wto");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("Wait step 'W': timeout after 30min"), std::string::npos);
  EXPECT_GT(fake.total_slept(), std::chrono::nanoseconds(1800s));
}

TEST_F(DispatchTest, SleepEndsEarlyWhenTheRunIsCancelled) {
  // The sleep must really be going on when the cancel arrives, so it needs a clock on which 100000
  // s do not pass at once.
  start(&system_clock());
  save("sl", R"([{"id":"z","name":"Z","do":{"sleep":100000}},)" + tool_step("after", "after") + "]");
  auto fut = std::async(std::launch::async, [&] { return run("sl"); });
  // The first started event is that of the root, so a second one is needed to know that the sleep
  // has begun.
  ASSERT_TRUE(wait_for_event(sub, "step_run_started"));
  ASSERT_TRUE(wait_for_event(sub, "step_run_started"));  // the sleep step
  executor->cancel("sl");
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  auto out = fut.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(tool_calls.empty());
  EXPECT_EQ(newest("sl").status.kind, RunStatus::Kind::Cancelled);
}

TEST(SleepText, ShortestPlainDecimal) {
  EXPECT_EQ(sleep_text(2), "slept 2s");
  EXPECT_EQ(sleep_text(1.5), "slept 1.5s");
  EXPECT_EQ(sleep_text(0.25), "slept 0.25s");
  // Default floating-point formatting would give 1e-07 here; the text has to stay a plain decimal.
  EXPECT_EQ(sleep_text(0.0000001), "slept 0.0000001s");
}

TEST_F(DispatchTest, SleepAssertAndScriptSteps) {
  // The delimiter J is needed because the Python line contains a parenthesis followed by a quote,
  // which would end an ordinary raw string. The script reads the run's variables from the JSON
  // file named by VELKOR_VARS_FILE, so it needs a Python on the machine.
  save("k", R"J([{"id":"z","name":"Z","do":{"sleep":1.5}},
                {"id":"py","name":"py","capture":"sum","do":{"script":{"runtime":"python","code":"import json,os\nv=json.load(open(os.environ['VELKOR_VARS_FILE']))\nprint(v['a']+1)"}}},
                {"id":"ok","name":"ok","do":{"assert":{"condition":{"equals":[{"var":"sum"},"3"]}}}},
                {"id":"no","name":"no","do":{"assert":{"condition":{"equals":[{"var":"sum"},"4"]},"message":"sum is off"}}}])J");
  auto out = run("k", Json{{"a", 2}});
  ASSERT_FALSE(out);
  // The 1.5 s are slept on the fake clock, and nothing else in this run may add to them.
  EXPECT_EQ(fake.total_slept(), std::chrono::nanoseconds(1500ms));
  // With a = 2 the script prints 3 and a line break. The record keeps the break, while the
  // captured value equals "3", as the first assertion shows. The second one fails with its own
  // message, which also becomes the root's error.
  EXPECT_EQ(records("k"), (std::vector<std::string>{"z Success slept 1.5s", "py Success 3\n", "ok Success assert_passed",
                                                    "no Error Agent error: sum is off",
                                                    "k Error Agent error: sum is off"}));
}

// ---- pause, resume and cancel between steps -----------------------------------------------------------

// The run pauses at the next step's check; a resume lets it go on, a cancel ends it there, and the step
// that was held leaves no record.
TEST_F(DispatchTest, PauseBetweenStepsThenResumeOrCancel) {
  start(&system_clock());
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "cancel");
    tool_calls.clear();
    const std::string id = resume ? "pr" : "pc";
    // "hold" is the step during which the pause is requested, and the two echo steps show how far
    // the run gets after it.
    save(id, "[" + tool_step("one", "hold") + "," + tool_step("two", "echo") + "," + tool_step("three", "echo") + "]");
    auto fut = run_paused_after_hold(id);
    EXPECT_TRUE(tool_calls.empty());
    if (resume) {
      executor->resume(id);
    } else {
      executor->cancel(id);
    }
    ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(fut.get().has_value(), resume);
    // After a resume both remaining steps run; after a cancel neither does. The call of "hold" is
    // not in this log.
    EXPECT_EQ(tool_calls.size(), resume ? 2u : 0u);
    if (!resume) {
      EXPECT_EQ(records(id), (std::vector<std::string>{"one Success tool_completed:held",
                                                       "pc Error Agent error: 工作流已被取消"}));
      EXPECT_EQ(newest(id).status.kind, RunStatus::Kind::Cancelled);
    }
    // The next round waits for its own pause event, so nothing of this round may be left in the
    // queue.
    drain(sub);
  }
}

TEST_F(DispatchTest, ASequencesTimeOutEndsAPauseInsideIt) {
  start(&system_clock());
  // The last step lies outside the sequence; it must not run, since the time-out has no skip
  // policy and fails the run.
  save("pt", R"([{"id":"s","name":"S","timeout_secs":1,"do":{"seq":[)" + tool_step("one", "hold") + "," +
                 tool_step("two", "echo") + "]}}," + tool_step("after", "echo") + "]");
  auto fut = run_paused_after_hold("pt");

  // Nobody resumes: the sequence's deadline passes while its second step stands paused, and the sequence
  // fails with its time-out as it would with a step still working.
  const bool ended = fut.wait_for(kBound) == std::future_status::ready;
  // Without this cancel a run that is still paused would keep the future's destructor waiting, and
  // the failed test would hang before it could report.
  if (!ended) executor->cancel("pt");
  ASSERT_TRUE(ended) << "the run stayed paused past its sequence's time-out";
  auto out = fut.get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("Seq container 'S' timed out after 1s"), std::string::npos)
      << out.error().to_string();
  EXPECT_TRUE(tool_calls.empty());
  EXPECT_EQ(records("pt"), (std::vector<std::string>{
                               "s/one Success tool_completed:held",
                               "s Error Agent error: Seq container 'S' timed out after 1s",
                               "pt Error Agent error: Seq container 'S' timed out after 1s",
                           }));
  // The helper has already taken the events up to the pause, so these are the ones after it. The
  // held step must not be announced as started when the deadline ends the pause.
  for (const auto& e : drain(sub)) {
    EXPECT_FALSE(e["event"] == "step_run_started" && e["step_id"] == "two") << dump_compact(e);
  }
}

// ---- trace and debug hooks ------------------------------------------------------------------------------

struct FakeTrace final : StepTrace {
  std::string root = "tr";
  // One line for each call in order of arrival, so a single comparison covers both order and
  // content.
  std::vector<std::string> calls;
  // Incremented before it is handed out, so ids start at 1 and the root, which begins first, gets
  // 1.
  std::uint64_t next = 0;
  const std::string& root_workflow_id() const override { return root; }
  std::uint64_t begin(std::string_view wf, const Step& step, const std::map<std::string, Json>&, Json inputs) override {
    calls.push_back("begin " + std::string(wf) + " " + step.id + " " + dump_compact(inputs));
    return ++next;
  }
  void attempt(std::uint32_t n, const Json& input, bool ok, std::string_view text) override {
    calls.push_back("attempt " + std::to_string(n) + " " + dump_compact(input) + " " + (ok ? "ok " : "err ") +
                    std::string(text));
  }
  // The id says which begin this call closes; containers finish after their children, so the ids
  // do not come back in rising order.
  void finish(std::uint64_t id, bool ok, std::string_view text, std::optional<Json> verification,
              const std::map<std::string, Json>&) override {
    calls.push_back("finish " + std::to_string(id) + " " + (ok ? "ok " : "err ") + std::string(text) +
                    (verification ? " " + dump_compact(*verification) : ""));
  }
  void status(std::string_view s) override { calls.push_back("status " + std::string(s)); }
  void add_sensitive(const std::vector<InputSpec>&, const std::map<std::string, Json>&) override {}
  void add_secret(std::string_view) override {}
  // Returns the text unchanged, so the expected lines show what the dispatcher passes on. Masking
  // is tested with the real recorder further down.
  std::string redacted_text(std::string_view text) const override { return std::string(text); }
  std::optional<Json> verification(std::string_view) const override { return std::nullopt; }
};

// Debug settings that select one step, stop the run after it and let the budget check pass while
// counting how often it is asked.
struct FakeDebug final : DebugHooks {
  // The run id is also put into the request, and the other two select step a of workflow tr. They
  // have to agree with the test below or the pause would not come.
  std::string run = "dbg-run", wf = "tr", step = "a";
  bool retry_policy = false;
  bool target_taken = false;
  int budget_checks = 0;
  std::shared_ptr<FakeTrace> trace_ = std::make_shared<FakeTrace>();
  const std::string& run_id() const override { return run; }
  const std::string& workflow_id() const override { return wf; }
  const std::string& step_id() const override { return step; }
  bool stops_after_step() const override { return true; }
  bool use_retry_policy() const override { return retry_policy; }
  // std::exchange returns the old value, so the first call answers true and later ones false; the
  // target can be taken once.
  bool take_target() override { return !std::exchange(target_taken, true); }
  bool target_reached() const override { return target_taken; }
  bool cancelled() const override { return false; }
  Status check_budget() override {
    ++budget_checks;
    return {};
  }
  StepTrace* trace() override { return trace_.get(); }
};

TEST_F(DispatchTest, TraceAndDebugHooksAreCalledInOrder) {
  start(&system_clock());
  // The single answer repeats, so the number of attempts depends on the retry rules in force and
  // not on the script.
  scripted["flaky"] = {std::unexpected("e1")};
  save("tr", "[" + tool_step("a", "echo", R"({"v":"{{v}}"})") + "," +
                 R"({"id":"chk","name":"chk","do":{"assert":{"condition":{"equals":["1","2"]}}},"on_error":"skip"},)" +
                 tool_step("f", "flaky", "{}", R"(,"on_error":"abort")") + "]");
  auto trace = std::make_shared<FakeTrace>();
  // Has a trace object of its own, apart from the one in the request. That is why the status
  // changes are compared separately from the step calls.
  auto debug = std::make_shared<FakeDebug>();
  auto req = request("tr", Json{{"v", 7}});
  req.trace = trace;
  req.debug = debug;
  // The resume below addresses the run by this id, so it has to be set before the run starts.
  req.run_id = debug->run;
  auto fut = std::async(std::launch::async, [&] { return executor->execute_v2(std::move(req)); });
  ASSERT_TRUE(wait_for_event(sub, "step_run_paused"));
  executor->control().resume_run("dbg-run");
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // Ids are given in order of beginning: 1 for the root, 2 for a, 3 for chk, 4 for f. The root
  // begins first and finishes last, with the error of the step that ended it. The assertion makes
  // no attempt and reports its outcome as a verification; the abort policy, which elsewhere gives
  // three attempts, makes one here.
  EXPECT_EQ(trace->calls, (std::vector<std::string>{
                              "begin tr tr {}",
                              R"(begin tr a {"v":7})",
                              R"(attempt 1 {"v":7} ok ran echo {"v":7})",
                              R"(finish 2 ok tool_completed:ran echo {"v":7})",
                              R"(begin tr chk {"assert":{"condition":{"equals":["1","2"]}}})",
                              R"(finish 3 err Agent error: 断言失败: 'Equals { equals: [Lit("1"), Lit("2")] }' {"kind":"assert","passed":false})",
                              "begin tr f {}",
                              "attempt 1 {} err e1",
                              "finish 4 err Agent error: Tool 'flaky' (f): exhausted retries (1), last error: e1",
                              "finish 1 err Agent error: Tool 'flaky' (f): exhausted retries (1), last error: e1",
                          }));
  // Debug: paused after the selected step once; the retry budget is 0 without use_retry_policy.
  EXPECT_EQ(debug->trace_->calls, (std::vector<std::string>{"status paused", "status running"}));
  // A lower bound, since the check may run several times for a step; four is the number of steps
  // begun, the root included.
  EXPECT_GE(debug->budget_checks, 4);
}

// ---- secrets ---------------------------------------------------------------------------------------------

TEST_F(DispatchTest, SecretsAreMaskedInRecordsEventsAndSnapshots) {
  testing::ScopedEnv env;
  env.set("VELKOR_DISPATCH_TEST_DIR", "/srv/hidden-place");
  env.set("VELKOR_API_TOKEN", "tok-123");
  // The answer is JSON text and is captured as a tree, with the secret inside a longer string
  // three levels down.
  scripted["nested"] = {R"({"deep":{"list":["x hunter22 y"]}})"};
  // Equal to the value given for "pin", so the whole captured value is a secret of one character.
  scripted["exact"] = {"e"};
  save("sec",
       "[" +
           tool_step("a", "echo", R"({"pw":"{{pw}}","env":"{{ENV:VELKOR_DISPATCH_TEST_DIR}}","tok":"{{ENV:VELKOR_API_TOKEN}}"})",
                     R"(,"capture":"echoed")") +
           "," + tool_step("n", "nested", "{}", R"(,"capture":"tree")") + "," +
           tool_step("x", "exact", "{}", R"(,"capture":"copy")") + "]",
       R"([{"name":"pw","type":"string","sensitive":true},{"name":"pin","type":"string","sensitive":true}])");
  ASSERT_TRUE(run("sec", Json{{"pw", "hunter22"}, {"pin", "e"}}));
  // The tool saw the real values; the secret-looking environment name was refused.
  EXPECT_EQ(tool_calls[0], R"(echo {"pw":"hunter22","env":"/srv/hidden-place","tok":"{{ENV:VELKOR_API_TOKEN}}"})");
  const auto rec = newest("sec");
  // Looks at the complete record as text, so a secret is noticed in whatever field it stands.
  const std::string stored = to_compact(rec);
  EXPECT_EQ(stored.find("hunter22"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("/srv/hidden-place"), std::string::npos) << stored;
  // The snapshot masks every string at any depth; the one-character secret masks only an exact value,
  // so ordinary text keeps its letters.
  auto vars = vars_of("sec");
  EXPECT_EQ(vars["tree"]["deep"]["list"][0], "x [敏感值] y");
  EXPECT_EQ(vars["copy"], "[敏感值]");
  // The letter e is a secret too, yet "echo" must stay readable; replacing it everywhere would
  // make the record useless.
  EXPECT_NE(stored.find("ran echo"), std::string::npos);
  // A sensitive input is left out of the snapshot altogether and not stored in masked form.
  EXPECT_FALSE(vars.contains("pw"));
  for (const auto& e : drain(sub)) {
    const std::string text = dump_compact(e);
    EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
    EXPECT_EQ(text.find("/srv/hidden-place"), std::string::npos) << text;
  }
}

// A traced run shows its secrets with its trace's mark, so its record and events read as its trace files
// do; what templating read from the environment stays out of those files as it stays out of the record.
// The run's own error keeps the executor's mark.
TEST_F(DispatchTest, ATracedRunMasksItsTextsWithTheTracesMarkAndKeepsEnvironmentValuesOutOfItsFiles) {
  testing::ScopedEnv env;
  env.set("VELKOR_DISPATCH_TEST_DIR", "/srv/hidden-place");
  // The tool itself repeats the secret in its error, which carries it into the step's record, the
  // root's record, the events and the run's error.
  scripted["deny"] = {std::unexpected("login with hunter22 refused")};
  save("tsec",
       "[" + tool_step("a", "echo", R"({"pw":"{{pw}}","env":"{{ENV:VELKOR_DISPATCH_TEST_DIR}}"})") + "," +
           tool_step("b", "deny", "{}", R"(,"on_error":"abort")") + "]",
       R"([{"name":"pw","type":"string","sensitive":true}])");
  const Json given{{"pw", "hunter22"}};
  const Workflow wf = *store.get("tsec");
  auto req = request("tsec", given);
  // The recorder is created for this id, so it has to be set first and be the same in both places.
  req.run_id = "5f0c2a8e-3b1d-4c6e-9a7f-2d4b6c8e0a1f";
  auto rec = TraceRecorder::create(trace::run_secrets(wf.inputs, given), store.root(), wf, req.run_id, false,
                                   {clock, trace::kRunsKept});
  ASSERT_TRUE(rec) << rec.error();
  req.trace = *rec;
  const auto out = executor->execute_v2(std::move(req));
  ASSERT_FALSE(out);
  (*rec)->conclude(out, nullptr, false);

  const auto lines = records("tsec");
  ASSERT_EQ(lines.size(), 3u);
  // The records of the failed step and of the root; the first line belongs to the step that
  // succeeded and carries no such error.
  for (const std::string& line : {lines[1], lines[2]}) {
    EXPECT_NE(line.find("[redacted]"), std::string::npos) << line;
    for (const char* hidden : {"[敏感值]", "hunter22", "/srv/hidden-place"}) EXPECT_EQ(line.find(hidden), std::string::npos) << line;
  }
  for (const auto& e : drain(sub)) {
    const std::string text = dump_compact(e);
    // Limited to the events whose texts come from steps; the check for the executor's mark does
    // not extend to the others.
    if (e["event"] == "step_run_output" || e["event"] == "error") {
      EXPECT_EQ(text.find("[敏感值]"), std::string::npos) << text;
    }
  }
  ASSERT_TRUE(newest("tsec").error);
  // The run's error is masked by the executor and so shows a different mark from the step records
  // above.
  EXPECT_NE(newest("tsec").error->find("login with [敏感值] refused"), std::string::npos) << *newest("tsec").error;

  std::size_t files = 0;
  // Reads each regular file below the trace directory as bytes, so the check does not depend on
  // the files' formats or names.
  for (const auto& entry : std::filesystem::recursive_directory_iterator((*rec)->directory())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto bytes = read_file_bytes(entry.path());
    ASSERT_TRUE(bytes) << entry.path();
    for (const char* hidden : {"hunter22", "/srv/hidden-place"}) {
      EXPECT_EQ(bytes->find(hidden), std::string::npos) << entry.path() << ": " << *bytes;
    }
  }
  EXPECT_GE(files, 5u);  // definition, index and the three invocations
}

// ---- run bookkeeping ------------------------------------------------------------------------------------

// A run whose only failure its policy skipped went to its end: running again without "fresh" runs every
// step again (resuming would skip the whole root and end at once, run after run).
TEST_F(DispatchTest, ARunThatSkippedAStepIsNotResumedButRunAgain) {
  save("sk", "[" + tool_step("a", "echo") + "," + tool_step("b", "boom", "{}", R"(,"on_error":"skip")") + "]");
  scripted["boom"] = {std::unexpected("no")};
  ASSERT_TRUE(run("sk"));
  // The call returns success although the stored status is an error that speaks of skipped steps.
  // That stored status is what the second run finds.
  ASSERT_EQ(to_text(newest("sk").status), to_text(RunStatus::error("some steps skipped")));
  tool_calls.clear();
  RunRequest again = request("sk");
  // Allows the executor to resume, so the test shows that it decides against it.
  again.fresh = false;
  ASSERT_TRUE(executor->execute_v2(std::move(again)));
  // Both steps are called again, also the one that had succeeded in the first run.
  EXPECT_EQ(tool_calls, (std::vector<std::string>{"echo {}", "boom {}"}));
  EXPECT_EQ(records("sk"), (std::vector<std::string>{"a Success tool_completed:ran echo {}", "b Skipped", "sk Success seq_completed"}));
}

// The windows read the workflow back as soon as they are told a run has ended (the list, and the canvas,
// whose next run starts over after a failed one): the stored history already holds that run's outcome.
TEST_F(DispatchTest, ARunsEndIsAnnouncedOnlyOnceItsRecordIsStored) {
  save("end", "[" + tool_step("a", "echo") + "," + tool_step("b", "boom") + "]");
  struct Case {
    bool fails;
    std::string status;
  };
  for (const Case& c : {Case{false, "\"Success\""}, Case{true, R"({"Error":"Agent error: Tool 'boom' (b): exhausted retries (3), last error: no"})"}}) {
    SCOPED_TRACE(c.status);
    // The single answer is repeated, so the failing case uses up its three attempts; their delays
    // pass on the fake clock.
    scripted["boom"] = {c.fails ? std::expected<std::string, std::string>(std::unexpected("no")) : "fine"};
    // A subscription opened for this round sees none of the previous run's events, and it leaves
    // the fixture's own one alone.
    EventBus::Subscription reader = bus.subscribe();
    std::optional<RunRecord> read_back;
    std::string announced;
    // Plays the part of a window: it reads the store from another thread the moment the end is
    // announced. Reading after run() has returned would not show whether the record was stored
    // before the event.
    std::thread page([&] {
      const auto until = std::chrono::steady_clock::now() + kBound;
      while (std::chrono::steady_clock::now() < until) {
        auto r = reader.recv(1s);
        if (!r.event || !std::holds_alternative<event::RunCompleted>(*r.event)) continue;
        announced = dump_compact(to_value(std::get<event::RunCompleted>(*r.event).status));
        // If the record were stored after the announcement, this could find the run still
        // unfinished or not find it at all.
        if (auto wf = store.get("end"); wf && !wf->run_history.empty()) read_back = wf->run_history.front();
        return;
      }
    });
    const auto out = run("end");
    // Joining first makes the thread's writes to the two results visible here and keeps the
    // captured locals alive until it is done.
    page.join();
    EXPECT_EQ(out.has_value(), !c.fails);
    EXPECT_EQ(announced, c.status);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(read_back->run_id, newest("end").run_id);
    EXPECT_EQ(dump_compact(to_value(read_back->status)), c.status);
    EXPECT_TRUE(read_back->finished_at.has_value());
  }
}

TEST_F(DispatchTest, ResumeSkipsExactlyTheCompletedPathsOfAStepThatRunsTwice) {
  save("rs", R"([{"id":"l","name":"l","do":{"loop":{"repeat":2,"do":[)" + tool_step("x", "flaky") + "]}}}]");
  // Pass 0 takes "ok", and pass 1 takes the three errors and fails the run. The last "ok" is left
  // for the resumed run.
  scripted["flaky"] = {"ok", std::unexpected("e"), std::unexpected("e"), std::unexpected("e"), "ok"};
  ASSERT_FALSE(run("rs"));
  tool_calls.clear();
  auto req = request("rs");
  req.fresh = false;
  auto second = executor->execute_v2(std::move(req));
  ASSERT_TRUE(second) << second.error().to_string();
  // One call, for pass 1. Both passes contain a step with the id x, so skipping by id and not by
  // full path would have skipped this one too.
  EXPECT_EQ(tool_calls, (std::vector<std::string>{"flaky {}"}));
  const auto recs = records("rs");
  EXPECT_NE(std::find(recs.begin(), recs.end(), "l#1/x Success tool_completed:ok"), recs.end());
}

TEST(UserCancel, TheMarkNamesTheRunItStopped) {
  RunControl control;
  auto first = control.register_run("r1", "wf");
  // The cancel names the workflow, but the mark is kept for the run that was active under it.
  control.cancel_by_user("wf");
  EXPECT_TRUE(first->cancelled());
  // Ends the first run before a second one is registered for the same workflow.
  first.reset();
  auto later = control.register_run("r2", "wf");
  EXPECT_FALSE(control.take_user_cancelled("r2"));
  EXPECT_TRUE(control.take_user_cancelled("r1"));
  // Taking the mark removes it, so it is reported once.
  EXPECT_FALSE(control.take_user_cancelled("r1"));
}

TEST(RunState, EndingARunClearsItsStateAndNoOtherRunsState) {
  RunControl control;
  auto a = control.register_run("a", "wf");
  auto b = control.register_run("b", "other");
  // Leaves the run with two kinds of state, a secret and a pending pause, which its end has to
  // clear.
  a->set_secrets({"s3cret"});
  control.pause("wf");
  a.reset();
  EXPECT_FALSE(control.has_pending_pause("wf"));
  auto next = control.register_run("a2", "wf");
  // A pause meant for the ended run must not stop the next run of the same workflow.
  EXPECT_FALSE(next->pause_requested());
  // The text comes back unmasked because the secrets registered for that run are gone.
  EXPECT_EQ(control.redact("a", "s3cret"), "s3cret");
  control.pause("other");
  // The other run was registered all along and still answers to its own workflow's pause.
  EXPECT_TRUE(b->pause_requested());
}

TEST(ActiveRun, OneRunAtATimeWithRefusalsBySource) {
  testing::FakeClock clock;
  ActiveRunSlot slot(clock);
  bool busy = false;
  // Reports work outside the slot. The callback reads the local variable, so the test can change
  // the answer later.
  slot.set_busy_provider([&] { return busy; });
  {
    // The slot belongs to this guard; it is released at the end of the inner block, which the
    // empty info() afterwards confirms.
    auto held = slot.acquire("wf", RunSource::Ui);
    ASSERT_TRUE(held);
    auto info = slot.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->source, "ui");
    // The length of a UUID in its usual text form, made up because no id was passed.
    EXPECT_EQ(info->run_id.size(), 36u);
    EXPECT_EQ(info->started_at_ms, 1'700'000'000'000u);
    auto agent = slot.acquire("x", RunSource::Leader);
    ASSERT_FALSE(agent);
    // The refusal depends on who asks: this source is told who holds the slot, while the schedule
    // gets a general message.
    EXPECT_EQ(agent.error().to_string(), "Agent error: 工作流正在执行中，请等待完成后重试（当前：ui）");
    auto sched = slot.acquire("x", RunSource::Schedule);
    ASSERT_FALSE(sched);
    EXPECT_EQ(sched.error().to_string(), "Agent error: 当前有任务执行中，暂不可用！");
  }
  EXPECT_FALSE(slot.info());
  busy = true;
  // The slot is free here, so the refusal comes from the busy provider alone. The workflow agent
  // is let through in the same situation.
  EXPECT_FALSE(slot.acquire("x", RunSource::Plugin));
  auto agent = slot.acquire("x", RunSource::WorkflowAgent, "debug-7");
  ASSERT_TRUE(agent);
  EXPECT_EQ(slot.info()->run_id, "debug-7");
  EXPECT_EQ(slot.info()->source, "workflow");
}

TEST(ActiveRun, ConcurrentClaimsLetExactlyOneThrough) {
  ActiveRunSlot slot;
  std::atomic<int> won{0};
  // Declared outside the threads' block so that the winner keeps the slot until all have tried.
  // Were the guard released inside the thread, a later one could win as well and the count would
  // vary.
  std::vector<std::optional<ActiveRunGuard>> guards(8);
  {
    // The threads are joined at the end of this block, so the count below is final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto g = slot.acquire("wf" + std::to_string(i), RunSource::Schedule);
        if (g) {
          ++won;
          // Each thread writes to the element of its own index, so the vector needs no lock.
          guards[i].emplace(std::move(*g));
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
}

// ---- chat and MCP steps through the engine's bodies ----------------------------------------------------

struct FakeBodies final : ExternalStepBodies {
  Result<std::string> run_chat(RunContext& run, const Step&, const action::Chat& chat, std::uint32_t depth) override {
    // The body sees the variables of its scope (here a loop pass's copy) and its workflow.
    return chat.message + " " + dump_compact(run.step_variables()["_index"]) + " " + run.step_workflow_id() + " " +
           std::to_string(depth);
  }
  Result<std::string> run_mcp(RunContext&, const Step&, const McpDef& mcp) override {
    // Fails for any server, so the test can see the failure pass through the step's policy.
    return fail(VelkorError::agent("no server " + mcp.server));
  }
};

TEST_F(DispatchTest, ChatAndMcpStepsGoToTheEngineBodiesOrSayTheyAreMissing) {
  save("ch", R"([{"id":"l","name":"l","do":{"loop":{"repeat":1,"do":[{"id":"c","name":"c","do":{"chat":"hi"}}]}}},
                {"id":"m","name":"m","on_error":"skip","do":{"mcp":{"server":"s","tool":"t","with":{}}}}])");
  FakeBodies bodies;
  options.external = &bodies;
  start();
  ASSERT_TRUE(run("ch"));
  auto recs = records("ch");
  // The message, index 0, workflow id and depth 2: the root is at 0, the loop at 1 and the chat
  // step at 2.
  EXPECT_EQ(recs[0], "l#0/c Success hi 0 ch 2");
  EXPECT_EQ(recs[2], "m Skipped");

  // Rebuilding without the bodies shows that a chat step then fails with an explanation naming the
  // step.
  options.external = nullptr;
  start();
  save("ch2", R"([{"id":"c","name":"talk","do":{"chat":"hi"}}])");
  auto out = run("ch2");
  ASSERT_FALSE(out);
  EXPECT_NE(records("ch2")[0].find("Chat step 'talk': the workflow engine has no model service"), std::string::npos);
}

TEST_F(DispatchTest, UserStopIsReportedForTheRunItStoppedOnly) {
  start(&system_clock());
  save("us", "[" + tool_step("b", "block") + "]");
  auto req = request("us");
  // A fixed id, because the mark is asked for by run id at the end.
  req.run_id = "first-run";
  auto fut = std::async(std::launch::async, [&] { return executor->execute_v2(std::move(req)); });
  ASSERT_TRUE(wait_for_event(sub, "step_run_started"));
  // The first event is the root's, the second that of the step whose tool blocks until it is
  // stopped.
  ASSERT_TRUE(wait_for_event(sub, "step_run_started"));
  executor->cancel_by_user("us");
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // Replaces the steps under the same workflow id, so the two runs differ in nothing but their run
  // ids as far as the mark is concerned.
  save("us", "[" + tool_step("e", "echo") + "]");
  auto later = request("us");
  later.run_id = "second-run";
  ASSERT_TRUE(executor->execute_v2(std::move(later)));
  // Asked first for the run that ended normally; this must neither report the stop nor remove the
  // mark of the other run.
  EXPECT_FALSE(executor->take_user_cancelled("second-run"));
  EXPECT_TRUE(executor->take_user_cancelled("first-run"));
}

}  // namespace dispatch_test
}  // namespace velkor::workflow
