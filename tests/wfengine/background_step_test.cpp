// A workflow's shell step that leaves its command in the background: the window's list of background
// tasks shows the command as the run shows it, the environment values it filled in masked, while the
// command itself ran with them; so for a run from the window and for one an agent runs inline.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine_test_support.hpp"
#include "file_tools/file_tools.hpp"
#include "runtime/workflow_step_runner.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/fs.hpp"
#include "wfengine/engine_agent_port.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/dispatch.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using engine_testing::make_workflow;
using engine_testing::tool_step;

TEST(BackgroundStep, TheListedCommandMasksTheEnvironmentValuesItWasGiven) {
  enum class Way { Window, Agent };
  for (const Way way : {Way::Window, Way::Agent}) {
    SCOPED_TRACE(way == Way::Window ? "window" : "agent");
    velkor::testing::TempHome home;
    // The whole command line comes from the environment (a placeholder inside a longer text is left as it is).
    home.env().set("VELKOR_TEST_DEPLOY_COMMAND", "echo host-bg-90210 > got.txt; sleep 600");
    const fs::path work = home.root() / "work";
    fs::create_directories(work);
    auto engine = std::make_shared<WorkflowEngine>(EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
                                                   [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); });
    workflow::Workflow wf = make_workflow("deploy", {tool_step("sh", "system_shell")}, "Deploy");
    std::get<workflow::action::Tool>(wf.steps[0].action).with =
        Json{{"command", "{{ENV:VELKOR_TEST_DEPLOY_COMMAND}}"}, {"background", true}, {"timeout", 1}};
    // The step answers that its command goes on in the background; the run goes on past it.
    wf.steps[0].on_error.kind = workflow::OnError::Kind::Skip;
    ASSERT_TRUE(engine->store().save(wf));

    auto registry = std::make_shared<tools::ToolRegistry>();
    tools::register_base_tools(*registry);
    file_tools::FileToolServices services;
    services.project_dir = [work] { return work.string(); };
    const auto ledger = std::make_shared<tools::BackgroundTaskRegistry>();
    services.ledger = ledger;
    file_tools::register_file_tools(*registry, services);
    const auto lent = std::shared_ptr<const tools::ToolRegistry>(registry);

    if (way == Way::Window) {
      ExecuteRequest request;
      request.workflow_id = "deploy";
      request.tools = registry_tool_runner(lent, "workflow_run:test");
      request.source = RunSource::Ui;
      auto summary = engine->execute_workflow(std::move(request));
      ASSERT_TRUE(summary) << summary.error().to_string();
    } else {
      runtime::WorkflowToolRunner runner = runtime::gated_step_runner(
          lent, {.signals = new_shared_signals(), .conversation_id = "c", .switches = ToolPermissions{true, true, true}});
      AgentWorkflowPort port{engine};
      port.lend(nullptr, lent, nullptr);
      auto summary = port.execute("deploy", std::nullopt, {}, std::move(runner), nullptr, runtime::Mode::Leader);
      ASSERT_TRUE(summary) << summary.error().to_string();
    }

    const auto tasks = ledger->list();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].command, "[redacted]");
    // The command had the value: what it wrote shows once it has written it.
    const auto until = std::chrono::steady_clock::now() + engine_testing::kBound;
    while (read_text_file(work / "got.txt").value_or("").find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_text_file(work / "got.txt").value_or(""), "host-bg-90210\n");
    EXPECT_EQ(ledger->kill_all().size(), 1u);
  }
}

}  // namespace
}  // namespace velkor::wfengine
