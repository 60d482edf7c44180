// A whole run through the application layer, with no GTK and no window: a front end that only records
// what it is sent submits a message, the model (the loopback server speaking the real streaming protocol)
// calls one tool and then streams its answer, the run completes, and the conversation is in the database
// and on the shelf — also for the next start of the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "agent/task_runs.hpp"
#include "app/app_run_fixture.hpp"
#include "app/application.hpp"
#include "app/run/run_service.hpp"
#include "app/services.hpp"
#include "app/shelf/shelf.hpp"
#include "core/texts.hpp"
#include "runtime/runtime_fixture.hpp"
#include "shell/fake_window_shell.hpp"
#include "shell/run_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/leader_conversation.hpp"
#include "support/wait_until.hpp"
#include "store/db.hpp"
#include "store/session.hpp"
#include "memory/memory_commands.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"
#include "tools/cancellation_notice.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/process.hpp"
#include "wfengine/engine.hpp"

namespace velkor::app {
using namespace velkor::shell;
namespace {

using shell::testing::ApplicationRun;
using app::testing::listed_ids;
using app::testing::kPixelDataUrl;
using velkor::runtime::testing::text_answer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;
using velkor::testing::wait_until;

// The texts of the user messages a chat-completions request carried, in order.
std::vector<std::string> user_texts_of(const std::string& request_body) {
  std::vector<std::string> out;
  const Json body = Json::parse(request_body);
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
  }
  return out;
}

// The provider refusing the key: a failure the turn offers to retry.
MockReply key_refused() { return MockReply::json(401, R"({"error":{"message":"key refused","type":"invalid_request_error"}})"); }

// Each change of the background-task ledger reaches the windows as it happens (a process registered, the
// processes ended), so their lists need no polling.
TEST_F(ApplicationRun, EachChangeOfTheBackgroundTasksReachesTheWindows) {
  start_service();
  const auto told = [&] {
    const auto seen = events();
    return std::count_if(seen.begin(), seen.end(), [](const Json& e) { return e["type"] == "background_tasks_changed"; });
  };
  const auto before = told();
  auto child = spawn(SpawnOptions{.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(child) << child.error().to_string();
  auto& ledger = *state->services().tools->ledger;
  ledger.register_task(tools::BackgroundTask{.id = ledger.next_task_id(), .tool = "system_shell", .command = "sleep 300",
                                             .pid = static_cast<std::uint32_t>(child->pid())});
  EXPECT_TRUE(wait_until([&] { return told() == before + 1; })) << told() - before;
  EXPECT_EQ(ledger.kill_all().size(), 1u);
  EXPECT_TRUE(wait_until([&] { return told() >= before + 2; })) << told() - before;
  EXPECT_TRUE(wait_until([&] {
    auto status = child->try_wait();
    return status && status->has_value();
  })) << "the ledger ended the process";
}

// The ledger of dispatched sub-task runs lives in the data folder: a run the program left running when it
// ended is found by the next start's first leader turn, marked interrupted, and new runs are numbered past
// it, so no id names two runs.
TEST_F(ApplicationRun, SubTaskRunsLeftRunningAreSweptAfterARestartAndNumberedPast) {
  start_service();
  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "开始", .send_id = "t1"}));
  auto opened = state->services().task_runs->open("整理", "整理下载目录", "general", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto file = state->services().folder->data() / "tasks" / "task-runs.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(velkor::testing::read_file(file).find(*opened), std::string::npos);

  restart();
  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "继续", .send_id = "t2"}));
  auto next = state->services().task_runs->open("整理", "整理下载目录", "general", std::nullopt);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_GT(agent::run_id_number(*next).value_or(0), agent::run_id_number(*opened).value_or(0)) << *next << " after " << *opened;
}

TEST_F(ApplicationRun, SubmitStreamToolCallCompletionAndTheShelfKeepsTheConversation) {
  start_service();
  script_model();

  auto answer = runs->submit({.message = "下载目录里有多少文件？", .send_id = "w1"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->reply.success);
  EXPECT_EQ(answer->reply.message, "下载目录里有 17 个文件。");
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

  const auto id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(id);
  EXPECT_EQ(listed_ids(*state->conversations().shelf()), std::vector<std::string>{*id});
  // Stored: the snapshot holds the whole conversation, tool call included.
  auto stored = state->conversations().shelf()->read_mirror(*id);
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
  state->conversations().shelf()->start_up();
  EXPECT_EQ(listed_ids(*state->conversations().shelf()), std::vector<std::string>{*id});
}

// The memory page counts a chat's tool calls from what its turns stored: here the one call of the first
// turn and none of the second.
TEST_F(ApplicationRun, TheSessionHistoryCountsTheToolCallsOfAChat) {
  start_service();
  script_model();
  ASSERT_TRUE(runs->submit({.message = "下载目录里有多少文件？", .send_id = "w1"}));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("不客气。"))));
  ASSERT_TRUE(runs->submit({.message = "谢谢", .send_id = "w2"}));
  const auto id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(id);
  Json listed;
  ASSERT_TRUE(wait_until(
      [&] {
        auto history = memory::get_session_history(*state->services().database);
        if (!history) return false;
        for (const auto& s : *history) {
          if (s.session_id == *id && s.entry_count == 2) listed = s;
        }
        return !listed.is_null();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(listed["tool_call_count"], 1) << listed.dump();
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
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(appended.load());
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2 && !runs->is_busy(); }, std::chrono::seconds(30)));
  front_end->on_emit(nullptr);
  const std::string second = Json::parse(server.requests()[1].body)["messages"].dump();
  EXPECT_NE(second.find("第一句。"), std::string::npos) << second;
  EXPECT_NE(second.find("再补一句"), std::string::npos) << second;
  EXPECT_TRUE(runs->append_queue().empty());
}

