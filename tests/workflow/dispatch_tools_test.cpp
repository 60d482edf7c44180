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
#include "workflow/store.hpp"

namespace velkor::workflow {
namespace {

TEST(DispatchWithRealTools, FileToolsRunThroughTheStepsWithTheirPolicies) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const auto work = dir / "work";
  std::filesystem::create_directories(work);

  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  file_tools::FileToolServices services;
  services.project_dir = [work] { return work.string(); };
  file_tools::register_file_tools(registry, services);
  ToolRunner runner = [&registry](const std::string& name, const Json& params,
                                  std::stop_token) -> std::expected<std::string, std::string> {
    auto out = registry.execute(name, params, tools::ToolRun{});
    if (!out) return std::unexpected(out.error());
    return std::move(*out).into_exec_result();
  };

  WorkflowStore store(dir / "plugin" / "workflows", clock);
  auto wf = read_workflow(Json::parse(R"J({"id":"files","name":"Files","status":"Draft","inputs":[],"steps":[
    {"id":"w","name":"write","do":{"tool":"Write","with":{"path":"note.txt","content":"{{greeting}} world"}}},
    {"id":"each","name":"each","do":{"loop":{"for_each":{"items":"[\"a\",\"b\"]","as":"suffix"},"do":[
      {"id":"app","name":"append","do":{"tool":"Append","with":{"path":"note.txt","content":" {{suffix}}"}}}]}}},
    {"id":"r","name":"read","capture":"text","do":{"tool":"Read","with":{"path":"note.txt"}}},
    {"id":"ok","name":"check","do":{"assert":{"condition":{"contains":[{"var":"text"},"hello world a b"]}}}},
    {"id":"gone","name":"missing","on_error":{"retry":{"max":1,"backoff_ms":250}},"do":{"tool":"Read","with":{"path":"nope.txt"}}}
  ]})J"));
  ASSERT_TRUE(wf) << wf.error().to_string();
  ASSERT_TRUE(store.save(*wf));

  StepDispatcher dispatcher;
  Executor executor(dispatcher, ExecutorOptions{&clock, dir.path(), [](const Workflow& w, const std::vector<ToolDefinition>& t) {
                                                  return Compiler::validate_workflow_with(w, t, nullptr);
                                                }});
  EventBus bus;
  auto sub = bus.subscribe();
  RunRequest req;
  req.workflow_id = "files";
  req.store = &store;
  req.events = &bus;
  req.tools = runner;
  req.inputs = Json{{"greeting", "hello"}};
  auto out = executor.execute_v2(std::move(req));
  ASSERT_FALSE(out);

  EXPECT_EQ(read_text_file(work / "note.txt").value_or(""), "hello world a b");
  const auto run = store.get("files")->run_history.front();
  std::vector<std::string> paths;
  for (const auto& s : run.steps) paths.push_back(s.step_id);
  EXPECT_EQ(paths, (std::vector<std::string>{"w", "each#0/app", "each#1/app", "each", "r", "ok", "gone", "files"}));
  ASSERT_EQ(run.steps.size(), 8u);
  EXPECT_EQ(run.steps[5].status.kind, StepRunStatus::Kind::Success);
  EXPECT_NE(run.steps[6].status.message.find("Tool 'Read' (missing): exhausted retries (2), last error: "),
            std::string::npos)
      << run.steps[6].status.message;
  EXPECT_EQ(clock.total_slept(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace velkor::workflow
