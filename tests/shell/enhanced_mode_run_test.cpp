// The enhanced mode meets a real workflow-mode run: a choice made before the conversation has an id is
// bound to the agent the run creates, and that agent runs with its enhanced tools on.

#include <gtest/gtest.h>

#include "config/model_registry.hpp"
#include "src/commands/run_commands.hpp"
#include "src/commands/model_commands.hpp"
#include "app/application.hpp"
#include "core/command_registry.hpp"
#include "fake_window_shell.hpp"
#include "runtime/runtime_fixture.hpp"
#include "runtime/workflow_agent.hpp"
#include "app/enhanced_mode.hpp"
#include "app/run/live_agents.hpp"
#include "app/run/run_service.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "run_test_support.hpp"

namespace velkor::shell::enhanced_test {
using namespace velkor::app;
namespace {

using velkor::runtime::testing::text_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

// The order matters: workflow mode first, then the choice, then the first message. No conversation
// exists when the choice is made, so it has to wait until the run creates an agent.
TEST(EnhancedModeRun, APendingChoiceReachesTheAgentOfTheFirstWorkflowRun) {
  velkor::testing::TempHome home;
  MockModelServer server;
  auto state = shell::testing::state_with_database(home);
  CommandRegistry registry;
  enhanced::register_enhanced_mode_commands(
      registry, enhanced_mode_deps(state->services(), state->model(), state->signals(), state->agents(), state->runs(), state->conversations()));
  app::run::RunOptions o;
  o.load_registry = [&server] { return config::ModelRegistry::from_toml_text(shell::testing::mock_model_config(server)); };
  // Both tool registries are empty, because the mock model answers with plain text and calls no
  // tool.
  o.exec_tools = [] { return tools::ToolRegistry(); };
  o.workflow_tools = [] { return tools::ToolRegistry(); };
  o.workflow_engine = [port = state->workflows().port()] { return port; };
  o.plugin_root = home.root() / "plugin";
  EXPECT_TRUE(state->replace_runs(std::move(o)));
  // Fetched after replace_runs, so the message goes to the service built from the options above.
  auto service = state->runs();

  state->runs()->restore_mode("workflow");
  ASSERT_TRUE(registry.invoke("set_workflow_enhanced_mode", {{"enabled", true}}));
  // The reply is queued before the submit, so it is ready when the run calls the model.
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的"))));
  auto ran = run::window_answer(service->submit({.message = "设计一个工作流", .mode = "workflow", .send_id = "e1"}));
  ASSERT_TRUE(ran) << ran.error();

  std::optional<bool> enhanced;
  std::string id;
  // The agent is reachable only inside the callback, so its values are copied out. Done must be
  // asserted first: otherwise `id` stays empty and the lookup below means nothing.
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) {
    enhanced = agent.enhanced_mode();
    id = agent.session().id;
  }), AgentAccess::Reach::Done);
  EXPECT_EQ(enhanced, true);
  EXPECT_EQ(state->conversations().enhanced()->chosen_for(id), true);
  // This tests for absence: a pending value of false would fail here too, as the optional would
  // still hold something.
  EXPECT_FALSE(state->conversations().enhanced()->pending());
  // With nothing pending any more, the command has to answer from the choice stored for the
  // conversation.
  EXPECT_EQ(registry.invoke("get_workflow_enhanced_mode", Json::object()).value()["enabled"], true);
  service->stop();
}

}  // namespace
}  // namespace velkor::shell::enhanced_test