// A running task takes an appended instruction's text alone: the answer to one sent with pictures or
// references says so (the window then tells the user and shows them as not sent), one of text alone does not.
TEST_F(ApplicationRun, PicturesAndReferencesSentIntoARunningTaskAreToldAsNotTaken) {
  start_service();
  for (const char* text : {"第一句。", "补上了。", "都看过了。"}) {
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer(text))));
  }
  struct Case {
    run::SubmitRequest request;
    bool told;
  };
  std::vector<Case> cases;
  cases.push_back({{.message = "也看看这张图", .images = std::vector<std::string>{kPixelDataUrl}, .send_id = "a1"}, true});
  cases.push_back({{.message = "还有这段", .references = std::vector<run::ChatReference>{{"quote", "q1", "引用的话"}}, .send_id = "a2"}, true});
  cases.push_back({{.message = "", .images = std::vector<std::string>{kPixelDataUrl}, .send_id = "a3"}, true});
  cases.push_back({{.message = "只有文字", .images = std::vector<std::string>{}, .references = std::vector<run::ChatReference>{}, .send_id = "a4"}, false});
  std::vector<std::optional<std::string>> warnings;
  std::atomic<bool> sent{false};
  front_end->on_emit([&](const std::string& payload) {
    if (payload.find("\"execution_started\"") == std::string::npos || sent.exchange(true)) return;
    for (auto& c : cases) {
      auto appended = runs->submit(c.request);
      ASSERT_TRUE(appended) << appended.error().text;
      EXPECT_EQ(appended->reply.appended, std::optional<bool>(true)) << c.request.message;
      warnings.push_back(appended->reply.image_warning);
    }
  });

  auto answer = runs->submit({.message = "写一句话", .send_id = "w1"});
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(sent.load());
  front_end->on_emit(nullptr);
  ASSERT_EQ(warnings.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(warnings[i].has_value(), cases[i].told) << cases[i].request.message;
    if (warnings[i]) {
      EXPECT_EQ(*warnings[i], render(TextCode::RunAppendedTextOnly));
    }
  }
  ASSERT_TRUE(wait_until([&] { return !runs->is_busy(); }, std::chrono::seconds(30)));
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
  ASSERT_TRUE(state->conversations().shelf()->has_resume_candidate());
  auto resumed = state->conversations().shelf()->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("蓝色。"))));
  auto answer = runs->submit({.message = "我最喜欢什么颜色？", .send_id = "r2"});
  ASSERT_TRUE(answer) << answer.error().text;
  const std::string asked = Json::parse(server.requests().back().body)["messages"].dump();
  EXPECT_NE(asked.find("我最喜欢的颜色是蓝色"), std::string::npos) << asked;
  EXPECT_NE(asked.find("记住了：蓝色。"), std::string::npos) << asked;
}

// What the window showed of a conversation of several turns comes back after a restart and 继续对话, and
// after a switch to another chat and back: every user message, the instruction appended while an answer
// streamed, the answer streamed before it, the tool card, and the turn whose model call failed.
TEST_F(ApplicationRun, AResumedConversationShowsEveryTurnOfSeveral) {
  start_service();
  using velkor::runtime::testing::call;
  using velkor::runtime::testing::tool_answer;
  server.push(WireProtocol::ChatCompletions,
              MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("c1", "count_files", R"({"folder":"下载"})")}))));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("有 17 个文件。"))));
  ASSERT_TRUE(runs->submit({.message = "第一问：下载目录有几个文件？", .send_id = "m1"}));

  auto streamed = text_answer("");
  streamed.text = {"先写", "开头，", "再写结尾。"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(streamed)).every(8));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("按补充改好了。"))));
  std::atomic<bool> appended{false};
  front_end->on_emit([this, &appended](const std::string& payload) {
    if (payload.find("\"llm_text_delta\"") != std::string::npos && !appended.exchange(true)) {
      EXPECT_EQ(runs->append_instruction("a1", "补充：写短一点").value_or(""), "appended");
    }
  });
  ASSERT_TRUE(runs->submit({.message = "第二问：写一段话", .send_id = "m2"}));
  front_end->on_emit(nullptr);
  ASSERT_TRUE(appended.load());

  server.push(WireProtocol::ChatCompletions, MockReply::json(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
  auto failed = runs->submit({.message = "第三问：这次会失败", .send_id = "m3"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->reply.success);
  ASSERT_NE(failed->reply.message.find("bad request"), std::string::npos) << failed->reply.message;

  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("第四个回答。"))));
  ASSERT_TRUE(runs->submit({.message = "第四问：最后一个", .send_id = "m4", .source = "mobile"}));
  // Why the third turn failed is shown, never sent: the model reads the question once and no failure.
  const std::string fourth = Json::parse(server.requests().back().body)["messages"].dump();
  EXPECT_EQ(fourth.find("bad request"), std::string::npos) << fourth;
  EXPECT_EQ(fourth.find("LLM请求失败"), std::string::npos) << fourth;

  const std::vector<std::pair<std::string, std::string>> expected{
      {"user", "第一问：下载目录有几个文件？"}, {"assistant", ""}, {"assistant", "有 17 个文件。"},
      {"user", "第二问：写一段话"}, {"assistant", "先写开头，再写结尾。"}, {"user", "补充：写短一点"},
      {"assistant", "按补充改好了。"}, {"user", "第三问：这次会失败"}, {"assistant", failed->reply.message},
      {"user", "第四问：最后一个"}, {"assistant", "第四个回答。"}};
  const auto shown = [](const auto& records) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : records) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Json>) {
        out.emplace_back(r.at("role").template get<std::string>(), r.at("content").template get<std::string>());
      } else {
        out.emplace_back(r.role, r.content);
      }
    }
    return out;
  };
  auto live = runs->chat_history();
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(shown(*live), expected);
  // The question sent from the phone stays the phone's; the window's carry no source.
  std::vector<std::string> sources;
  for (const auto& r : *live) {
    if (r.role == "user") sources.push_back(r.source.value_or("-"));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"-", "-", "-", "-", "mobile"}));
  // The failure's record says what it is and how many steps the turn had run, for the window's bubble.
  EXPECT_EQ(live->at(8).kind, "turn_error");
  EXPECT_EQ(live->at(8).steps_count, 0u);

  restart();
  auto resumed = state->conversations().shelf()->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  const Json resumed_rows(*resumed);
  EXPECT_EQ(shown(resumed_rows), expected);
  EXPECT_EQ(resumed_rows.at(9).value("source", ""), "mobile");
  EXPECT_EQ(resumed_rows.at(8).value("kind", ""), "turn_error");
}

