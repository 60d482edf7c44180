// The dispatcher against real tools: a ToolRegistry with the file tools on a temporary folder, reached
// through a runner of the kind the application lends a run.

#include <gtest/gtest.h>

#include "file_tools/file_tools.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/fs.hpp"
#include "workflow/compiler.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/store.hpp"

namespace velkor::workflow {
namespace {

// A run's surroundings with the real file tools on a temporary project folder, reached through a runner
// of the kind the application lends a run.
struct RealToolsRun {
  testing::TempDir dir;
  testing::FakeClock clock;
  std::filesystem::path work = dir / "work";
  tools::ToolRegistry registry;
  WorkflowStore store{dir / "plugin" / "workflows", clock};
  StepDispatcher dispatcher;
  Executor executor{dispatcher, ExecutorOptions{&clock, [](const Workflow& w, const std::vector<ToolDefinition>& t) {
                                                  return Compiler::validate_workflow_with(w, t, nullptr);
                                                }}};
  EventBus bus;

  RealToolsRun() {
    std::filesystem::create_directories(work);
    tools::register_base_tools(registry);
    file_tools::FileToolServices services;
    services.project_dir = [w = work] { return w.string(); };
    file_tools::register_file_tools(registry, services);
  }

  ToolRunner runner() {
    return [this](const std::string& name, const Json& params, std::stop_token) -> std::expected<std::string, std::string> {
      auto out = registry.execute(name, params, tools::ToolRun{});
      if (!out) return std::unexpected(out.error());
      return std::move(*out).into_exec_result();
    };
  }

  void save(std::string_view json) {
    auto wf = read_workflow(Json::parse(json));
    ASSERT_TRUE(wf) << wf.error().to_string();
    ASSERT_TRUE(store.save(*wf));
  }

  Result<std::string> run(std::string id, Json inputs) {
    return executor.execute_v2(
        {.workflow_id = std::move(id), .store = &store, .events = &bus, .tools = runner(), .inputs = std::move(inputs)});
  }
};

TEST(DispatchWithRealTools, FileToolsRunThroughTheStepsWithTheirPolicies) {
  RealToolsRun t;
  t.save(R"J({"id":"files","name":"Files","status":"Draft","inputs":[],"steps":[
    {"id":"w","name":"write","do":{"tool":"Write","with":{"path":"note.txt","content":"{{greeting}} world"}}},
    {"id":"each","name":"each","do":{"loop":{"for_each":{"items":"[\"a\",\"b\"]","as":"suffix"},"do":[
      {"id":"app","name":"append","do":{"tool":"Append","with":{"path":"note.txt","content":" {{suffix}}"}}}]}}},
    {"id":"r","name":"read","capture":"text","do":{"tool":"Read","with":{"path":"note.txt"}}},
    {"id":"ok","name":"check","do":{"assert":{"condition":{"contains":[{"var":"text"},"hello world a b"]}}}},
    {"id":"gone","name":"missing","on_error":{"retry":{"max":1,"backoff_ms":250}},"do":{"tool":"Read","with":{"path":"nope.txt"}}}
  ]})J");
  auto sub = t.bus.subscribe();
  auto out = t.run("files", Json{{"greeting", "hello"}});
  ASSERT_FALSE(out);

  EXPECT_EQ(read_text_file(t.work / "note.txt").value_or(""), "hello world a b");
  const auto run = t.store.get("files")->run_history.front();
  std::vector<std::string> paths;
  for (const auto& s : run.steps) paths.push_back(s.step_id);
  EXPECT_EQ(paths, (std::vector<std::string>{"w", "each#0/app", "each#1/app", "each", "r", "ok", "gone", "files"}));
  ASSERT_EQ(run.steps.size(), 8u);
  EXPECT_EQ(run.steps[5].status.kind, StepRunStatus::Kind::Success);
  EXPECT_NE(run.steps[6].status.message.find("Tool 'Read' (missing): exhausted retries (2), last error: "),
            std::string::npos)
      << run.steps[6].status.message;
  EXPECT_EQ(t.clock.total_slept(), std::chrono::milliseconds(250));
}

// A run that resumes an interrupted one still hands its steps the sensitive inputs it was given: the
// stored snapshot leaves them out, and restoring it must not take them from "inputs" either.
TEST(DispatchWithRealTools, AResumedRunKeepsItsSensitiveInputs) {
  RealToolsRun t;
  t.save(R"J({"id":"login","name":"Login","status":"Draft","inputs":[
      {"name":"user","type":"string","description":"","required":true},
      {"name":"token","type":"string","description":"","required":true,"sensitive":true}],
    "steps":[
    {"id":"prep","name":"prepare","do":{"tool":"Write","with":{"path":"user.txt","content":"{{inputs.user}}"}}},
    {"id":"gate","name":"gate","on_error":{"retry":{"max":0}},"do":{"tool":"Read","with":{"path":"ready.txt"}}},
    {"id":"use","name":"use","do":{"tool":"Write","with":{"path":"token.txt","content":"inputs={{inputs.token}} top={{token}}"}}}
  ]})J");
  auto run = [&] { return t.run("login", Json{{"user", "ann"}, {"token", "s3cret"}}); };
  ASSERT_FALSE(run()) << "ready.txt is not there yet";
  const auto failed = t.store.get("login")->run_history.front();
  ASSERT_TRUE(failed.variables_snapshot.contains("inputs"));
  EXPECT_FALSE(failed.variables_snapshot.at("inputs").contains("token")) << "the snapshot keeps no secret";

  ASSERT_TRUE(write_file_atomic(t.work / "ready.txt", "go"));
  auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  const auto record = t.store.get("login")->run_history.front();
  ASSERT_FALSE(record.steps.empty());
  EXPECT_EQ(record.steps.front().step_id, "prep") << "the run resumed";
  EXPECT_EQ(read_text_file(t.work / "token.txt").value_or(""), "inputs=s3cret top=s3cret") << dump_compact(to_value(record));
  EXPECT_EQ(read_text_file(t.work / "user.txt").value_or(""), "ann");
}

// A step's output captured as JSON ends in the run's stored variables. One nesting past what a definition
// file may hold must not cost the workflow: after the run the next start of the program still loads it.
TEST(DispatchWithRealTools, ADeeplyNestedCaptureLeavesTheWorkflowLoadable) {
  RealToolsRun t;
  t.save(R"J({"id":"deep","name":"Deep","status":"Draft","steps":[
    {"id":"fetch","name":"fetch","capture":"doc","do":{"script":{"runtime":"python","code":"print('[' * 124 + ']' * 124)"}}}
  ]})J");
  auto out = t.run("deep", Json::object());
  ASSERT_TRUE(out) << out.error().to_string();

  WorkflowStore next_start(t.store.root(), t.clock);
  ASSERT_TRUE(next_start.load_all());
  const auto loaded = next_start.get("deep");
  ASSERT_TRUE(loaded) << next_start.validation_load_error("deep").value_or("");
  ASSERT_EQ(loaded->steps.size(), 1u);
  EXPECT_EQ(loaded->steps.front().id, "fetch");
}

}  // namespace
}  // namespace velkor::workflow
