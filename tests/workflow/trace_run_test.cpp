// Traces of whole runs: the executor runs a workflow whose steps call the recorder as the dispatcher
// does, and the run's folder ends as the run did.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "trace_fake_dispatcher.hpp"
#include "utils/cancel.hpp"
#include "utils/fs.hpp"
#include "utils/uuid.hpp"
#include "workflow/compiler.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"

namespace velkor::workflow {
namespace trace_run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trace_testing::TracingSteps;

// The fixture's tool runner picks its behaviour from `name`, while the trace files are checked by
// `id`. The step's own name is derived from the id, so "s1" becomes "step s1".
Step tool(std::string id, std::string name, Json with = Json::object()) {
  Step s;
  s.id = id;
  s.name = "step " + id;
  s.action = action::Tool{std::move(name), std::move(with)};
  return s;
}

// Declaration order matters here: `store` takes `dir` and `clock`, and `executor` takes `steps`
// and the clock's address, so those must be constructed before them and destroyed after them.
class TracedRunTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  WorkflowStore store{dir / "workflows", clock};
  EventBus bus;
  TracingSteps steps;
  Executor executor{steps, ExecutorOptions{&clock, [](const Workflow& wf, const std::vector<ToolDefinition>& t) {
                                             return Compiler::validate_workflow_with(wf, t, nullptr);
                                           }}};
  // Set by the "block" tool once it is running. A promise can be set only once, so a test may run
  // that tool a single time per fixture.
  std::promise<void> blocking;

  // The returned runner captures `this`, so the fixture must outlive the run. "block" and "fail"
  // return errors; other names succeed and echo their parameters as compact JSON.
  ToolRunner tools() {
    return [this](const std::string& name, const Json& params, std::stop_token stop) -> std::expected<std::string, std::string> {
      if (name == "block") {
        // Signal before waiting: a test that cancels after this knows the step has begun and is
        // already in the trace.
        blocking.set_value();
        // The bound lets the tool return even if no stop request arrives, so a broken cancel shows
        // up as a failure and not as a hang.
        wait_for_stop(stop, 30s);
        return std::unexpected("stopped");
      }
      if (name == "fail") return std::unexpected("failed");
      return "echo " + dump_compact(params);
    };
  }

  // Runs the stored workflow with a recorder made as the run driver makes it; the trace's run id.
  std::pair<Result<std::string>, std::string> run_traced(const std::string& id, Json inputs) {
    // The workflow must already be saved, since the lookup is dereferenced at once.
    const Workflow wf = *store.get(id);
    const std::string run_id = new_uuid_v4();
    // The secrets come from the same inputs the request carries below, and the recorder has to
    // exist before the run starts because the steps reach it through the request.
    auto rec = TraceRecorder::create(trace::run_secrets(wf.inputs, inputs), store.root(), wf, run_id, false,
                                     {&clock, trace::kRunsKept});
    EXPECT_TRUE(rec);
    RunRequest r;
    r.workflow_id = id;
    r.store = &store;
    r.events = &bus;
    r.tools = tools();
    r.inputs = inputs;
    r.trace = *rec;
    auto result = executor.execute_v2(std::move(r));
    // Read the workflow again, because `wf` was copied before the run and lacks its history entry.
    // `conclude` gets a pointer into `stored`, which therefore has to stay alive across the call,
    // or null when there is no entry.
    const auto stored = store.get(id);
    (*rec)->conclude(result, stored && !stored->run_history.empty() ? &stored->run_history.front() : nullptr, false);
    return {result, run_id};
  }

  // The "normal" folder matches the `false` debug flag that `run_traced` gives the recorder.
  Json file(const std::string& id, const std::string& run, const std::string& name) {
    auto bytes = read_file_bytes(store.root() / ".editor-runs" / id / "normal" / run / name);
    EXPECT_TRUE(bytes) << name;
    return bytes ? Json::parse(*bytes) : Json();
  }
};