// What the window showed of a failed turn (its reason) and of an instruction a forced stop left unrun
// (marked so) is kept beside the conversation: a switch to another chat and back and a restart give both
// back where they stood, and no request carries either, the next turn's neither.
TEST_F(ApplicationRun, AFailedTurnAndAnAppendAForcedStopLeftStayShownAcrossASwitchAndARestart) {
  start_service();
  server.push(WireProtocol::ChatCompletions, key_refused());
  auto failed = runs->submit({.message = "这一轮会失败", .send_id = "f1"});
  ASSERT_TRUE(failed) << failed.error().text;
  ASSERT_FALSE(failed->reply.success);
  ASSERT_NE(failed->reply.message.find("key refused"), std::string::npos) << failed->reply.message;

  auto streamed = text_answer("");
  streamed.text = {"开始回答，", "这里不会到达。"};
  // The rest of the answer is held back until the server ends: the stop comes while the model streams.
  const std::string body = velkor::testing::chat_completions_sse(streamed);
  MockReply held = MockReply::sse(body);
  held.stall_at = body.rfind("data:", body.find("这里不会到达"));
  held.stall_for = std::chrono::seconds(60);
  server.push(WireProtocol::ChatCompletions, std::move(held));
  std::atomic<bool> stopped{false};
  front_end->on_emit([this, &stopped](const std::string& payload) {
    if (payload.find("\"llm_text_delta\"") != std::string::npos && !stopped.exchange(true)) {
      EXPECT_EQ(runs->append_instruction("a1", "终止前追加的指令").value_or(""), "appended");
      runs->interrupt();
    }
  });
  auto interrupted = runs->submit({.message = "写一个很长的回答", .send_id = "s1"});
  front_end->on_emit(nullptr);
  ASSERT_TRUE(interrupted) << interrupted.error().text;
  ASSERT_TRUE(stopped.load());

  // role, kind (or "-"), content: the stop the user made is told by the conversation's own mark, no failure.
  using Shown = std::vector<std::tuple<std::string, std::string, std::string>>;
  const auto shown = [](const std::vector<HistoryMessage>& records) {
    Shown out;
    for (const auto& r : records) out.emplace_back(r.role, r.kind.value_or("-"), r.content);
    return out;
  };
  const Shown expected{{"user", "unanswered_question", "这一轮会失败"},
                       {"assistant", "turn_error", failed->reply.message},
                       {"user", "-", "写一个很长的回答"},
                       {"assistant", "-", "开始回答，\n\n[用户中断了这次回答]"},
                       {"user", "append_not_run", "终止前追加的指令"}};
  auto live = runs->chat_history();
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(shown(*live), expected);

  // Back from a new chat not yet begun (no agent holds a conversation then), and from one with a turn.
  const auto id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(id);
  ASSERT_TRUE(state->conversations().shelf()->new_chat(std::nullopt));
  ASSERT_TRUE(state->conversations().shelf()->switch_session(*id, std::nullopt));
  auto handed = runs->chat_history();
  ASSERT_TRUE(handed) << handed.error().text;
  EXPECT_EQ(shown(*handed), expected);
  ASSERT_TRUE(state->conversations().shelf()->new_chat(std::nullopt));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("另一个回答。"))));
  ASSERT_TRUE(runs->submit({.message = "另一个对话", .send_id = "o1"}));
  ASSERT_TRUE(state->conversations().shelf()->switch_session(*id, std::nullopt));
  auto switched = runs->chat_history();
  ASSERT_TRUE(switched) << switched.error().text;
  EXPECT_EQ(shown(*switched), expected);

  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的。"))));
  ASSERT_TRUE(runs->submit({.message = "接着说", .send_id = "s2"}));
  for (std::size_t i = 1; i < server.requests().size(); ++i) {
    const std::string sent = Json::parse(server.requests()[i].body)["messages"].dump();
    EXPECT_EQ(sent.find("这一轮会失败"), std::string::npos) << "asked once, failed, never asked again: " << sent;
  }
  for (const auto& request : server.requests()) {
    const std::string sent = Json::parse(request.body)["messages"].dump();
    EXPECT_EQ(sent.find("key refused"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("终止前追加的指令"), std::string::npos) << sent;
  }

  const std::vector<HistoryMessage> records = resumed_after_restart();
  Shown whole = expected;
  whole.insert(whole.end(), {{"user", "-", "接着说"}, {"assistant", "-", "好的。"}});
  EXPECT_EQ(shown(records), whole);
  ASSERT_EQ(records.size(), whole.size());
  EXPECT_EQ(records[1].steps_count, 0u);
  // The window reads the resumed conversation again (a reload) before any run: the same.
  auto reloaded = runs->chat_history();
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_EQ(shown(*reloaded), whole);

  // After a restart a switch in the rail is the other way back: from a new chat to the stored one.
  ASSERT_TRUE(state->conversations().shelf()->new_chat(std::nullopt));
  ASSERT_TRUE(state->conversations().shelf()->switch_session(*id, std::nullopt));
  auto switched_after_restart = runs->chat_history();
  ASSERT_TRUE(switched_after_restart) << switched_after_restart.error().text;
  EXPECT_EQ(shown(*switched_after_restart), whole);
}

