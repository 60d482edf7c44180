// A conversation written by a real run, the program stopped and started again over the same home and
// database, and everything read back field by field: what the window's chat shows (each history record
// whole: texts, pictures, steps, timings, sources), the conversation list's row, the database's row and
// project, the annotations, and the messages the model is sent next (reasoning, tool calls with their ids
// and arguments, tool results).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "annotation/store.hpp"
#include "app/app_run_fixture.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/shelf.hpp"
#include "runtime/runtime_fixture.hpp"
#include "store/session.hpp"
#include "support/leader_conversation.hpp"
#include "support/mock_model_server.hpp"

namespace velkor::app {
namespace {

using app::testing::ApplicationRun;
using app::testing::kPixelDataUrl;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;

class ConversationRestart : public ApplicationRun {
 protected:
  // The conversation's row of the conversation list.
  Json listed(const std::string& id) {
    const Json list(state->conversations().shelf()->list_sessions());
    for (const auto& item : list["items"]) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }
  Json annotations() { return Json(annotation::AnnotationStore(*state->services().annotations).list()); }
  // The conversation's first message, in the chat and as the conversation list's title, is the question as
  // the user wrote it (the title begins with its first line); and so again after a restart.
  void shown_as_written(const std::string& question) {
    const std::string first_line = question.substr(0, question.find('\n'));
    const auto id = velkor::testing::leader_conversation_id(state->agents());
    ASSERT_TRUE(id);
    for (const bool restarted : {false, true}) {
      if (restarted) {
        restart();
        ASSERT_TRUE(state->conversations().shelf()->resume_latest_session());
      }
      auto shown = runs->chat_history();
      ASSERT_TRUE(shown) << shown.error().text;
      ASSERT_FALSE(shown->empty());
      EXPECT_EQ(Json(*shown).at(0)["content"], question) << "restarted: " << restarted;
      const std::string title = listed(*id)["title"].get<std::string>();
      EXPECT_TRUE(title.starts_with(first_line)) << title << " restarted: " << restarted;
      if (first_line == question) {
        EXPECT_EQ(title, question) << "restarted: " << restarted;
      }
    }
  }
  // The messages of a request after its system prompt.
  static Json conversation_of(const velkor::testing::ReceivedRequest& request) {
    Json messages = Json::parse(request.body)["messages"];
    EXPECT_EQ(messages.at(0)["role"], "system");
    messages.erase(messages.begin());
    return messages;
  }
};

TEST_F(ConversationRestart, EveryFieldOfAConversationComesBackAfterARestart) {
  const auto project = home.root() / "work" / "相册 项目";
  std::filesystem::create_directories(project);
  choose_project(project);
  start_service();
  ASSERT_TRUE(annotation::AnnotationStore(*state->services().annotations)
                  .add("下载目录", "统计文件时不要数隐藏文件", {"Downloads", "下载"}, {"~/下载"}, {"files"}, "work", 7,
                       "entry-1"));

  // One turn: the question with a picture, an answer with reasoning and two tool calls (one of a tool that
  // does not exist, which fails), then the final answer.
  auto calls = tool_answer({call("c1", "count_files", R"({"folder":"下载","depth":2,"names":["a","b"]})"),
                            call("c2", "no_such_tool", R"({"x":"y"})")},
                           "我来数。");
  calls.reasoning = {"先数", "一数"};
  push_chat(calls);
  auto final_answer = text_answer("有 17 个文件。");
  final_answer.reasoning = {"工具说 17"};
  push_chat(final_answer);
  auto first = runs->submit({.message = "下载目录里有几个文件？", .images = std::vector<std::string>{kPixelDataUrl}, .send_id = "r1"});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->reply.success) << first->reply.message;
  ASSERT_EQ(server.request_count(), 2u);
  ASSERT_EQ(tool_runs.load(), 1);

