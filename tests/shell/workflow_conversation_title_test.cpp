// A workflow-mode conversation in the session list, across a restart: the run service over the shelf and a
// real database, the real model client talking to the loopback model server, and a new application over the
// same database file as the next start.

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "app/run/live_agents.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/shelf.hpp"
#include "config/model_registry.hpp"
#include "fake_window_shell.hpp"
#include "run_test_support.hpp"
#include "runtime/runtime_fixture.hpp"
#include "runtime/workflow_agent.hpp"
#include "src/commands/run_commands.hpp"
#include "store/db.hpp"
#include "store/session.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::workflow_title_test {
using namespace velkor::app;
namespace {

using velkor::runtime::testing::text_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

constexpr std::string_view kRequest = "设计一个整理下载目录的工作流";
// The designer's answer names a key it was given: no list of conversations may show it.
constexpr std::string_view kAnswer = "工作流已保存，调用时使用密钥 sk-proj-abcdefghijklmnopqrstuvwxyz012345。";

class WorkflowConversationTitle : public ::testing::Test {
 protected:
  void SetUp() override {
    state = shell::testing::state_with_database(home);
    app::run::RunOptions o;
    o.load_registry = [this] { return config::ModelRegistry::from_toml_text(shell::testing::mock_model_config(server)); };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.workflow_tools = [] { return tools::ToolRegistry(); };
    o.workflow_engine = [port = state->workflows().port()] { return port; };
    o.plugin_root = home.root() / "plugin";
    o.shelf = run::run_service_hooks(state->conversations().shelf());
    ASSERT_TRUE(state->replace_runs(std::move(o)));
    state->runs()->restore_mode("workflow");
  }
  void TearDown() override { state->runs()->stop(); }

  void turn(std::string_view message, std::string_view answer) {
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer(std::string(answer)))));
    auto ran = run::window_answer(state->runs()->submit({.message = std::string(message), .mode = "workflow"}));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->success);
  }
  std::string conversation_id() {
    std::string id;
    EXPECT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) { id = agent.session().id; }),
              AgentAccess::Reach::Done);
    return id;
  }
  // The title the session list of the next start shows for `id`, after this start wrote what it writes at exit.
  std::string title_at_next_start(const std::string& id) {
    state->conversations().shelf()->flush_active_mirror();
    const auto next = shell::testing::state_with_database(home);
    next->conversations().shelf()->start_up();
    for (const auto& item : next->conversations().shelf()->list_sessions().items) {
      if (item.id == id) return item.title;
    }
    ADD_FAILURE() << "the next start does not list the conversation " << id;
    return {};
  }

  velkor::testing::TempHome home;
  MockModelServer server;
  std::unique_ptr<Application> state;
};

TEST_F(WorkflowConversationTitle, KeepsTheTitleTheListGaveItAndNeverShowsTheAnswer) {
  turn(kRequest, kAnswer);
  const std::string id = conversation_id();
  ASSERT_FALSE(id.empty());
  // Named after what the user asked, as a conversation of the other modes is.
  EXPECT_EQ(title_at_next_start(id), kRequest);
  auto row = store::get_session(*state->services().database, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->summary.find("sk-proj"), std::string::npos) << (*row)->summary;

  // A name the user gave stays through the next turn.
  ASSERT_TRUE(state->conversations().shelf()->rename(id, "下载目录"));
  turn("再加一步：删除空文件夹", "已加上删除空文件夹的步骤。");
  EXPECT_EQ(store::get_session(*state->services().database, id).value().value().summary, "下载目录");
  EXPECT_EQ(title_at_next_start(id), "下载目录");
}

}  // namespace
}  // namespace velkor::shell::workflow_title_test
