#include "wfengine/engine_agent_port.hpp"

#include <gtest/gtest.h>

#include "agent/events.hpp"
#include "engine_test_support.hpp"
#include "llm/client_factory.hpp"
#include "tools/registry.hpp"
#include "wfengine/tool_backend.hpp"

namespace velkor::wfengine {
namespace {

using engine_testing::make_workflow;
using engine_testing::tool_step;

struct RecordingEmitter final : agent::EventEmitter {
  std::mutex m;
  std::vector<agent::events::HudUpdate> huds;
  void emit(const agent::VelkorEvent& e) override {
    std::lock_guard l(m);
    if (const auto* h = std::get_if<agent::events::HudUpdate>(&e)) huds.push_back(*h);
  }
};

class AgentPortTest : public ::testing::Test, public engine_testing::EngineFixture {
 protected:
  std::shared_ptr<WorkflowEngine> shared{engine.get(), [](WorkflowEngine*) {}};
  AgentWorkflowPort port{shared};
};

TEST_F(AgentPortTest, ExecuteRunsThroughTheAgentsRunnerUnderTheAgentsSource) {
  save(make_workflow("invoice-sync", {tool_step("s1", "lookup")}, "Invoices"));
  save(make_workflow("mail-sync", {tool_step("s1", "lookup")}));
  ASSERT_TRUE(port.refresh());
  EXPECT_EQ(port.list_ids().size(), 2u);
  EXPECT_EQ(runtime::resolve_workflow_id("invoice", port.list_ids()).value(), "invoice-sync");

  std::vector<std::string> called;
  RecordingEmitter emitter;
  auto summary = port.execute(
      "invoice-sync", Json{{"x", 1}},
      [&](const std::string& tool, const Json&) -> std::expected<std::string, std::string> {
        called.push_back(tool);
        EXPECT_EQ(engine->active_run_info()->owner, "workflow");
        return "looked up";
      },
      &emitter, runtime::Mode::Workflow);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(called, std::vector<std::string>{"lookup"});
  ASSERT_EQ(emitter.huds.size(), 2u);
  EXPECT_EQ(emitter.huds.front().text, "工作流: Invoices — 执行中");
  EXPECT_EQ(emitter.huds.back().phase, "done");
}

TEST_F(AgentPortTest, ExecuteOfAnUnknownIdFailsTheCallOnly) {
  auto r = port.execute("Sync", std::nullopt, nullptr, nullptr, runtime::Mode::Leader);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Sync"), std::string::npos);
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
}

TEST_F(AgentPortTest, LendInstallsTheAgentsToolsAndKeepsTheFactoryWhenNoneIsGiven) {
  auto first = std::make_shared<const tools::ToolRegistry>();
  auto factory = llm::ClientFactory::from_text("");
  port.lend(nullptr, first, &factory);
  EXPECT_EQ(engine->tools(), first);
  auto kept = engine->client_factory();
  ASSERT_NE(kept, nullptr);
  auto second = std::make_shared<const tools::ToolRegistry>();
  port.lend(nullptr, second, nullptr);
  EXPECT_EQ(engine->tools(), second);
  EXPECT_EQ(engine->client_factory(), kept);
}

TEST_F(AgentPortTest, ValidateAndDefinitionAnswerNothingForAnUnknownId) {
  save(make_workflow("wf", {tool_step("s1", "echo")}));
  EXPECT_EQ(port.validate("ghost", {}), std::nullopt);
  EXPECT_EQ(port.definition("ghost"), nullptr);
  auto report = port.validate("wf", {});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->passed);
  ASSERT_NE(port.definition("wf"), nullptr);
  EXPECT_EQ(port.definition("wf")->id, "wf");
  home.dir().write("plugin/workflows/bad/workflow.json", "{ not json");
  EXPECT_TRUE(port.load_error("bad"));
}

TEST_F(AgentPortTest, ToolBackendRunsAndValidatesForAManualCall) {
  save(make_workflow("report-daily", {tool_step("s1", "echo")}));
  tools::ToolRegistry registry;
  registry.register_tool(engine_testing::answering_tool("echo", "echoed"));
  auto app_tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
  auto backend = workflow_tool_backend(shared, app_tools);
  auto ran = backend->run("daily", std::nullopt, tools::ToolRun{});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success) << ran->error.value_or("");
  auto validated = backend->validate("report-daily");
  ASSERT_TRUE(validated);
  EXPECT_EQ(Json::parse(*validated->output), (Json{{"passed", true}, {"errors", Json::array()}, {"warnings", Json::array()}}));
  auto missing = backend->validate("ghost");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->error, "Workflow 'ghost' not found");

  // The registry's own workflow tools reach the backend, so it does not keep the registry alive; once its
  // owner let go, the tools say the engine is gone instead of running on a dead registry.
  app_tools.reset();
  for (auto answer : {backend->run("daily", std::nullopt, tools::ToolRun{}), backend->validate("report-daily")}) {
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error, std::string(agent_tools::kWorkflowEngineUnavailable));
  }
}

}  // namespace
}  // namespace velkor::wfengine