TEST_F(TracedRunTest, ASuccessfulRunLeavesItsStepsUnderTheRootWithTheSecretsMasked) {
  Workflow wf;
  wf.id = "login";
  wf.name = "Login";
  InputSpec pw;
  pw.name = "password";
  pw.sensitive = true;
  wf.inputs.push_back(pw);
  wf.steps = {tool("s1", "type", Json{{"text", "{{password}}"}}), tool("s2", "check")};
  ASSERT_TRUE(store.save(wf));

  auto [result, run] = run_traced("login", Json{{"password", "open-sesame"}});
  ASSERT_TRUE(result) << result.error().to_string();
  const Json index = file("login", run, "index.json");
  EXPECT_EQ(index["status"], "success");
  // Two steps give three invocations: the root sequence, which carries the workflow's id and no
  // parent, then s1 and s2 beneath it. Hence s1 is invocation 2 and its file is 2.json.
  ASSERT_EQ(index["invocations"].size(), 3u);
  EXPECT_EQ(index["invocations"][0]["step_id"], "login");
  EXPECT_EQ(index["invocations"][0]["parent_id"], nullptr);
  EXPECT_EQ(index["invocations"][1]["parent_id"], 1);
  EXPECT_EQ(index["invocations"][2]["parent_id"], 1);
  const Json first = file("login", run, "2.json");
  EXPECT_EQ(first["status"], "success");
  EXPECT_EQ(first["attempts"].size(), 1u);
  const std::string bytes = dump_compact(first);
  EXPECT_EQ(bytes.find("open-sesame"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("[redacted]"), std::string::npos);
  EXPECT_EQ(trace::list(store.root(), "login", false)->front().run_id, run);
}

TEST_F(TracedRunTest, AFailedRunRecordsItsErrorAndStatus) {
  Workflow wf;
  wf.id = "broken";
  wf.name = "Broken";
  wf.steps = {tool("s1", "fail")};
  ASSERT_TRUE(store.save(wf));
  auto [result, run] = run_traced("broken", Json::object());
  ASSERT_FALSE(result);
  const Json index = file("broken", run, "index.json");
  EXPECT_EQ(index["status"], "error");
  // The trace keeps the run's failure as the history does, not the summary an agent caller is handed.
  const auto record = store.get("broken")->run_history.front();
  ASSERT_TRUE(record.error);
  EXPECT_NE(result.error().to_string(), *record.error);
  EXPECT_EQ(index["error"], *record.error);
  // The step's own file holds the dispatcher's wrapped error: the tool's "failed" becomes "Tool
  // error: failed" before it reaches `finish`.
  EXPECT_EQ(file("broken", run, "2.json")["error"], "Tool error: failed");
}

TEST_F(TracedRunTest, ACancelledRunsTraceSaysCancelled) {
  Workflow wf;
  wf.id = "long";
  wf.name = "Long";
  wf.steps = {tool("s1", "block"), tool("s2", "check")};
  ASSERT_TRUE(store.save(wf));
  // `run_traced` does not return until the blocked tool does, so it runs on another thread while
  // this one cancels.
  auto ran = std::async(std::launch::async, [&] { return run_traced("long", Json::object()); });
  // Cancelling before the tool is reached could end the run before s1 is recorded, and the count
  // of two below would not hold.
  ASSERT_EQ(blocking.get_future().wait_for(30s), std::future_status::ready);
  executor.cancel("long");
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  auto [result, run] = ran.get();
  EXPECT_FALSE(result);
  const Json index = file("long", run, "index.json");
  EXPECT_EQ(index["status"], "cancelled");
  EXPECT_NE(index["finished_at"], nullptr);
  // The two are the root sequence and s1; the sequence loop breaks at the first failed child.
  ASSERT_EQ(index["invocations"].size(), 2u);  // s2 never began
}

}  // namespace trace_run_test
}  // namespace velkor::workflow