// A turn's end as the window showed it is the conversation read back, live and after a restart: a stop
// (the graceful one) whose wrap-up reply asked for a tool, not run, shows no call still running and the
// wrap-up's answer; an answer the model gave only as its reasoning shows as the answer.
TEST_F(ApplicationRun, ATurnsEndReadsBackAsTheWindowShowedIt) {
  // The user stops while the first call runs.
  run::RunOptions options;
  options.leader_tools = [this] {
    tools::ToolRegistry registry;
    registry.register_tool(counting_tool([this](const Json&) {
      if (tool_runs.fetch_add(1) == 0) (void)runs->graceful_stop();
    }));
    return registry;
  };
  options.exec_tools = [] { return tools::ToolRegistry(); };
  start_with(std::move(options));
  using velkor::testing::chat_completions_sse;
  // role, kind (or "-"), content, and the statuses of its tool cards
  using Shown = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;
  const auto shown = [](const std::vector<HistoryMessage>& records) {
    Shown out;
    for (const auto& r : records) {
      std::string tools;
      for (const auto& item : r.trace_items) {
        if (item.kind == "tool") tools += item.name.value_or("") + ":" + item.status.value_or("") + " ";
      }
      out.emplace_back(r.role, r.kind.value_or("-"), r.content, tools);
    }
    return out;
  };

  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(velkor::runtime::testing::tool_answer({velkor::runtime::testing::call("c1", "count_files", R"({"folder":"下载"})")}))));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(velkor::runtime::testing::tool_answer({velkor::runtime::testing::call("c2", "count_files", R"({"folder":"文档"})")}))));
  auto stopped = runs->submit({.message = "数一数文件", .send_id = "g1"});
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_TRUE(stopped->reply.success);
  EXPECT_EQ(stopped->reply.message, "操作已停止");
  EXPECT_EQ(tool_runs.load(), 1) << "the wrap-up's call does not run";
  const Shown after_stop{{"user", "-", "数一数文件", ""}, {"assistant", "-", "", "count_files:ok "}, {"assistant", "-", "操作已停止", ""}};
  auto at_stop = runs->chat_history();
  ASSERT_TRUE(at_stop) << at_stop.error().text;
  EXPECT_EQ(shown(*at_stop), after_stop);

  velkor::testing::MockAnswer thinking;
  thinking.reasoning = {"想了想：一共 17 个。"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(thinking)));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(thinking)));
  auto reasoned = runs->submit({.message = "所以有几个？", .send_id = "g2"});
  ASSERT_TRUE(reasoned) << reasoned.error().text;
  EXPECT_TRUE(reasoned->reply.success);
  EXPECT_EQ(reasoned->reply.message, "想了想：一共 17 个。");

  const Shown expected{{"user", "-", "数一数文件", ""},
                       {"assistant", "-", "", "count_files:ok "},
                       {"assistant", "-", "操作已停止", ""},
                       {"user", "-", "所以有几个？", ""},
                       {"assistant", "-", "想了想：一共 17 个。", ""}};
  auto live = runs->chat_history();
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(shown(*live), expected);
  EXPECT_EQ(shown(resumed_after_restart()), expected);
}

// An instruction the user took back out of the queue shows as not run where it was appended, also after a
// switch to another chat and back; no request carries it.
TEST_F(ApplicationRun, AnInstructionTakenBackStaysShownAsNotRunAcrossASwitch) {
  start_service();
  auto streamed = text_answer("");
  streamed.text = {"先写", "开头，", "再写结尾。"};
  // The answer streams its first piece, then the rest only once the instruction was taken back and the
  // clock has gone past that millisecond: the window hears the run's events after the run made them, so
  // without this the answer could be over, or end in the same millisecond, before the user took it back.
  const std::string body = velkor::testing::chat_completions_sse(streamed);
  const std::size_t first_piece = body.find("\n\n", body.find("先写")) + 2;
  std::atomic<bool> taken{false};
  std::atomic<std::uint64_t> taken_back_at{0};
  auto reply = MockReply::sse(body).cut_at({first_piece});
  reply.before_piece = [&taken_back_at](std::size_t piece) {
    if (piece == 0) return;
    EXPECT_TRUE(velkor::testing::wait_until([&] {
      const std::uint64_t at = taken_back_at.load();
      return at != 0 && session::timestamp_ms() > at;
    })) << "the instruction was not taken back while the answer streamed";
  };
  server.push(WireProtocol::ChatCompletions, std::move(reply));
  front_end->on_emit([this, &taken, &taken_back_at](const std::string& payload) {
    if (payload.find("\"llm_text_delta\"") != std::string::npos && !taken.exchange(true)) {
      EXPECT_EQ(runs->append_instruction("a1", "要收回的指令").value_or(""), "appended");
      auto left = runs->remove_append_queue_item(0);
      taken_back_at = session::timestamp_ms();
      ASSERT_TRUE(left) << left.error().text();
      EXPECT_TRUE(left->empty());
    }
  });
  ASSERT_TRUE(runs->submit({.message = "写一段话", .send_id = "t1"}));
  front_end->on_emit(nullptr);
  ASSERT_TRUE(taken.load());

  const std::vector<std::string> expected{"user:-:写一段话", "user:append_not_run:要收回的指令", "assistant:-:先写开头，再写结尾。"};
  const auto id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(id);
  for (const bool switched : {false, true}) {
    if (switched) {
      ASSERT_TRUE(state->conversations().shelf()->new_chat(std::nullopt));
      ASSERT_TRUE(state->conversations().shelf()->switch_session(*id, std::nullopt));
    }
    auto records = runs->chat_history();
    ASSERT_TRUE(records) << records.error().text;
    std::vector<std::string> rows;
    for (const auto& r : *records) rows.push_back(r.role + ":" + r.kind.value_or("-") + ":" + r.content);
    EXPECT_EQ(rows, expected) << (switched ? "after a switch and back" : "as the run ended");
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.body.find("要收回的指令"), std::string::npos);
}

// The run's clock here stands still: every stamp of a run falls in one millisecond. Built before the
// fixture, which hands it to the run service, and gone after it.
struct StillRunClock {
  velkor::testing::FakeClock run_clock;
};
class StillClockRun : protected StillRunClock, public ApplicationRun {};

