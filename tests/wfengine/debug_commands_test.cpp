/*
 * Drives the debug commands by name through a CommandRegistry, against a host that tests can
 * inspect and put into chosen states. Jobs handed to launch run on their own threads, while
 * execute sends the run's events to the bus and answers the tool calls itself. The outcome is read
 * from the command's answer, the lease flag and the index file kept under .editor-runs. Once a run
 * has started, join_jobs has to come before the checks on its index and on the lease, because the
 * job may still be working when the command answers.
 */
#include "wfengine/debug_commands.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>

#include "../workflow/trace_fake_dispatcher.hpp"
#include "support/recorded_fixture.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "wfengine/trace_commands.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_write.hpp"

namespace velkor::wfengine {
namespace debug_commands_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velkor::workflow;
using trace_testing::Gate;
using trace_testing::TracingSteps;
using trace_testing::wait_for_event;

// The argument n carries the step's id, which TestHost's tool callback echoes: step a is answered
// with "ok a".
Step tool(std::string id) {
  Step s;
  s.id = id;
  s.name = "step " + id;
  s.action = action::Tool{"echo", Json{{"n", id}}};
  return s;
}

// The engine as the commands see it: a real store and executor, a lease counter, an engine lock that the
// run routine holds for reading while the run lasts (as the engine does), and the jobs' threads.
class TestHost final : public DebugRunHost {
 public:
  explicit TestHost(const fs::path& root) : store_(root) {}
  // Joins what join_jobs has not already taken, as destroying a joinable std::thread ends the
  // process. The body runs before any member is destroyed, so a job that is finishing can still
  // use the store, the bus and the executor.
  ~TestHost() override {
    for (auto& t : jobs_) t.join();
  }

  // Active runs are looked up under the fixed id "flow", the workflow SetUp saves; agent_busy lets
  // a test claim the engine is occupied without running anything.
  bool busy() override { return !executor_.control().active_runs("flow").empty() || agent_busy; }
  // The lease is a shared_ptr that holds no object, only a deleter, which runs when the last copy
  // goes and clears leased_. Its stored pointer is null, so callers must test the expected, not
  // the pointer inside it. The deleter uses this, so the host must outlive every copy.
  std::expected<std::shared_ptr<void>, std::string> acquire_lease() override {
    std::lock_guard lock(mutex_);
    if (leased_) return std::unexpected(std::string("lease refused"));
    leased_ = true;
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard l(mutex_);
      leased_ = false;
    });
  }
  void refresh_runtime() override { ++refreshes; }
  const WorkflowStore& store() override { return store_; }
  std::optional<std::vector<ToolDefinition>> tool_definitions() override { return std::nullopt; }
  RunControl& run_control() override { return executor_.control(); }
  Result<std::string> execute(RunRequest r) override {
    // Held until the executor returns, pauses included, so a paused run keeps any writer of
    // engine_lock waiting.
    std::shared_lock engine(engine_lock);
    r.events = &bus;
    r.tools = [](const std::string&, const Json& p, std::stop_token) -> std::expected<std::string, std::string> {
      return "ok " + p.value("n", "");
    };
    return executor_.execute_v2(std::move(r));
  }
  // The thread starts at once. jobs_ is not covered by mutex_, so launch must not overlap with
  // join_jobs.
  void launch(std::function<void()> job) override { jobs_.emplace_back(std::move(job)); }

  bool leased() {
    std::lock_guard lock(mutex_);
    return leased_;
  }
  // Clearing the list matters: the destructor joins whatever is left in it, and joining a thread
  // twice throws.
  void join_jobs() {
    for (auto& t : jobs_) t.join();
    jobs_.clear();
  }

  WorkflowStore store_;
  EventBus bus;
  // Public so that a test can take it exclusively and play the writer.
  std::shared_mutex engine_lock;
  bool agent_busy = false;
  int refreshes = 0;

 private:
  TracingSteps steps_;
  // Must stay declared after steps_, since members are initialised in declaration order and the
  // executor is built from it.
  Executor executor_{steps_, ExecutorOptions{nullptr,
                                             [](const Workflow& wf, const std::vector<ToolDefinition>& t) {
                                               return Compiler::validate_workflow_with(wf, t, nullptr);
                                             }}};
  std::mutex mutex_;
  bool leased_ = false;
  std::vector<std::thread> jobs_;
};

class DebugCommandsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir / "workflows");
  std::shared_ptr<DebugSessions> sessions = std::make_shared<DebugSessions>();
  CommandRegistry registry;

  void SetUp() override {
    Workflow wf;
    wf.id = "flow";
    wf.name = "Flow";
    wf.steps = {tool("a"), tool("b")};
    ASSERT_TRUE(host->store_.save(wf));
    register_debug_commands(registry, host, sessions);
  }

  // The steps travel in the request and equal the saved ones, so a test can name a target missing
  // from both, such as "zz".
  Json request(std::string target, std::string mode) {
    return Json{{"request",
                 {{"workflow_id", "flow"},
                  {"steps", workflow::to_value(std::vector<Step>{tool("a"), tool("b")})},
                  {"selected_step_id", target},
                  {"mode", mode}}}};
  }
  // The workflow id can be overridden to pair a live run id with the wrong workflow.
  Json control(const std::string& run, const std::string& action, const std::string& wf = "flow") {
    return Json{{"workflowId", wf}, {"runId", run}, {"action", action}};
  }
  // The file's content is dereferenced unchecked, so the run must have written its index; tests
  // call this after join_jobs.
  Json index(const std::string& run) {
    return Json::parse(
        *read_file_bytes(host->store_.root() / ".editor-runs" / "flow" / "debug" / run / "index.json"));
  }
};