  const auto id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(id);
  auto shown = runs->chat_history();
  ASSERT_TRUE(shown) << shown.error().text;
  ASSERT_GE(shown->size(), 3u);
  const Json shown_before(*shown);
  // The record of the question carries its picture, the answers their steps.
  EXPECT_EQ(shown_before.at(0)["images"], Json::array({kPixelDataUrl})) << shown_before.dump();
  // The question names the annotation: the model read its line in front of the question, the chat and the
  // conversation list show the question as the user wrote it.
  const std::string asked_first = conversation_of(server.requests().back()).at(0).dump();
  EXPECT_NE(asked_first.find(R"([相关标注: 下载目录] 统计文件时不要数隐藏文件\n\n下载目录里有几个文件？)"), std::string::npos)
      << asked_first;
  EXPECT_EQ(shown_before.at(0)["content"], "下载目录里有几个文件？");
  const Json listed_before = listed(*id);
  ASSERT_FALSE(listed_before.is_null());
  EXPECT_EQ(listed_before["title"], "下载目录里有几个文件？");
  EXPECT_EQ(listed_before["project_path"], project.string());
  auto row_before = store::get_session(*state->services().database, *id);
  ASSERT_TRUE(row_before && *row_before) << (row_before ? "no row" : row_before.error().to_string());
  auto tag_before = store::session_project_tag(*state->services().database, *id);
  ASSERT_TRUE(tag_before && *tag_before);
  const Json annotations_before = annotations();
  const Json asked_before = conversation_of(server.requests().back());

  restart();
  auto resumed = state->conversations().shelf()->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(Json(*resumed), shown_before);
  auto shown_after = runs->chat_history();
  ASSERT_TRUE(shown_after) << shown_after.error().text;
  EXPECT_EQ(Json(*shown_after), shown_before);
  EXPECT_EQ(listed(*id), listed_before);
  auto row_after = store::get_session(*state->services().database, *id);
  ASSERT_TRUE(row_after && *row_after);
  EXPECT_EQ(row_after->value(), row_before->value());
  EXPECT_EQ(store::session_project_tag(*state->services().database, *id).value_or(std::nullopt), *tag_before);
  auto paths = store::session_project_paths(*state->services().database, {*id});
  ASSERT_TRUE(paths);
  EXPECT_EQ((*paths)[*id], project.string());
  EXPECT_EQ(annotations(), annotations_before);