// An instruction taken back while the answer streams, in the very millisecond the answer is then stored,
// shows where it was taken back, before the answer: a tie of stamps does not put it after what came later.
TEST_F(StillClockRun, AnInstructionTakenBackInTheAnswersMillisecondShowsBeforeTheAnswer) {
  run::RunOptions options;
  options.leader_tools = [] { return tools::ToolRegistry(); };
  options.exec_tools = [] { return tools::ToolRegistry(); };
  options.clock = &run_clock;
  start_with(std::move(options));
  auto streamed = text_answer("");
  streamed.text = {"先写", "开头，", "再写结尾。"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(streamed)));
  std::atomic<bool> taken{false};
  front_end->on_emit([this, &taken](const std::string& payload) {
    if (payload.find("\"llm_text_delta\"") != std::string::npos && !taken.exchange(true)) {
      EXPECT_EQ(runs->append_instruction("a1", "要收回的指令").value_or(""), "appended");
      auto left = runs->remove_append_queue_item(0);
      ASSERT_TRUE(left) << left.error().text();
      EXPECT_TRUE(left->empty());
    }
  });
  ASSERT_TRUE(runs->submit({.message = "写一段话", .send_id = "t1"}));
  front_end->on_emit(nullptr);
  ASSERT_TRUE(taken.load());

  auto records = runs->chat_history();
  ASSERT_TRUE(records) << records.error().text;
  std::vector<std::string> rows;
  for (const auto& r : *records) rows.push_back(r.role + ":" + r.kind.value_or("-") + ":" + r.content);
  EXPECT_EQ(rows, (std::vector<std::string>{"user:-:写一段话", "user:append_not_run:要收回的指令", "assistant:-:先写开头，再写结尾。"}));
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ(records->at(1).timestamp, records->at(2).timestamp) << "taken back in the answer's millisecond";
}

// Resuming the last conversation from another mode's welcome view brings that conversation's mode back to the
// window, as a switch to it does: the window shows it under its own mode and sends the next message in it.
// A resume in the mode already shown tells nothing.
TEST_F(ApplicationRun, AResumedConversationOfAnotherModeTellsTheWindowItsMode) {
  start_service();
  push_chat(text_answer("记住了，42。"));
  ASSERT_TRUE(runs->submit({.message = "记住数字 42", .send_id = "r1"}));
  ASSERT_TRUE(runs->set_mode("workflow"));
  const auto modes_told_since = [this](std::size_t from) {
    const std::vector<Json> all = events();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i]["type"] == "mode_changed") out.push_back(all[i]["mode"]);
    }
    return out;
  };

  std::size_t from = events().size();
  auto resumed = state->conversations().shelf()->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_FALSE(resumed->empty());
  EXPECT_EQ(resumed->front().content, "记住数字 42");
  EXPECT_EQ(modes_told_since(from), std::vector<std::string>{"leader"});
  EXPECT_EQ(runs->current_mode(), "leader");

  from = events().size();
  ASSERT_TRUE(state->conversations().shelf()->resume_latest_session());
  EXPECT_TRUE(modes_told_since(from).empty());
  // The next message, in the mode the window now shows, goes on with the resumed conversation.
  push_chat(text_answer("是 42。"));
  ASSERT_TRUE(runs->submit({.message = "刚才的数字？", .mode = "leader", .send_id = "r2"}));
  EXPECT_NE(server.requests().back().body.find("记住数字 42"), std::string::npos);
}

// A workflow message that opens a new conversation files the one the designer held on the shelf first: the
// list still offers it, and switching to it brings its turns back.
TEST_F(ApplicationRun, ANewWorkflowConversationFilesTheDesignersOneOnTheShelf) {
  start_service();
  auto& shelf = *state->conversations().shelf();
  push_chat(text_answer("先设计一个备份流程。"));
  ASSERT_TRUE(runs->submit({.message = "帮我设计备份流程", .mode = "workflow", .send_id = "w1", .new_session = true}));
  const std::vector<std::string> first = listed_ids(shelf);
  ASSERT_EQ(first.size(), 1u);

  push_chat(text_answer("好的，换个话题。"));
  ASSERT_TRUE(runs->submit({.message = "另起一个对话", .mode = "workflow", .send_id = "w2", .new_session = true}));
  const std::vector<std::string> listed = listed_ids(shelf);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), first[0]), listed.end()) << "the designer's first conversation is gone from the list";

  auto switched = shelf.switch_session(first[0], "workflow");
  ASSERT_TRUE(switched) << switched.error().text();
  auto shown = runs->chat_history();
  ASSERT_TRUE(shown) << shown.error().text;
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ(shown->at(0).content, "帮我设计备份流程");
  EXPECT_EQ(shown->at(1).content, "先设计一个备份流程。");
}

// The question of a turn that failed before the model answered goes to the model again only on 重试: the
// next question's request holds that question alone, and a retry (also after a restart) asks the failed one.
TEST_F(ApplicationRun, AFailedQuestionGoesToTheModelAgainOnlyOnRetry) {
  start_service();
  const auto user_texts = [this](std::size_t request) { return user_texts_of(server.requests().at(request).body); };
  const auto answer = [](const char* text) { return MockReply::sse(velkor::testing::chat_completions_sse(text_answer(text))); };

  server.push(WireProtocol::ChatCompletions, key_refused());
  auto failed = runs->submit({.message = "第一问会失败", .send_id = "q1"});
  ASSERT_TRUE(failed) << failed.error().text;
  ASSERT_FALSE(failed->reply.success);
  server.push(WireProtocol::ChatCompletions, answer("第一问的回答"));
  auto retried = runs->retry();
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_TRUE(retried->success) << retried->message;
  EXPECT_EQ(user_texts(server.request_count() - 1), std::vector<std::string>{"第一问会失败"});

  server.push(WireProtocol::ChatCompletions, key_refused());
  ASSERT_TRUE(runs->submit({.message = "第二问也失败", .send_id = "q2"}));
  server.push(WireProtocol::ChatCompletions, answer("第三问的回答"));
  ASSERT_TRUE(runs->submit({.message = "第三问", .send_id = "q3"}));
  EXPECT_EQ(user_texts(server.request_count() - 1), (std::vector<std::string>{"第一问会失败", "第三问"}));

  // After a restart the failed question is still offered for a retry, and asked at the end.
  restart();
  ASSERT_TRUE(state->conversations().shelf()->resume_latest_session());
  server.push(WireProtocol::ChatCompletions, answer("第二问的回答"));
  auto again = runs->retry();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->success) << again->message;
  EXPECT_EQ(user_texts(server.request_count() - 1), (std::vector<std::string>{"第一问会失败", "第三问", "第二问也失败"}));
  auto shown = runs->chat_history();
  ASSERT_TRUE(shown) << shown.error().text;
  std::vector<std::string> questions;
  for (const auto& r : *shown) {
    if (r.role == "user") questions.push_back(r.content);
  }
  EXPECT_EQ(questions, (std::vector<std::string>{"第一问会失败", "第三问", "第二问也失败"}));
}

