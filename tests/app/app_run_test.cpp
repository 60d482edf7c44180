// A whole run through the application layer, with no GTK and no window: a front end that only records
// what it is sent submits a message, the model (the loopback server speaking the real streaming protocol)
// calls one tool and then streams its answer, the run completes, and the conversation is in the database
// and on the shelf — also for the next start of the program.

#include <gtest/gtest.h>

#include <atomic>

#include "app/app_run_fixture.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/run/run_service.hpp"
#include "app/services.hpp"
#include "app/shelf/shelf.hpp"
#include "runtime/runtime_fixture.hpp"
#include "shell/fake_window_shell.hpp"
#include "shell/run_test_support.hpp"
#include "support/wait_until.hpp"
#include "store/db.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "wfengine/engine.hpp"

namespace velkor::shell {
namespace {

using shell::testing::ApplicationRun;
using shell::testing::listed_ids;
using velkor::runtime::testing::text_answer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;
using velkor::testing::wait_until;

TEST_F(ApplicationRun, SubmitStreamToolCallCompletionAndTheShelfKeepsTheConversation) {
  start_service();
  script_model();

  auto answer = runs->submit({.message = "下载目录里有多少文件？", .send_id = "w1"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->message, "下载目录里有 17 个文件。");
  EXPECT_EQ(tool_runs.load(), 1);
  EXPECT_EQ(tool_arguments, Json({{"folder", "下载"}}));
  EXPECT_FALSE(runs->is_busy());

  // What the front end was sent, in order: the tool call and its end before the streamed answer, which
  // arrived in pieces; the completion last.
  std::vector<std::string> types;
  std::string streamed;
  for (const auto& e : events()) {
    types.push_back(e["type"]);
    if (e["type"] == "llm_text_delta" && !e.value("is_thinking", false)) streamed += e["text"].get<std::string>();
    if (e["type"] == "tool_call_end") {
      EXPECT_EQ(e["tool_name"], "count_files");
      EXPECT_TRUE(e["success"].get<bool>());
    }
  }
  const auto pos = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  const auto count = [&](std::string_view t) { return std::count(types.begin(), types.end(), t); };
  EXPECT_LT(pos("message_accepted"), pos("tool_call_start"));
  EXPECT_LT(pos("tool_call_start"), pos("tool_call_end"));
  EXPECT_LT(pos("tool_call_end"), pos("llm_text_delta"));
  EXPECT_GE(count("llm_text_delta"), 2) << "the answer streams";
  EXPECT_NE(streamed.find("有 17 个"), std::string::npos) << streamed;
  EXPECT_EQ(types.back(), "token_usage");

  const auto id = runs->current_session_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(listed_ids(*state->conversation_shelf), std::vector<std::string>{*id});
  // Stored: the snapshot holds the whole conversation, tool call included.
  auto stored = state->conversation_shelf->read_mirror(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, "leader");
  std::vector<std::string> contents;
  for (const auto& m : stored->second.messages) contents.push_back(m.text_content());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "下载目录里有多少文件？"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "下载目录里有 17 个文件。"), contents.end());

  // The next start of the program lists it from the database.
  runs->stop();
  runs.reset();
  state.reset();
  state = make_state();
  state->conversation_shelf->start_up();
  EXPECT_EQ(listed_ids(*state->conversation_shelf), std::vector<std::string>{*id});
}

// An instruction appended after the loop has decided to end (here: as the completion reaches the window)
// is not dropped: it starts the next turn, and the model reads it with the conversation before it.
TEST_F(ApplicationRun, AnAppendTheEndingRunDidNotTakeStartsTheNextTurn) {
  start_service();
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("第一句。"))));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("补上了。"))));
  std::atomic<bool> appended{false};
  front_end->on_emit([this, &appended](const std::string& payload) {
    if (payload.find("\"leader_done\"") != std::string::npos && !appended.exchange(true)) {
      EXPECT_EQ(runs->append_instruction("a1", "再补一句").value_or(""), "appended");
    }
  });

  auto answer = runs->submit({.message = "写一句话", .send_id = "w1"});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(appended.load());
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2 && !runs->is_busy(); }, std::chrono::seconds(30)));
  front_end->on_emit(nullptr);
  const std::string second = Json::parse(server.requests()[1].body)["messages"].dump();
  EXPECT_NE(second.find("第一句。"), std::string::npos) << second;
  EXPECT_NE(second.find("再补一句"), std::string::npos) << second;
  EXPECT_TRUE(runs->append_queue().empty());
}

// After a restart the latest conversation is resumed before any agent exists: the next run takes it up,
// so the model reads it again.
TEST_F(ApplicationRun, AResumedConversationIsInTheNextRequestAfterARestart) {
  start_service();
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("记住了：蓝色。"))));
  ASSERT_TRUE(runs->submit({.message = "我最喜欢的颜色是蓝色", .send_id = "r1"}));
  runs->stop();
  runs.reset();
  state.reset();

  state = make_state();
  start_service();
  ASSERT_TRUE(state->conversation_shelf->has_resume_candidate());
  auto resumed = state->conversation_shelf->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("蓝色。"))));
  auto answer = runs->submit({.message = "我最喜欢什么颜色？", .send_id = "r2"});
  ASSERT_TRUE(answer) << answer.error();
  const std::string asked = Json::parse(server.requests().back().body)["messages"].dump();
  EXPECT_NE(asked.find("我最喜欢的颜色是蓝色"), std::string::npos) << asked;
  EXPECT_NE(asked.find("记住了：蓝色。"), std::string::npos) << asked;
}

// The workflow tools reach their backend through a slot while the backend runs workflows with the engine
// and a registry that carry those tools: nothing of it may outlive the state that owns it.
TEST(ApplicationState, GoesWhollyWithNothingToBreakAtTheEnd) {
  velkor::testing::TempHome home;
  std::weak_ptr<wfengine::WorkflowEngine> engine;
  std::weak_ptr<agent_tools::WorkflowBackendSlot> slot;
  std::weak_ptr<const ToolRegistry> backend_tools;
  {
    AppState state(Services::create());
    // What start-up does with a configured model: the engine gets the application's tools.
    state.workflow_engine->set_tools(std::make_shared<const ToolRegistry>(state.tool_registry.clone()));
    engine = state.workflow_engine;
    slot = state.workflow_backend;
    backend_tools = state.workflow_backend_tools;
    auto validated = state.tool_registry.execute("workflow_validate", Json{{"id", "none"}}, tools::ToolRun{});
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->error, "Workflow 'none' not found") << "the backend is reachable while the state lives";
  }
  EXPECT_TRUE(engine.expired());
  EXPECT_TRUE(slot.expired());
  EXPECT_TRUE(backend_tools.expired());
}

}  // namespace
}  // namespace velkor::shell