  // The next turn sends the whole conversation again: the question, the answer with its reasoning and its
  // two calls, both results, and the final answer with its reasoning.
  push_chat(text_answer("还是 17 个。"));
  auto second = runs->submit({.message = "再数一次", .send_id = "r2"});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(velkor::testing::leader_conversation_id(state->agents()), id) << "the next turn goes on in the same conversation";
  const Json asked_after = conversation_of(server.requests().back());
  ASSERT_EQ(asked_after.size(), asked_before.size() + 2) << asked_after.dump(1);
  for (std::size_t i = 0; i < asked_before.size(); ++i) {
    EXPECT_EQ(asked_after[i], asked_before[i]) << "message " << i;
  }
  const Json& answered = asked_before.at(1);
  EXPECT_EQ(answered["reasoning_content"], "先数一数") << answered.dump();
  ASSERT_EQ(answered["tool_calls"].size(), 2u) << answered.dump();
  EXPECT_EQ(answered["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(Json::parse(answered["tool_calls"][0]["function"]["arguments"].get<std::string>()),
            Json::parse(R"({"folder":"下载","depth":2,"names":["a","b"]})"));
  EXPECT_EQ(asked_before.at(2)["tool_call_id"], "c1");
  EXPECT_EQ(asked_before.at(3)["tool_call_id"], "c2");
  const Json& last_answer = asked_after.at(asked_before.size());
  EXPECT_EQ(last_answer["role"], "assistant");
  EXPECT_EQ(last_answer["content"], "有 17 个文件。");
  EXPECT_EQ(last_answer["reasoning_content"], "工具说 17");
  EXPECT_EQ(asked_after.back(), (Json{{"role", "user"}, {"content", "再数一次"}}));
}

// Each step of a turn reads back after a restart as the window ended it live: the call that ran as done, the
// call of a tool that does not exist (answered, not run) as failed.
TEST_F(ConversationRestart, EachStepReadsBackAfterARestartAsTheWindowEndedIt) {
  start_service();
  push_chat(tool_answer({call("c1", "count_files", R"({"folder":"下载"})"), call("c2", "no_such_tool", R"({"x":"y"})")}));
  push_chat(text_answer("有 17 个文件。"));
  auto sent = runs->submit({.message = "下载目录里有几个文件？", .send_id = "r1"});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(sent->reply.success) << sent->reply.message;

  std::map<std::string, std::string> live;  // call id -> the status its card ended with
  for (const auto& e : events()) {
    if (e["type"] == "tool_call_end") live[e["call_id"]] = e["success"].get<bool>() ? "ok" : "fail";
  }
  ASSERT_EQ(live, (std::map<std::string, std::string>{{"c1", "ok"}, {"c2", "fail"}}));

  std::map<std::string, std::string> read_back;
  for (const auto& record : resumed_after_restart()) {
    for (const auto& item : record.trace_items) {
      if (item.kind == "tool") read_back[item.call_id.value_or("")] = item.status.value_or("");
    }
  }
  EXPECT_EQ(read_back, live);
}

// More conversations than the shelf keeps in memory: the oldest leaves memory, and reopening it (in the
// same program, and after a restart) shows every record and sends the model the whole conversation again.
TEST_F(ConversationRestart, AConversationEvictedFromMemoryReopensWholeAndGoesOn) {
  start_service();
  auto turn = [&](const std::string& question, const std::string& answer, bool new_session) {
    push_chat(text_answer(answer));
    auto sent = runs->submit({.message = question, .send_id = question, .new_session = new_session});
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(sent->reply.success) << sent->reply.message;
  };
  // Two conversations of two turns each, then enough new ones to push both out of memory.
  std::vector<std::string> kept_ids;
  std::vector<Json> shown_before;
  std::vector<Json> asked_before;
  for (int c = 0; c < 2; ++c) {
    const std::string n = std::to_string(c);
    turn("第一问 " + n, "第一答 " + n, true);
    turn("第二问 " + n, "第二答 " + n, false);
    kept_ids.push_back(velkor::testing::leader_conversation_id(state->agents()).value_or(""));
    auto shown = runs->chat_history();
    ASSERT_TRUE(shown) << shown.error().text;
    shown_before.emplace_back(*shown);
    asked_before.push_back(conversation_of(server.requests().back()));
  }
  for (std::size_t i = 0; i <= shelf::kShelfPerProject; ++i) turn("另一个话题 " + std::to_string(i), "好的", true);
  for (const auto& id : kept_ids) ASSERT_TRUE(listed(id).is_null()) << id << " should have left memory";

  auto reopen_and_go_on = [&](std::size_t c) {
    SCOPED_TRACE(kept_ids[c]);
    auto switched = state->conversations().shelf()->switch_session(kept_ids[c], std::nullopt);
    ASSERT_TRUE(switched) << switched.error().text();
    auto shown = runs->chat_history();
    ASSERT_TRUE(shown) << shown.error().text;
    EXPECT_EQ(Json(*shown), shown_before[c]);
    EXPECT_FALSE(listed(kept_ids[c]).is_null()) << "the reopened conversation is listed again";
    turn("第三问", "第三答", false);
    EXPECT_EQ(velkor::testing::leader_conversation_id(state->agents()), kept_ids[c]);
    const Json asked = conversation_of(server.requests().back());
    ASSERT_EQ(asked.size(), asked_before[c].size() + 2) << asked.dump(1);
    for (std::size_t i = 0; i < asked_before[c].size(); ++i) EXPECT_EQ(asked[i], asked_before[c][i]) << "message " << i;
    EXPECT_EQ(asked.back(), (Json{{"role", "user"}, {"content", "第三问"}}));
  };
  reopen_and_go_on(0);
  // Writing other conversations' snapshots (the runs above, the reopening) never cleared the second one's.
  restart();
  reopen_and_go_on(1);
}

// An annotation written in paragraphs: the model reads its lines in front of the question, and the chat, the
// conversation list and the chat read back after a restart show the question as the user wrote it, not the
// annotation's later paragraphs.
TEST_F(ConversationRestart, AQuestionNamingAnAnnotationOfParagraphsIsShownAsWritten) {
  start_service();
  ASSERT_TRUE(annotation::AnnotationStore(*state->services().annotations)
                  .add("周报", "模板在 ~/docs/weekly.md\n\n每周五前提交\n", {}, {}, {}, "work", 0, "entry-2"));
  push_chat(text_answer("好的，这就写。"));
  auto sent = runs->submit({.message = "帮我写本周的周报", .send_id = "w1"});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(sent->reply.success) << sent->reply.message;

  EXPECT_EQ(conversation_of(server.requests().back()).at(0)["content"],
            "[相关标注: 周报] 模板在 ~/docs/weekly.md\n每周五前提交\n\n帮我写本周的周报");
  shown_as_written("帮我写本周的周报");
}

// A question sent with references (a quote holding a rule of its own, a screenshot): the model reads their
// text in front of the question, and the chat, the conversation list and the chat read back after a restart
// show the question as the user wrote it, not the quoted text and the screenshot's line.
TEST_F(ConversationRestart, AQuestionSentWithReferencesIsShownAsWritten) {
  start_service();
  push_chat(text_answer("这段说的是发布顺序。"));
  const std::vector<run::ChatReference> references{{"quote", "q1", "先合并\n\n---\n\n再发布"},
                                                   {"capture", "/tmp/shot.png", "shot.png (10×10)"}};
  auto sent = runs->submit({.message = "这段是什么意思？", .references = references, .send_id = "r1"});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(sent->reply.success) << sent->reply.message;

  EXPECT_EQ(conversation_of(server.requests().back()).at(0)["content"],
            "[quote]\n先合并\n\n---\n\n再发布\n\n[capture] shot.png (10×10):\n[📷 用户附带图片，已保存至: /tmp/shot.png]"
            "\n\n---\n\n这段是什么意思？");
  shown_as_written("这段是什么意思？");
}

// A question that holds a rule of its own, sent with a quote: the bubble holds all of it, live and after a
// restart, not only what follows its rule.
TEST_F(ConversationRestart, AQuestionHoldingARuleSentWithAQuoteIsShownWhole) {
  start_service();
  push_chat(text_answer("好的。"));
  const std::string question = "先看这段\n\n---\n\n再回答：它说的是什么？";
  const std::vector<run::ChatReference> references{{"quote", "q1", "先合并再发布"}};
  auto sent = runs->submit({.message = question, .references = references, .send_id = "r1"});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(sent->reply.success) << sent->reply.message;
  EXPECT_EQ(conversation_of(server.requests().back()).at(0)["content"], "[quote]\n先合并再发布\n\n---\n\n" + question);
  shown_as_written(question);
}

// An annotation the model adds with blank trigger words among its keywords: what is stored and read back after
// a restart holds only the real ones, so a question that names none of them reaches the model as the user
// wrote it, and one that names a real keyword still brings the annotation's line.
TEST_F(ConversationRestart, BlankTriggerWordsTheModelGivesAnAnnotationTriggerNothing) {
  start_with(run::RunOptions{});
  push_chat(tool_answer({call("a1", "annotation_add",
                              R"({"keyword":"周报","description":"每周五前提交","keywords":["", "  ", "weekly"]})")}));
  push_chat(text_answer("记下了。"));
  auto added = runs->submit({.message = "记住：周报每周五前提交", .send_id = "a1"});
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_TRUE(added->reply.success) << added->reply.message;
  const std::string result = conversation_of(server.requests().back()).back().dump();
  ASSERT_NE(result.find("saved"), std::string::npos) << result;

  restart();
  Json stored;
  for (const auto& a : annotations()) {
    if (a["keyword"] == "周报") stored = a;
  }
  ASSERT_FALSE(stored.is_null()) << annotations().dump();
  EXPECT_EQ(stored["keywords"], Json::array({"weekly"}));

  const struct {
    std::string question;
    std::string sent;
  } cases[] = {
      {"今天 天气 如何", "今天 天气 如何"},
      {"写一份 weekly 汇总", "[相关标注: 周报] 每周五前提交\n\n写一份 weekly 汇总"},
  };
  for (const auto& c : cases) {
    push_chat(text_answer("好的。"));
    auto sent = runs->submit({.message = c.question, .send_id = c.question});
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(sent->reply.success) << sent->reply.message;
    EXPECT_EQ(conversation_of(server.requests().back()).back()["content"], c.sent) << c.question;
  }
}

}  // namespace
}  // namespace velkor::app