// 重试 in a conversation switched to asks that conversation's failed question, not the question of the
// turn that failed last in another conversation.
TEST_F(ApplicationRun, ARetryAfterASwitchAsksTheShownConversationsFailedQuestion) {
  start_service();
  auto& shelf = *state->conversations().shelf();
  const auto user_texts = [this](std::size_t request) { return user_texts_of(server.requests().at(request).body); };

  server.push(WireProtocol::ChatCompletions, key_refused());
  auto first = runs->submit({.message = "甲对话的问题", .send_id = "a1", .new_session = true});
  ASSERT_TRUE(first && !first->reply.success);
  const std::vector<std::string> before = listed_ids(shelf);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(shelf.new_chat(std::nullopt));
  server.push(WireProtocol::ChatCompletions, key_refused());
  auto second = runs->submit({.message = "乙对话的问题", .send_id = "b1", .new_session = true});
  ASSERT_TRUE(second && !second->reply.success);

  auto switched = shelf.switch_session(before[0], "leader");
  ASSERT_TRUE(switched) << switched.error().text();
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("甲的回答"))));
  auto retried = runs->retry();
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_TRUE(retried->success) << retried->message;
  EXPECT_EQ(user_texts(server.request_count() - 1), std::vector<std::string>{"甲对话的问题"});
  auto shown = runs->chat_history();
  ASSERT_TRUE(shown) << shown.error().text;
  std::vector<std::string> contents;
  for (const auto& r : *shown) contents.push_back(r.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"甲对话的问题", "甲的回答"}));
}

// A failed question sent with a reference and a picture: 重试 asks it once, with both, and the chat shows it
// once, as the user wrote it with its picture; also after the user asked something else and 重试 came later.
TEST_F(ApplicationRun, AFailedQuestionWithAReferenceAndAPictureIsAskedOnceOnRetry) {
  start_service();
  const std::vector<run::ChatReference> quote{{"quote", "q1", "先合并再发布"}};
  const std::string asked = "[quote]\n先合并再发布\n\n---\n\n这段是什么意思？";
  // Each user message of a request: its text, and how many pictures it carried (inline, or named by the
  // note of the file they were saved to, for a model that sees none).
  const auto user_turns = [this](std::size_t request) {
    constexpr std::string_view kPictureNote = "[📷 用户附带图片，已保存至: ";
    std::vector<std::pair<std::string, int>> out;
    const Json body = Json::parse(server.requests().at(request).body);
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "user") continue;
      std::pair<std::string, int> turn;
      if (m["content"].is_string()) turn.first = m["content"].get<std::string>();
      for (const auto& part : m["content"].is_array() ? m["content"] : Json::array()) {
        if (part.value("type", "") == "text") turn.first += part.value("text", "");
        if (part.value("type", "") == "image_url") ++turn.second;
      }
      for (auto at = turn.first.find(kPictureNote); at != std::string::npos; at = turn.first.find(kPictureNote)) {
        turn.first.erase(at, turn.first.find(']', at) + 1 - at);
        ++turn.second;
      }
      out.push_back(turn);
    }
    return out;
  };
  const auto shown_questions = [this] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    auto shown = runs->chat_history();
    EXPECT_TRUE(shown) << shown.error().text;
    for (const auto& r : shown.value_or(std::vector<HistoryMessage>{})) {
      if (r.role == "user") out.emplace_back(r.content, r.images);
    }
    return out;
  };
  using Shown = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using Turns = std::vector<std::pair<std::string, int>>;

  // At once.
  server.push(WireProtocol::ChatCompletions, key_refused());
  auto failed = runs->submit(
      {.message = "这段是什么意思？", .images = std::vector<std::string>{kPixelDataUrl}, .references = quote, .send_id = "r1"});
  ASSERT_TRUE(failed) << failed.error().text;
  ASSERT_FALSE(failed->reply.success);
  EXPECT_EQ(shown_questions(), (Shown{{"这段是什么意思？", {kPixelDataUrl}}}));
  push_chat(text_answer("先合并，再发布。"));
  auto retried = runs->retry();
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_TRUE(retried->success) << retried->message;
  EXPECT_EQ(user_turns(server.request_count() - 1), (Turns{{asked, 1}}));
  EXPECT_EQ(shown_questions(), (Shown{{"这段是什么意思？", {kPixelDataUrl}}}));

  // After another question, and a restart.
  server.push(WireProtocol::ChatCompletions, key_refused());
  ASSERT_TRUE(runs->submit(
      {.message = "第二段呢？", .images = std::vector<std::string>{kPixelDataUrl}, .references = quote, .send_id = "r2"}));
  push_chat(text_answer("第三问的回答"));
  ASSERT_TRUE(runs->submit({.message = "第三问", .send_id = "r3"}));
  const Shown shown{{"这段是什么意思？", {kPixelDataUrl}}, {"第二段呢？", {kPixelDataUrl}}, {"第三问", {}}};
  EXPECT_EQ(shown_questions(), shown);
  restart();
  ASSERT_TRUE(state->conversations().shelf()->resume_latest_session());
  EXPECT_EQ(shown_questions(), shown);
  push_chat(text_answer("第二段说的是顺序。"));
  auto again = runs->retry();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->success) << again->message;
  EXPECT_EQ(user_turns(server.request_count() - 1),
            (Turns{{asked, 1}, {"第三问", 0}, {"[quote]\n先合并再发布\n\n---\n\n第二段呢？", 1}}));
  EXPECT_EQ(shown_questions(), (Shown{{"这段是什么意思？", {kPixelDataUrl}}, {"第三问", {}}, {"第二段呢？", {kPixelDataUrl}}}));
}

