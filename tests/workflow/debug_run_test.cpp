/*
 * Follows a debug run of a workflow from the editor's request to the files it leaves behind.
 * read_debug_request decodes the request, prepare_debug checks it, writes the run's directory and
 * enters a session in a DebugSessions table, and run_debug executes that session and takes it out
 * of the table again. While a run is going, other threads reach it through the table to pause,
 * resume or cancel it. The fixture connects a real store and executor to a tool that records which
 * steps ran. The tests before it exercise the reader, the step search, the budget and the table
 * separately.
 */
#include "workflow/debug_run.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_clock.hpp"
#include "support/held_pipe.hpp"
#include "support/temp_env.hpp"
#include "trace_fake_dispatcher.hpp"
#include "utils/fs.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace debug_run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trace_testing::Gate;
using trace_testing::TracingSteps;
using trace_testing::wait_for_event;

// The id is also passed as parameter n, which is how the fixture's tool callback can tell which
// step called it.
Step tool(std::string id, std::string name = "echo") {
  Step s;
  s.id = id;
  s.name = "step " + id;
  s.action = action::Tool{std::move(name), Json{{"n", id}}};
  return s;
}

Json steps_json(const std::vector<Step>& steps) { return workflow::to_value(steps); }

TEST(DebugRequestReader, ObjectArrayAndModeForms) {
  const Json steps = steps_json({tool("a")});
  // The object form is lenient in places: the unknown key extra is ignored, a null source reads as
  // absent, and inputs may be left out.
  auto full = read_debug_request(Json{{"workflow_id", "wf"}, {"steps", steps}, {"selected_step_id", "a"},
                                      {"mode", "through"}, {"variables", {{"x", 1}}}, {"use_retry_policy", true},
                                      {"source", nullptr}, {"extra", 1}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode, DebugMode::Through);
  EXPECT_TRUE(full->use_retry_policy);
  EXPECT_FALSE(full->source);
  EXPECT_FALSE(full->inputs);
  EXPECT_EQ(full->variables.at("x"), 1);

  // The array form is positional, so the order of these nine values matters. The mode may also be
  // an object with the mode's name as its key and null as its value. Here inputs is present but
  // empty, which the reader keeps distinct from the absent inputs above.
  auto array = read_debug_request(Json::array({"wf", steps, Json::array(), "a", {{"node", nullptr}}, Json::object(),
                                               Json::object(), false, {{"from", "editor"}}}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->mode, DebugMode::Node);
  EXPECT_TRUE(array->inputs && array->inputs->empty());
  EXPECT_EQ(array->source, Json({{"from", "editor"}}));

  struct Case {
    Json value;
    std::string error_part;
  };
  // The mode name is case-sensitive, and variables may not be null even though source may. The
  // array form needs exactly nine elements: two are too few and ten too many. Only a fragment of
  // each message is compared.
  const std::vector<Case> bad = {
      {Json{{"steps", steps}, {"selected_step_id", "a"}, {"mode", "node"}}, "missing field `workflow_id`"},
      {Json{{"workflow_id", "wf"}, {"steps", steps}, {"selected_step_id", "a"}, {"mode", "Node"}}, "`node` or `through`"},
      {Json{{"workflow_id", "wf"}, {"steps", steps}, {"selected_step_id", "a"}, {"mode", "node"}, {"variables", nullptr}},
       "variables"},
      {Json::array({"wf", steps}), "struct DebugRequest with 9 elements"},
      {Json::array({"wf", steps, nullptr, "a", "node", Json::object(), Json::object(), false, nullptr, 1}),
       "fewer elements in array"},
  };
  for (const auto& c : bad) {
    auto r = read_debug_request(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(DebugFindStep, DepthFirstIntoContainersButNotCalls) {
  Step inner = tool("inner");
  Step loop;
  loop.id = "loop";
  // The step inner exists only in the loop's body, so finding it proves that the search descends.
  loop.action = action::Loop{LoopDef{std::nullopt, 2, std::nullopt, 100, {inner}}};
  Step call;
  call.id = "call";
  call.action = action::Call{"other", Json()};
  const std::vector<Step> steps = {tool("a"), loop, call};
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(find_step(steps, "inner"), nullptr);
  EXPECT_EQ(find_step(steps, "inner")->id, "inner");
  EXPECT_EQ(find_step(steps, "missing"), nullptr);
}

TEST(DebugSessionBudget, TenThousandChecksPassAndACancelledSessionFailsWithoutCounting) {
  // The budget and the cancel flag work on a session built with null pointers, so neither check
  // needs a store or a recorder.
  DebugSession s("r", "wf", nullptr, "a", nullptr, {}, {}, false, false);
  // The limit is inclusive: with a budget of 10000, checks 1 to 10000 pass and check 10001 is the
  // first to fail.
  for (std::uint64_t i = 0; i < kDebugStepBudget; ++i) ASSERT_TRUE(s.check_budget()) << i;
  auto over = s.check_budget();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Agent error: debug_step_budget_exceeded");
  DebugSession c("r2", "wf", nullptr, "a", nullptr, {}, {}, false, false);
  c.request_cancel();
  EXPECT_EQ(c.check_budget().error().to_string(), "Agent error: debug_cancelled");
  // The cancel flag is looked at before the counter moves, so a refused check leaves the count at
  // zero.
  EXPECT_EQ(c.steps_taken(), 0u);
  EXPECT_TRUE(c.wait_cancelled(0ms));
  // The first call takes the target and later ones get false, so the session treats its target as
  // reached only once.
  EXPECT_TRUE(c.take_target());
  EXPECT_FALSE(c.take_target());
}

// A stop by workflow id (the window's stop, the shortcut, the phone) reaches every debug run of that
// workflow and no other's.
TEST(DebugSessionTable, AStopOfAWorkflowFlagsEveryDebugRunOfItAndNoOther) {
  DebugSessions sessions;
  const std::pair<const char*, const char*> runs[] = {{"r1", "wf"}, {"r2", "wf"}, {"r3", "other"}};
  for (const auto& [run, workflow] : runs) {
    sessions.insert(std::make_shared<DebugSession>(run, workflow, nullptr, "a", nullptr, std::map<std::string, Json>{},
                                                   std::map<std::string, Json>{}, false, false));
  }
  EXPECT_TRUE(sessions.has_workflow("wf"));
  EXPECT_FALSE(sessions.has_workflow("w"));
  // "w" is a prefix of "wf", so a comparison by prefix would flag two sessions here.
  EXPECT_EQ(sessions.cancel_workflow("w"), 0u) << "ids compare whole";
  EXPECT_EQ(sessions.cancel_workflow("wf"), 2u);
  const std::pair<const char*, bool> flagged[] = {{"r1", true}, {"r2", true}, {"r3", false}};
  for (const auto& [run, cancelled] : flagged) {
    // Flagging leaves a session in the table: find still returns all three, and the stop takes
    // effect at a run's next budget check.
    EXPECT_EQ(sessions.find(run)->cancelled(), cancelled) << run;
    EXPECT_EQ(sessions.find(run)->check_budget().has_value(), !cancelled) << run;
  }
}

// Members are initialised in the order they are declared, and that order matters: store is built
// from dir and clock, and executor from steps, so each must come after what it uses.
class DebugRunTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  WorkflowStore store{dir / "workflows", clock};
  EventBus bus;
  TracingSteps steps;
  // The real clock: a debug run always has a time limit, which a fake clock's sleep would pass at once.
  Executor executor{steps, ExecutorOptions{nullptr, [](const Workflow& wf, const std::vector<ToolDefinition>& t) {
                                             return Compiler::validate_workflow_with(wf, t, nullptr);
                                           }}};
  DebugSessions sessions;
  // Guards ran, because the tool callback runs on another thread in the tests that start a run
  // with std::async.
  std::mutex ran_mutex;
  std::vector<std::string> ran;

  void SetUp() override {
    Workflow wf;
    wf.id = "flow";
    wf.name = "Flow";
    // Set above the debug limit on purpose, so that the cap to 300 seconds can be seen in the
    // written files.
    wf.timeout_secs = 600;
    wf.steps = {tool("a"), tool("b"), tool("c")};
    ASSERT_TRUE(store.save(wf));
  }

  // The steps to run come from the request and not from the stored workflow, so a test can send
  // steps that the store has never seen.
  DebugRequest request(std::vector<Step> s, std::string target, DebugMode mode) {
    DebugRequest r;
    r.workflow_id = "flow";
    r.steps = std::move(s);
    r.selected_step_id = std::move(target);
    r.mode = mode;
    return r;
  }

  RunRequest base() {
    RunRequest r;
    r.events = &bus;
    // Stands in for every tool: it notes the step's n under the lock and succeeds, so ran ends up
    // as the list of executed steps in order.
    r.tools = [this](const std::string&, const Json& params, std::stop_token) -> std::expected<std::string, std::string> {
      std::lock_guard lock(ran_mutex);
      ran.push_back(params.value("n", ""));
      return "ok " + params.value("n", "");
    };
    return r;
  }

  Result<std::string> run(const std::shared_ptr<DebugSession>& s) {
    // run_debug is handed a function instead of the executor, along with a base request that it
    // can complete before passing it on.
    return run_debug(s, sessions, [this](RunRequest r) { return executor.execute_v2(std::move(r)); }, base());
  }

  // Reads the file afresh on each call, so the same helper shows the index as prepared before a
  // run and as finished after it.
  Json index(const std::shared_ptr<DebugSession>& s) {
    return Json::parse(*read_file_bytes(s->recorder()->directory() / "index.json"));
  }
};

TEST_F(DebugRunTest, PreparationRefusesUnknownWorkflowsAndStepsBeforeWritingAnything) {
  auto r = request({tool("a")}, "a", DebugMode::Node);
  r.workflow_id = "nope";
  EXPECT_EQ(prepare_debug(r, store, sessions).error(), "workflow_not_found");
  EXPECT_EQ(prepare_debug(request({tool("a")}, "zz", DebugMode::Through), store, sessions).error(),
            "debug_step_not_found");
  // Both refusals come before any side effect: there is no directory on disk and no session in the
  // table.
  EXPECT_FALSE(fs::exists(store.root() / ".editor-runs"));
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(DebugRunTest, PreparationWritesTheDebugFilesAndCapsTheTimeLimit) {
  auto r = request({tool("a"), tool("b")}, "b", DebugMode::Node);
  r.variables = {{"x", 1}};
  r.source = Json{{"from", "editor"}};
  auto s = prepare_debug(r, store, sessions, {&clock, std::nullopt});
  ASSERT_TRUE(s) << s.error();
  const fs::path d = (*s)->recorder()->directory();
  EXPECT_EQ(d, store.root() / ".editor-runs" / "flow" / "debug" / (*s)->run_id());
  const Json prov = Json::parse(*read_file_bytes(d / "provenance.json"));
  // The stored workflow allows 600 seconds and the debug run is held to 300.
  EXPECT_EQ(prov["timeout_secs"], 300);
  EXPECT_EQ(prov["step_budget"], 10000);
  EXPECT_EQ(prov["variables"], Json({{"x", 1}}));
  const Json idx = index(*s);
  EXPECT_EQ(idx["debug"], true);
  EXPECT_EQ(idx["status"], "running");
  std::vector<std::string> keys;
  // Collects the keys in iteration order. The expected list is not alphabetical, so the comparison
  // also requires a Json type that keeps insertion order.
  for (const auto& [k, v] : idx["source"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "selected_step_id", "source", "timeout_secs", "step_budget",
                                            "use_retry_policy"}));
  // definition.json holds every step the editor sent; workflows.json the reduced copy that runs.
  EXPECT_EQ(Json::parse(*read_file_bytes(d / "definition.json"))["steps"].size(), 2u);
  const Json frozen = Json::parse(*read_file_bytes(d / "workflows.json"));
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(frozen[0]["steps"].size(), 1u);
  // The session is in the table as soon as preparation returns, so control calls can find it
  // before the run starts.
  EXPECT_EQ(sessions.find((*s)->run_id()), *s);
}

// A pipe where the parameter file should be (its ordinary open waits for a writer) is no parameter file: the
// preparation answers at once.
TEST_F(DebugRunTest, PreparationBesideAPipeWhereTheParameterFileShouldBe) {
  const fs::path pipe = store.root() / "flow" / "params.json";
  ASSERT_TRUE(testing::make_pipe(pipe));
  // Begins as an error because a default std::expected would hold a null pointer as its value; if
  // the preparation never assigned it, the check below would pass and the line after it would
  // dereference null.
  std::expected<std::shared_ptr<DebugSession>, std::string> prepared = std::unexpected(std::string("not prepared"));
  EXPECT_TRUE(testing::ends_within_bound(
      [&] { prepared = prepare_debug(request({tool("a")}, "a", DebugMode::Node), store, sessions); }, pipe));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE((*prepared)->variables().contains("params"));
}

TEST_F(DebugRunTest, NodeModeRunsTheSelectedStepAlone) {
  auto s = prepare_debug(request({tool("a"), tool("b"), tool("c")}, "b", DebugMode::Node), store, sessions);
  ASSERT_TRUE(s) << s.error();
  auto result = run(*s);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  EXPECT_EQ(index(*s)["status"], "success");
  // run_debug removes the session when the run ends, so a finished run cannot be controlled any
  // more.
  EXPECT_EQ(sessions.size(), 0u);
  // The stored workflow is untouched by the debug run: its history lives in the frozen store.
  EXPECT_TRUE(store.get("flow")->run_history.empty());
}

TEST_F(DebugRunTest, ThroughModePausesAfterTheTargetAndResumes) {
  auto s = prepare_debug(request({tool("a"), tool("b"), tool("c")}, "a", DebugMode::Through), store, sessions);
  ASSERT_TRUE(s) << s.error();
  // Subscribes before the run starts; done afterwards, the pause could be published before anyone
  // listened and the wait would miss it.
  auto sub = bus.subscribe();
  auto running = std::async(std::launch::async, [&] { return run(*s); });
  ASSERT_TRUE(wait_for_event<event::StepRunPaused>(sub));
  {
    std::lock_guard lock(ran_mutex);
    EXPECT_EQ(ran, std::vector<std::string>{"a"});
  }
  // A second pause and an unknown action change nothing; another workflow's id reaches no session.
  EXPECT_TRUE(sessions.control("flow", (*s)->run_id(), "pause", executor.control()));
  // Action names are case-sensitive, so "Cancel" is an unknown action and not a cancel.
  EXPECT_EQ(sessions.control("flow", (*s)->run_id(), "Cancel", executor.control()).error(), "invalid_debug_control");
  EXPECT_EQ(sessions.control("other", (*s)->run_id(), "resume", executor.control()).error(), "debug_session_not_active");
  EXPECT_TRUE(sessions.control("flow", (*s)->run_id(), "resume", executor.control()));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().to_string();
  // Resuming continues after the target and does not repeat it: a appears once, followed by b and
  // c.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(index(*s)["status"], "success");
  EXPECT_EQ(sessions.control("flow", (*s)->run_id(), "resume", executor.control()).error(), "debug_session_not_active");
}

TEST_F(DebugRunTest, ADebugRunPausedAtItsTargetCanBeCancelled) {
  auto s = prepare_debug(request({tool("a"), tool("b")}, "a", DebugMode::Through), store, sessions);
  ASSERT_TRUE(s) << s.error();
  auto sub = bus.subscribe();
  auto running = std::async(std::launch::async, [&] { return run(*s); });
  ASSERT_TRUE(wait_for_event<event::StepRunPaused>(sub));
  // The run is waiting at its pause, so the cancel has to wake it as well as flag it; otherwise
  // the wait below would time out.
  EXPECT_TRUE(sessions.control("flow", (*s)->run_id(), "cancel", executor.control()));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  // The target had already run when the pause came, and b must not start after the cancel.
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  const Json idx = index(*s);
  EXPECT_EQ(idx["status"], "cancelled");
  // A cancelled run is closed like any other and still gets its finishing time.
  EXPECT_NE(idx["finished_at"], nullptr);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(DebugRunTest, ThroughModeThatNeverReachesItsTargetFails) {
  Step wait;
  wait.id = "w";
  wait.name = "confirm";
  // The target sits inside the wait step. The search finds it there, so preparation succeeds, but
  // this run never enters those steps.
  wait.action = action::Wait{"ok?", {tool("hidden")}};
  auto s = prepare_debug(request({tool("a"), wait}, "hidden", DebugMode::Through), store, sessions);
  ASSERT_TRUE(s) << s.error();
  auto sub = bus.subscribe();
  // No second thread is needed: the target is never reached, so there is no pause to resume from.
  auto result = run(*s);
  ASSERT_FALSE(result);
  const std::string missed = "Agent error: debug_target_not_reached: the execution path did not reach the selected node";
  EXPECT_EQ(result.error().to_string(), missed);
  const Json idx = index(*s);
  EXPECT_EQ(idx["status"], "error");
  EXPECT_EQ(idx["error"], missed);
  // The windows and the run's record say what the editor is told: the run failed, and why.
  const auto completed = wait_for_event<event::RunCompleted>(sub);
  ASSERT_TRUE(completed);
  EXPECT_EQ(to_value(completed->status), Json({{"Error", missed}}));
  // Reads the history from the session's own store, the frozen copy the run used, and not from the
  // fixture's store.
  const auto record = (*s)->store().get("flow")->run_history.front();
  EXPECT_EQ(record.run_id, (*s)->run_id());
  EXPECT_EQ(to_value(record.status), Json({{"Error", missed}}));
  EXPECT_EQ(record.error, missed);
}

}  // namespace debug_run_test
}  // namespace velkor::workflow