TEST_F(DebugCommandsTest, APausedDebugRunIsCancelledWhileAWriterWaitsForTheEngine) {
  // Subscribed before the run starts, so the pause cannot be published before anyone listens.
  auto sub = host->bus.subscribe();
  auto started = registry.invoke("wf_debug_run", request("a", "through"));
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["run_id"];
  // From here the run is known to be paused inside execute, with engine_lock held for reading.
  ASSERT_TRUE(wait_for_event<event::StepRunPaused>(sub));
  EXPECT_EQ(host->refreshes, 1);

  // Nothing else starts while it holds the lease, paused or not.
  EXPECT_EQ(registry.invoke("wf_debug_run", request("a", "node")).error(), kBusyText);
  // The run id is the live one; the workflow id alone makes the session not match.
  EXPECT_EQ(registry.invoke("wf_debug_control", control(run, "pause", "other")).error(), "debug_session_not_active");
  // Action names are case-sensitive: "Cancel" is refused where "cancel" is accepted below.
  EXPECT_EQ(registry.invoke("wf_debug_control", control(run, "Cancel")).error(), "invalid_debug_control");

  // A writer waiting for the engine must not keep the paused run from being cancelled.
  std::thread writer([&] { std::unique_lock w(host->engine_lock); });
  auto cancelled = registry.invoke("wf_debug_control", control(run, "cancel"));
  EXPECT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, Json(nullptr));
  // The writer gets the lock only after execute has let go of it, so this join would hang if the
  // cancel had not ended the run.
  writer.join();
  host->join_jobs();
  EXPECT_EQ(index(run)["status"], "cancelled");
  EXPECT_FALSE(host->leased());
  // An ended run is refused with the same words as a run of another workflow.
  EXPECT_EQ(registry.invoke("wf_debug_control", control(run, "resume")).error(), "debug_session_not_active");
}

TEST_F(DebugCommandsTest, ANodeRunAnswersWithItsRunIdAndEndsInItsTrace) {
  auto started = registry.invoke("wf_debug_run", request("b", "node"));
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["run_id"];
  // run_id is the whole answer; the result of the run has to be read from its trace.
  EXPECT_EQ(started->size(), 1u);
  host->join_jobs();
  const Json idx = index(run);
  EXPECT_EQ(idx["status"], "success");
  // Selecting b alone still records two invocations, and b's is the second.
  ASSERT_EQ(idx["invocations"].size(), 2u);
  EXPECT_EQ(idx["invocations"][1]["step_id"], "b");
  EXPECT_FALSE(host->leased());
  EXPECT_EQ(sessions->size(), 0u);
}

TEST_F(DebugCommandsTest, RefusalsLeaveTheLeaseFree) {
  auto missing = request("a", "node");
  missing["request"]["workflow_id"] = "nope";
  EXPECT_EQ(registry.invoke("wf_debug_run", missing).error(), "workflow_not_found");
  EXPECT_EQ(registry.invoke("wf_debug_run", request("zz", "node")).error(), "debug_step_not_found");
  EXPECT_FALSE(host->leased());
  host->agent_busy = true;
  EXPECT_EQ(registry.invoke("wf_debug_run", request("a", "node")).error(), kBusyText);
  // None of the refusals above may leave a trace folder behind, so they have to come before
  // anything is written.
  EXPECT_FALSE(fs::exists(host->store_.root() / ".editor-runs"));
  EXPECT_FALSE(registry.invoke("wf_debug_run", Json::object()));
}

// The canvas's debug panel shows these refusals (frontend/tests/fixtures/answers/debug_refusals.json) in the
// page's words: each is what the debug and trace commands answer, as the window receives it. With
// VELKOR_RECORD_EVENTS=1 they are written over the fixture; otherwise they must equal it.
TEST_F(DebugCommandsTest, TheRefusalsThePanelShowsAreTheOnesItsTestsRead) {
  register_trace_commands(registry, [this] { return host->store_.root(); });
  // Returns an empty string when a command unexpectedly succeeds, so the failure is reported and
  // the remaining refusals are still collected.
  const auto refusal = [&](const std::string& command, const Json& args) {
    auto out = registry.invoke(command, args);
    EXPECT_FALSE(out) << command << " " << args.dump();
    return out ? std::string() : out.error();
  };
  auto deleted = request("a", "node");
  deleted["request"]["workflow_id"] = "deleted";
  Json refusals = Json::object();
  refusals["wf_debug_run"]["workflow deleted"] = refusal("wf_debug_run", deleted);
  refusals["wf_debug_run"]["step not in the steps"] = refusal("wf_debug_run", request("zz", "node"));
  // Raised for this one refusal and lowered again, so that the trace commands below meet an idle
  // host.
  host->agent_busy = true;
  refusals["wf_debug_run"]["busy"] = refusal("wf_debug_run", request("a", "node"));
  host->agent_busy = false;
  // As a path component ".." would mean the parent folder, so it cannot serve as a workflow id.
  refusals["wf_trace_list"]["bad workflow id"] = refusal("wf_trace_list", {{"workflowId", ".."}, {"debug", true}});
  refusals["wf_trace_read"]["bad run id"] =
      refusal("wf_trace_read", {{"workflowId", "flow"}, {"runId", "old"}, {"debug", false}, {"invocationId", 1}});

  const fs::path fixture =
      velkor::testing::source_dir() / "frontend" / "tests" / "fixtures" / "answers" / "debug_refusals.json";
  // The comparison covers the keys as well as the messages, so renaming a case above also requires
  // recording the fixture again.
  velkor::testing::expect_recorded_fixture(fixture, refusals,
                                           "the debug and trace commands now refuse in other words; record the "
                                           "fixture again and check the canvas page's tests");
}

}  // namespace debug_commands_test
}  // namespace velkor::wfengine