// A new chat after a turn that failed outright (the model configuration did not load; the run ended in an
// error of its own) starts from nothing: the window reloaded shows the welcome view, not
// the conversation before nor its failed question, and a message sent without the new-conversation flag
// (as a phone sends it) reaches the model alone.
TEST_F(ApplicationRun, ANewChatAfterATurnThatFailedOutrightKeepsNothingOfTheConversationBefore) {
  using velkor::runtime::testing::call;
  using velkor::runtime::testing::tool_answer;
  enum class Failure { ConfigurationUnreadable, RunEndsInAnError };
  for (const Failure failure : {Failure::ConfigurationUnreadable, Failure::RunEndsInAnError}) {
    SCOPED_TRACE(failure == Failure::ConfigurationUnreadable ? "the configuration does not load" : "the run ends in an error");
    run::RunOptions options;
    options.leader_tools = [] {
      tools::ToolRegistry registry;
      registry.register_tool(tools::defined_tool("workflow_run", ToolCategory::General, tools::workflow_run_placeholder));
      return registry;
    };
    options.exec_tools = [] { return tools::ToolRegistry(); };
    start_with(std::move(options));
    const auto answer = [](const char* text) { return MockReply::sse(velkor::testing::chat_completions_sse(text_answer(text))); };

    server.push(WireProtocol::ChatCompletions, answer("旧对话的回答"));
    auto first = runs->submit({.message = "旧对话的问题", .send_id = "o1", .new_session = true});
    ASSERT_TRUE(first && first->reply.success);
    if (failure == Failure::ConfigurationUnreadable) {
      const std::string config = velkor::testing::read_file(config_file);
      home.dir().write("models.toml", "[providers\n");
      state->services().settings->republish();
      auto failed = runs->submit({.message = "失败的问题", .send_id = "o2"});
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, run::SubmitRefusal::ConfigUnreadable);
      home.dir().write("models.toml", config);
      state->services().settings->republish();
    } else {
      // The workflow call without an id ends the run with an error: the turn is offered for a retry.
      server.push(WireProtocol::ChatCompletions,
                  MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("w1", "workflow_run", "{}")}))));
      auto failed = runs->submit({.message = "失败的问题", .send_id = "o2"});
      ASSERT_TRUE(!failed || !failed->reply.success);
    }

    ASSERT_TRUE(state->conversations().shelf()->new_chat(std::nullopt));
    auto shown = runs->chat_history();
    ASSERT_TRUE(shown) << shown.error().text;
    EXPECT_TRUE(shown->empty()) << shown->size() << " records, the first: " << (shown->empty() ? "" : shown->front().content);

    server.push(WireProtocol::ChatCompletions, answer("新对话的回答"));
    auto fresh = runs->submit({.message = "新对话的问题", .send_id = "n1"});
    ASSERT_TRUE(fresh && fresh->reply.success);
    EXPECT_EQ(user_texts_of(server.requests().back().body), std::vector<std::string>{"新对话的问题"});
    // The next case in a program started again, its run service not yet started.
    state->stop();
    runs.reset();
    state = make_state();
  }
}

// An instruction the user sends while a dispatched sub-task runs is taken by that task, and stays in the
// conversation the user had: the window shows it after the run, the leader's next request carries it as
// already handed to the task, and a restart and 继续对话 give it back.
TEST_F(ApplicationRun, AnInstructionASubTaskTookStaysInTheConversation) {
  constexpr const char* kAppended = "顺便把结果写进 summary.txt";
  run::RunOptions options;
  options.leader_tools = [] {
    tools::ToolRegistry registry;
    registry.register_tool(tools::defined_tool("task_dispatch", ToolCategory::SystemAutomation, tools::task_dispatch_placeholder));
    return registry;
  };
  // The sub-agent's tool: while it runs, the user sends the instruction from the window.
  options.exec_tools = [this] {
    tools::ToolRegistry registry;
    registry.register_tool(counting_tool([this](const Json&) {
      auto joined = runs->submit({.message = kAppended, .send_id = "a1"});
      EXPECT_TRUE(joined && joined->result == run::SubmitResult::Appended);
    }));
    return registry;
  };
  start_with(std::move(options));
  using velkor::runtime::testing::call;
  using velkor::runtime::testing::tool_answer;
  push_chat(tool_answer({call("d1", "task_dispatch", R"({"brief":"数一下下载目录的文件","goal_type":"[Research_Query]"})")}));
  push_chat(tool_answer({call("e1", "count_files", R"({"folder":"下载"})")}));
  push_chat(text_answer("17 个文件，已写入 summary.txt"));
  push_chat(text_answer("下载目录有 17 个文件，结果也写进了 summary.txt。"));
  auto answer = runs->submit({.message = "数一下下载目录的文件", .send_id = "s1"});
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(answer->reply.success) << answer->reply.message;
  ASSERT_EQ(server.request_count(), 4u);
  // The sub-agent's next request took it; the leader's request after the task reads it as the task's.
  EXPECT_NE(server.requests()[2].body.find(kAppended), std::string::npos);
  const std::string leader_after = Json::parse(server.requests()[3].body)["messages"].dump();
  EXPECT_NE(leader_after.find(kAppended), std::string::npos);
  EXPECT_NE(leader_after.find("已交给当时执行的子任务"), std::string::npos);

  const auto [shown, resumed] = user_messages_then_resumed();
  const std::vector<std::string> expected{"数一下下载目录的文件", kAppended};
  EXPECT_EQ(shown, expected) << "as the run ended";
  EXPECT_EQ(resumed, expected) << "after a restart";
}

// A conversation stored before display records existed reads back as it did: its snapshot row (a real
// database file) resumes with the same records and no record of its own, and is stored again unchanged.
TEST_F(ApplicationRun, AConversationStoredBeforeDisplayRecordsResumesUnchanged) {
  const std::string old_form = velkor::testing::read_file(velkor::testing::fixture("session/stored_session.golden.json"));
  ASSERT_EQ(old_form.find("display_records"), std::string::npos);
  const std::string id = Json::parse(old_form).at("id").get<std::string>();
  ASSERT_TRUE(store::upsert_snapshot(*state->services().database, id, "leader", old_form));
  state.reset();
  state = make_state();
  start_service();

  auto resumed = state->conversations().shelf()->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  std::vector<std::string> shown;
  const Json resumed_rows(*resumed);
  for (const auto& r : resumed_rows) shown.push_back(r.at("role").get<std::string>() + ":" + r.value("kind", "-"));
  EXPECT_EQ(shown, (std::vector<std::string>{"user:-", "assistant:-", "refine:-"}));
  EXPECT_EQ(resumed_rows.at(0).at("content"), "帮我看看这个文件");
  auto again = state->conversations().shelf()->read_mirror(id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second.display_records.empty());
  EXPECT_EQ(again->second.to_json_text(), old_form);
}

// The workflow tools reach their backend through a slot while the backend runs workflows with the engine
// and a registry that carry those tools: nothing of it may outlive the state that owns it.
TEST(ApplicationState, GoesWhollyWithNothingToBreakAtTheEnd) {
  velkor::testing::TempHome home;
  std::weak_ptr<wfengine::WorkflowEngine> engine;
  std::weak_ptr<const agent_tools::WorkflowBackendSlot> slot;
  std::weak_ptr<const ToolRegistry> backend_tools;
  {
    Application state(Services::create());
    // What start-up does with a configured model: the engine gets the application's tools.
    state.workflows().engine()->set_tools(state.services().tool_registry->snapshot());
    engine = state.workflows().engine();
    slot = state.workflows().backend();
    backend_tools = state.workflows().backend_tools();
    auto validated = state.services().tool_registry->snapshot()->execute("workflow_validate", Json{{"id", "none"}},
                                                                         tools::ToolRun{});
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->error, "Workflow 'none' not found") << "the backend is reachable while the state lives";
  }
  EXPECT_TRUE(engine.expired());
  EXPECT_TRUE(slot.expired());
  EXPECT_TRUE(backend_tools.expired());
}

// A command the model declared a background one, running when the user stops the run: it goes on
// running, and what the user and the model are told of the stopped call names its process and the log its
// output goes on to, so the next turn reads what it wrote instead of running it again. The command (a real
// sh and its children) prints a line, then waits on a pipe of the test's; the stop comes while it waits.
TEST_F(ApplicationRun, AStoppedBackgroundCommandStillTellsWhereItsOutputGoes) {
  start_with(run::RunOptions{});
  ASSERT_TRUE(state->automation().set_permissions(
      ToolPermissions{.file_access = true, .web_search = true, .system_automation = true}));
  const auto pipe = home.root() / "go.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string command = "echo 已开始; head -c1 '" + pipe.string() + "' >/dev/null; echo 完成";
  server.push(WireProtocol::ChatCompletions,
              MockReply::sse(velkor::testing::chat_completions_sse(velkor::runtime::testing::tool_answer(
                  {velkor::runtime::testing::call("s1", "system_shell",
                                                  Json{{"command", command}, {"background", true}, {"timeout", 600}}.dump())}))));
  std::atomic<bool> answered{false};
  std::jthread run([&] {
    (void)runs->submit({.message = "在后台跑这个命令", .send_id = "b1"});
    answered = true;
  });
  // The command waits at the pipe once it has a reader; the writing end is held open until the end.
  int writer = -1;
  ASSERT_TRUE(wait_until([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                         std::chrono::seconds(60)))
      << "the command reached its pipe";
  EXPECT_TRUE(runs->interrupt().starts_with("Task interrupted: "));
  EXPECT_TRUE(wait_until([&] { return answered.load(); }, std::chrono::seconds(60)));

  // The command runs on, kept in the ledger with its log.
  const auto tasks = state->services().tools->ledger->list();
  const std::string shown = tools::truncate_command(command);
  const auto kept = std::ranges::find_if(tasks, [&](const auto& t) { return t.command == shown; });
  ASSERT_NE(kept, tasks.end()) << "the command was ended by the stop";
  EXPECT_TRUE(kept->retain);
  ASSERT_TRUE(kept->output_path.has_value());
  const std::string log = *kept->output_path;
  // The window heard the call's end with the log.
  EXPECT_TRUE(std::ranges::any_of(front_end->emits(), [&](const auto& e) {
    return e.second.find("\"tool_call_end\"") != std::string::npos && e.second.find(log) != std::string::npos;
  })) << "the window was not told where the output goes";

  // The next turn's request carries the call's answer with the log, not only that the call was stopped.
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好。"))));
  ASSERT_TRUE(runs->submit({.message = "那个命令的输出在哪里？", .send_id = "b2"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string told;
  const Json body = Json::parse(requests[1].body);
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "s1") told = m.value("content", "");
  }
  EXPECT_NE(told.find(log), std::string::npos) << told;
  EXPECT_NE(told.find(fmt::format("PID {}", kept->pid)), std::string::npos) << told;

  // Let go, the command ends by itself.
  EXPECT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  EXPECT_TRUE(wait_until([&] {
    const auto now = state->services().tools->ledger->list();
    return std::ranges::none_of(now, [&](const auto& t) { return t.command == shown; });
  }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace velkor::app
