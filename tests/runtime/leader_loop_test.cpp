// The leader loop end to end against the loopback model server: several tool iterations to a final
// answer with the exact events, retries and failures of the model call, the protection guard, pause and
// cancellation at every wait.

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "agent/error_classification.hpp"
#include "agent/pause.hpp"
#include "agent/pending_approvals.hpp"
#include "core/append_queue.hpp"
#include "runtime_fixture.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

TEST_F(RuntimeTest, ToolsOverSeveralIterationsEndWithTheAnswerAndTheExactEvents) {
  push(tool_answer({call("c1", "echo", R"({"text":"a"})")}));
  push(tool_answer({call("c2", "echo", R"({"text":"b"})")}, "继续"));
  push(text_answer("完成了"));
  auto rt = build();

  Result<AgentOutput> out = rt->run("做两步", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "完成了");
  ASSERT_EQ(out->steps.size(), 2u);
  EXPECT_EQ(out->steps[0].tool, "echo");
  EXPECT_EQ(out->steps[1].arguments, Json::parse(R"({"text":"b"})"));
  EXPECT_EQ(echoed.size(), 2u);
  EXPECT_EQ(emitter->types(), (std::vector<std::string>{
                                  "user_message_received", "execution_started",                            //
                                  "token_usage", "token_usage", "tool_call_start", "tool_output_line",     // iteration 0
                                  "tool_call_end",                                                         //
                                  "llm_text_delta", "token_usage", "token_usage", "tool_call_start",       // iteration 1
                                  "tool_output_line", "tool_call_end",                                     //
                                  "llm_text_delta", "llm_text_delta", "token_usage", "token_usage",        // iteration 2
                                  "hud_update", "execution_completed", "leader_done"}));
  const auto deltas = emitter->of<ev::LlmTextDelta>();
  EXPECT_EQ(deltas[1].text, "\n") << "a reply after visible text starts on a new line";
  const auto ends = emitter->of<ev::ToolCallEnd>();
  EXPECT_EQ(ends[1].output_preview, "echo:b");
  EXPECT_EQ(emitter->of<ev::ExecutionCompleted>().at(0).total_calls, 2u);
  EXPECT_EQ(emitter->of<ev::ExecutionCompleted>().at(0).meta->iterations, 3u) << "two tool iterations and the answer";

  // The model read each result as JSON in the next request.
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 3u);
  const Json& last = requests[2]["messages"];
  bool saw_result = false;
  for (const auto& m : last) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c2") {
      saw_result = true;
      EXPECT_EQ(Json::parse(m["content"].get<std::string>())["output"], "echo:b");
    }
  }
  EXPECT_TRUE(saw_result);
}

// A stream that breaks off with an error event after some text: the transport hands it on, the loop retries.
MockReply broken_stream() {
  MockAnswer a;
  a.text = {"半句"};
  a.error = "upstream connection reset";
  return MockReply::sse(velkor::testing::chat_completions_sse(a));
}

TEST_F(RuntimeTest, RetryableFailuresAreRetriedWithBackOffOnTheRuntimeClock) {
  server.push(WireProtocol::ChatCompletions, broken_stream());
  server.push(WireProtocol::ChatCompletions, broken_stream());
  push(text_answer("好了"));
  auto rt = build();

  Result<AgentOutput> out = rt->run("试试", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "好了");
  const auto warnings = emitter->of<ev::Warning>();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].code, "llm_retry");
  EXPECT_EQ(warnings[0].attempt, 1u);
  EXPECT_EQ(warnings[1].attempt, 2u);
  EXPECT_EQ(warnings[1].max_attempts, 3u);
  EXPECT_GE(clock.total_slept(), 6000ms);
  EXPECT_LT(clock.total_slept(), 8000ms);
}

struct FailureCase {
  const char* name;
  std::vector<MockReply> replies;
  std::size_t requests;
  std::string text_start;
};

class ModelFailures : public RuntimeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModelFailures, EndTheRunAsAFailureTheUserReads) {
  for (const auto& r : GetParam().replies) server.push(WireProtocol::ChatCompletions, r);
  auto rt = build();

  Result<AgentOutput> out = rt->run("问", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success) << out->text;
  EXPECT_TRUE(out->text.starts_with(GetParam().text_start)) << out->text;
  EXPECT_TRUE(out->session_json.has_value());
  EXPECT_EQ(server.request_count(), GetParam().requests);
  EXPECT_TRUE(emitter->of<ev::LeaderDone>().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ModelFailures,
    ::testing::Values(
        FailureCase{"three_broken_streams_exhaust_the_retries",
                    {broken_stream(), broken_stream(), broken_stream()},
                    3,
                    "LLM请求失败（已自动重试3次）："},
        FailureCase{"an_invalid_key_is_not_retried",
                    {MockReply::json(401, R"({"error":{"message":"invalid api key"}})")},
                    1,
                    "LLM请求失败："},
        FailureCase{"a_bad_request_is_not_retried",
                    {MockReply::json(400, R"({"error":{"message":"bad request: messages malformed"}})")},
                    1,
                    "LLM请求失败："}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, ANonRetryableFailureNamesItsClass) {
  push_status(401, R"({"error":{"message":"invalid api key"}})");
  auto rt = build();
  Result<AgentOutput> out = rt->run("问", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->text.find("API Key 无效或无权限"), std::string::npos) << out->text;
}

// The iteration limit ends the run at the head of the iteration past it: no further request, a failed run
// with its text, the window told it failed, and the conversation keeps the note for the next turn.
TEST_F(RuntimeTest, TheIterationLimitEndsTheRunBeforeAnotherRequest) {
  for (const std::uint64_t limit : {0u, 2u}) {
    SCOPED_TRACE(limit);
    const std::size_t before = server.requests().size();
    max_iterations = limit;
    registry = tools::ToolRegistry();
    registry.register_tool(tool("echo", [](const Json&, const tools::ToolCtx&) { return ok("again"); }));
    emitter = std::make_shared<RecordingEmitter>();
    for (std::uint64_t i = 0; i < limit; ++i) push(tool_answer({call("c" + std::to_string(i), "echo", R"({"text":"a"})")}));
    auto rt = build();

    Result<AgentOutput> out = rt->run("一直做", std::nullopt, cancel.begin_run());

    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->text, "达到最大迭代次数");
    EXPECT_EQ(out->steps.size(), limit);
    EXPECT_EQ(server.requests().size(), before + limit);
    const auto done = emitter->of<ev::LeaderDone>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, "达到最大迭代次数");
    // It ends as the failure it is: no completion tells it as a finished answer.
    EXPECT_TRUE(emitter->of<ev::ExecutionCompleted>().empty());
    const auto failed = emitter->of<ev::ExecutionError>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, "达到最大迭代次数");
    const auto huds = emitter->of<ev::HudUpdate>();
    ASSERT_FALSE(huds.empty());
    EXPECT_EQ(huds.back().phase, "error");
    ASSERT_FALSE(rt->session().messages.empty());
    const auto& last = rt->session().messages.back();
    ASSERT_FALSE(last.content.empty());
    const auto* said = last.content.front().get_if<session::ContentBlock::Text>();
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->text, "达到最大迭代次数");
  }
}

TEST_F(RuntimeTest, ADeadLoopIsWarnedThenStopped) {
  for (int i = 0; i < 6; ++i) push(tool_answer({call("d" + std::to_string(i), "echo", R"({"text":"same"})")}));
  auto rt = build();

  Result<AgentOutput> out = rt->run("重复", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_TRUE(out->text.starts_with("任务已被防死循环机制终止：工具 `echo` 已连续 5 次")) << out->text;
  EXPECT_EQ(echoed.size(), 5u) << "the sixth identical call does not run";
  const auto huds = emitter->of<ev::HudUpdate>();
  ASSERT_FALSE(huds.empty());
  EXPECT_EQ(huds.back().text, "已终止：防死循环机制介入");
  EXPECT_EQ(emitter->of<ev::ExecutionError>().at(0).error, out->text);
  // The calls that ran keep their results; the stopped one is not left in the conversation without one.
  std::set<std::string> calls, results;
  for (const auto& m : rt->session().messages) {
    for (const auto& b : m.content) {
      if (const auto* use = b.get_if<session::ContentBlock::ToolUse>()) calls.insert(use->id);
      if (const auto* result = b.get_if<session::ContentBlock::ToolResult>()) results.insert(result->tool_call_id);
    }
  }
  EXPECT_EQ(calls, (std::set<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  EXPECT_EQ(results, calls);
  // The warning at the fourth call reached the next requests as a reminder.
  const auto requests = bodies();
  EXPECT_NE(requests[4]["messages"].dump().find("防死循环机制已介入"), std::string::npos);
}

TEST_F(RuntimeTest, APauseWaitsForTheDecisionAndContinues) {
  push(text_answer("继续完成"));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* p = std::get_if<ev::ExecutionPaused>(&e)) agent::set_pause_decision(signals, p->action_id, agent::PauseDecision::resume());
  });
  pause_flag->store(true);
  auto rt = build();

  Result<AgentOutput> out = rt->run("暂停一下", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(emitter->of<ev::ExecutionPaused>().size(), 1u);
  EXPECT_FALSE(pause_flag->load());
}

// Stopping at a pause: the model is asked once more, and the calls of its wrap-up are not run. They stay out
// of the conversation too (read back, they were calls still running, sent on without results), which keeps
// the answer the window showed: the reply's words, or "操作已停止" for a reply of calls alone.
struct WrapUp {
  const char* name;
  std::string words;  // of the reply beside its call
  std::string answer;
};

class TerminatingAtAPause : public RuntimeTest, public ::testing::WithParamInterface<WrapUp> {};

TEST_P(TerminatingAtAPause, LetsTheModelWrapUpWithoutRunningOrKeepingItsCalls) {
  const WrapUp& c = GetParam();
  push(tool_answer({call("t1", "echo", R"({"text":"x"})")}, c.words));
  push(text_answer("接着说。"));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* p = std::get_if<ev::ExecutionPaused>(&e)) agent::set_pause_decision(signals, p->action_id, agent::PauseDecision::terminate());
  });
  pause_flag->store(true);
  auto rt = build();

  Result<AgentOutput> out = rt->run("停", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, c.answer);
  EXPECT_TRUE(echoed.empty());
  EXPECT_EQ(emitter->of<ev::DirectResponse>().size(), c.words.empty() ? 0u : 1u);
  ASSERT_FALSE(rt->session().messages.empty());
  const session::Message& last = rt->session().messages.back();
  EXPECT_EQ(last.role, session::MessageRole::Assistant);
  EXPECT_EQ(last.text_content(), c.answer);
  for (const auto& m : rt->session().messages) {
    for (const auto& b : m.content) EXPECT_FALSE(b.is<session::ContentBlock::ToolUse>()) << "an unrun call was kept";
  }

  // The next turn sends the conversation as the window showed it.
  ASSERT_TRUE(rt->run("然后呢", std::nullopt, cancel.begin_run()).has_value());
  const Json next = bodies().back()["messages"];
  EXPECT_EQ(next.dump().find("tool_calls"), std::string::npos) << next.dump();
  EXPECT_NE(next.dump().find(Json(c.answer).dump()), std::string::npos) << next.dump();
}

INSTANTIATE_TEST_SUITE_P(Replies, TerminatingAtAPause,
                         ::testing::Values(WrapUp{"calls_alone", "", "操作已停止"},
                                           WrapUp{"words_and_calls", "先停在这里，已看完前两个文件。", "先停在这里，已看完前两个文件。"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pause asked while a long answer streams takes effect at that chunk: the text so far stays, the rest of
// the reply is never read, the decision is awaited, and the next request carries the cut answer and what
// the user decided.
struct MidAnswerPause {
  const char* name;
  agent::PauseDecision decision;
  std::string follow_up;  // in the request after the pause
};

class PauseWhileStreaming : public RuntimeTest, public ::testing::WithParamInterface<MidAnswerPause> {};

TEST_P(PauseWhileStreaming, HoldsAtThatChunkAndGoesOnAsDecided) {
  const MidAnswerPause& c = GetParam();
  MockAnswer long_answer;
  long_answer.text = {"第一段。"};
  for (int i = 0; i < 200; ++i) long_answer.text.push_back("后面的内容" + std::to_string(i));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(long_answer)).every(64));
  push(text_answer("接着写完了"));
  bool asked = false;
  emitter = std::make_shared<RecordingEmitter>([this, &c, &asked](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::LlmTextDelta>(e) && !std::exchange(asked, true)) pause_flag->store(true);
    if (const auto* p = std::get_if<ev::ExecutionPaused>(&e)) agent::set_pause_decision(signals, p->action_id, c.decision);
  });
  auto rt = build();

  Result<AgentOutput> out = rt->run("写一篇长文", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "接着写完了");
  EXPECT_EQ(emitter->of<ev::ExecutionPaused>().size(), 1u);
  std::string streamed;
  for (const auto& d : emitter->of<ev::LlmTextDelta>()) streamed += d.text;
  EXPECT_TRUE(streamed.starts_with("第一段。")) << streamed;
  EXPECT_EQ(streamed.find("后面的内容199"), std::string::npos) << "the rest of the cut reply is never shown";
  EXPECT_EQ(streamed.find('\n'), std::string::npos) << "the continuation carries on the same line: " << streamed;
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const Json& messages = requests[1]["messages"];
  std::string kept;
  for (const auto& m : messages) {
    if (m.value("role", "") == "assistant" && m["content"].is_string()) kept = m["content"];
  }
  EXPECT_TRUE(kept.starts_with("第一段。")) << messages.dump();
  EXPECT_EQ(kept.find("后面的内容199"), std::string::npos);
  EXPECT_NE(messages.dump().find(c.follow_up), std::string::npos) << messages.dump();
  EXPECT_FALSE(pause_flag->load());
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, PauseWhileStreaming,
    ::testing::Values(MidAnswerPause{"resume", agent::PauseDecision::resume(), "请从截断处直接接着写完"},
                      MidAnswerPause{"append", agent::PauseDecision::append("改成英文"), "改成英文"},
                      MidAnswerPause{"terminate", agent::PauseDecision::terminate(), "用户要求立即停止当前操作"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a request's messages carry the text, anywhere.
bool mentions(const Json& request, std::string_view text) {
  return request["messages"].dump().find(text) != std::string::npos;
}

// An instruction appended at a pause announced after a tool is in the very next request, even when that
// request's answer ends the run.
TEST_F(RuntimeTest, AnAppendAtThePauseReachesTheNextRequest) {
  push(tool_answer({call("c1", "echo", R"({"text":"a"})")}));
  push(text_answer("也看了 B"));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::ToolCallEnd>(e)) pause_flag->store(true);
    if (const auto* p = std::get_if<ev::ExecutionPaused>(&e)) {
      agent::set_pause_decision(signals, p->action_id, agent::PauseDecision::append("顺便看看 B 目录"));
    }
  });
  auto rt = build();

  Result<AgentOutput> out = rt->run("看看 A 目录", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "也看了 B");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(mentions(requests[0], "顺便看看 B 目录"));
  EXPECT_TRUE(mentions(requests[1], "顺便看看 B 目录"));
  EXPECT_TRUE(inbox.append_queue_empty());
}

// An instruction appended while the final answer streams keeps the run going: the answer and then the
// instruction are in the next request.
TEST_F(RuntimeTest, AnAppendWhileTheAnswerStreamsContinuesTheRun) {
  push(text_answer("第一版回答"));
  push(text_answer("按追加改好了"));
  bool appended = false;
  emitter = std::make_shared<RecordingEmitter>([this, &appended](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::LlmTextDelta>(e) && !appended) {
      appended = true;
      EXPECT_TRUE(mobile_append::enqueue(inbox, "再短一点"));
    }
  });
  auto rt = build();

  Result<AgentOutput> out = rt->run("写一段话", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "按追加改好了");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const std::string second = requests[1]["messages"].dump();
  const auto answer_at = second.find("第一版回答");
  const auto append_at = second.find("再短一点");
  ASSERT_NE(answer_at, std::string::npos);
  ASSERT_NE(append_at, std::string::npos);
  EXPECT_LT(answer_at, append_at);
  EXPECT_EQ(emitter->of<ev::ExecutionCompleted>().size(), 1u) << "one run, one completion";
  EXPECT_TRUE(inbox.append_queue_empty());
}

// ---- answers the provider ended: cut, filtered, refused, or never ended ----

struct StoppedAnswer {
  const char* name;
  MockAnswer answer;
  std::string text;          // the run's answer
  std::string stop_reason;   // on execution_completed
  std::string note;          // the mark, on execution_completed and in the conversation
  session::DisplayRecord::Kind kind;
  bool unfinished = false;   // the stream ends without its finish reason (its [DONE] still comes)
};

MockAnswer stopped(std::vector<std::string> text, std::string finish, std::vector<std::string> refusal = {}) {
  MockAnswer a;
  a.text = std::move(text);
  a.refusal = std::move(refusal);
  a.finish_reason = std::move(finish);
  return a;
}

class AnswersTheProviderEnded : public RuntimeTest, public ::testing::WithParamInterface<StoppedAnswer> {};

// The answer is kept as it came, in one request: the model is not asked again, and the turn is marked (in the
// end events and in the conversation read back), not reported as a finished task.
TEST_P(AnswersTheProviderEnded, AreKeptMarkedAndNotAskedAgain) {
  const StoppedAnswer& c = GetParam();
  std::string body = velkor::testing::chat_completions_sse(c.answer);
  if (c.unfinished) {
    const auto finish = body.find(R"("finish_reason":")" + c.answer.finish_reason);
    ASSERT_NE(finish, std::string::npos);
    const auto start = body.rfind("data: ", finish);
    body.erase(start, body.find("\n\n", finish) + 2 - start);
  }
  server.push(WireProtocol::ChatCompletions, MockReply::sse(body));
  server.set_fallback(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("asked again"))));
  auto rt = build();

  Result<AgentOutput> out = rt->run("问", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, c.text);
  EXPECT_EQ(server.request_count(), 1u);
  const auto completed = emitter->of<ev::ExecutionCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].output.result_message, c.text);
  EXPECT_EQ(completed[0].stop_reason, c.stop_reason);
  EXPECT_EQ(completed[0].stop_note, c.note);
  const auto done = emitter->of<ev::LeaderDone>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, c.note) << "not reported as a finished task";

  const session::Session& s = rt->session();
  ASSERT_FALSE(s.messages.empty());
  EXPECT_EQ(s.messages.back().role, session::MessageRole::Assistant);
  EXPECT_EQ(s.messages.back().text_content(), c.text);
  ASSERT_EQ(s.display_records.size(), 1u);
  EXPECT_EQ(s.display_records[0].kind, c.kind);
  EXPECT_EQ(s.display_records[0].text, c.note);
  EXPECT_EQ(s.display_records[0].after, s.messages.size()) << "the mark follows the answer";
  // No tool the answer called ran, and none is left in the conversation without its result.
  EXPECT_TRUE(emitter->of<ev::ToolCallStart>().empty());
  EXPECT_EQ(s.messages.back().text_content(), c.text);
  for (const auto& m : s.messages)
    for (const auto& b : m.content) EXPECT_FALSE(b.is<session::ContentBlock::ToolUse>());
}

MockAnswer with_calls(MockAnswer a, std::vector<MockToolCall> calls) {
  a.tool_calls = std::move(calls);
  return a;
}

using Kind = session::DisplayRecord::Kind;
INSTANTIATE_TEST_SUITE_P(
    Endings, AnswersTheProviderEnded,
    ::testing::Values(
        StoppedAnswer{"typed_refusal", stopped({}, "stop", {"I can", "'t help with that"}), "I can't help with that",
                      "refusal", "模型拒绝了这个请求", Kind::AnswerRefused},
        StoppedAnswer{"filter_before_any_text", stopped({}, "content_filter"), "模型拒绝了这个请求", "refusal",
                      "模型拒绝了这个请求", Kind::AnswerRefused},
        StoppedAnswer{"filter_after_text", stopped({"Part of ", "it"}, "content_filter"), "Part of it", "content_filter",
                      "回答因内容过滤被截断", Kind::AnswerCut},
        StoppedAnswer{"output_limit", stopped({"cut ", "short"}, "length"), "cut short", "length", "回答因长度上限被截断",
                      Kind::AnswerCut},
        // With tool calls: a refusal's or a filter's run none; a length stop runs none cut off.
        StoppedAnswer{"refusal_with_a_tool_call",
                      with_calls(stopped({}, "tool_calls", {"I won't"}), {call("w1", "echo", R"({"text":"x"})")}),
                      "I won't", "refusal", "模型拒绝了这个请求；其中的 1 个工具调用未执行", Kind::AnswerRefused},
        StoppedAnswer{"filter_with_tool_calls",
                      with_calls(stopped({"好的"}, "content_filter"),
                                 {call("w1", "echo", R"({"text":"x"})"), call("w2", "echo", R"({"text":"y"})")}),
                      "好的", "content_filter", "回答因内容过滤被截断；其中的 2 个工具调用未执行", Kind::AnswerCut},
        StoppedAnswer{"length_with_a_cut_tool_call",
                      with_calls(stopped({"写入中"}, "length"), {call("w1", "echo", R"({"text":"unfin)")}), "写入中",
                      "length", "回答因长度上限被截断；其中的 1 个工具调用未执行", Kind::AnswerCut},
        // No finish reason: a cut answer, whatever the end mark says.
        StoppedAnswer{"no_finish_reason", stopped({"no ", "end"}, "stop"), "no end", "unfinished",
                      "回答未正常结束：连接在模型说明停止原因之前就结束了，回答可能不完整", Kind::AnswerCut, true},
        StoppedAnswer{"no_finish_reason_with_a_cut_tool_call",
                      with_calls(stopped({"写"}, "tool_calls"), {call("w1", "echo", R"({"text":)")}), "写", "unfinished",
                      "回答未正常结束：连接在模型说明停止原因之前就结束了，回答可能不完整；其中的 1 个工具调用未执行",
                      Kind::AnswerCut, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer cut at its length after a whole tool call and in the middle of a second: the whole one runs and
// the model goes on from its result; the cut one is not run (nor left in the conversation), and the user is
// told.
TEST_F(RuntimeTest, ALengthStopRunsTheWholeToolCallsAndNoneCutOff) {
  MockAnswer cut = with_calls(stopped({"先看两个"}, "length"),
                              {call("w1", "echo", R"({"text":"whole"})"), call("w2", "echo", R"({"text":"cu)")});
  push(cut);
  push(text_answer("看完了"));
  auto rt = build();

  Result<AgentOutput> out = rt->run("看看", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "看完了");
  EXPECT_EQ(server.request_count(), 2u);
  const auto started = emitter->of<ev::ToolCallStart>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].call_id, "w1");
  const auto warnings = emitter->of<ev::Warning>();
  ASSERT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const ev::Warning& w) {
    return w.code == "tool_call_cut" && w.message == "回答被截断，1 个不完整的工具调用未执行";
  }));
  const std::string second = bodies()[1]["messages"].dump();
  EXPECT_NE(second.find("w1"), std::string::npos);
  EXPECT_EQ(second.find("w2"), std::string::npos) << second;
}

// A server that asks for a longer wait than a call makes gets no further request, from the client or the
// loop, and the user reads when to try again.
TEST_F(RuntimeTest, AServerAskingForALongWaitIsNotAskedAgainAndTheUserIsToldWhen) {
  home.env().set("TZ", "UTC");
  tzset();
  auto busy = MockReply::json(429, R"({"error":{"message":"rate limited"}})");
  busy.headers = {{"Retry-After", "36000"}};
  server.push(WireProtocol::ChatCompletions, busy);
  server.set_fallback(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("asked again"))));
  // The transport reads the server's wait on the same fake clock as the loop.
  auto transport = std::make_shared<llm::ChatCompletionsTransport>(llm::testing::chat_config(server.base_url()), std::nullopt,
                                                                   llm::testing::quick_tuning(clock));
  llm = std::make_shared<llm::LlmClient>(llm::LlmClient::with_transport_arc(transport));
  auto rt = build();

  Result<AgentOutput> out = rt->run("问", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(clock.total_slept(), std::chrono::nanoseconds(0)) << "nothing waited: there is nothing to wait for";
  // The fake clock starts at 2023-11-14 22:13:20 UTC.
  EXPECT_TRUE(out->text.starts_with("模型服务 mock-model 暂不接受请求，要求到 2023-11-15 08:13:20（约 10 小时后）再试；"))
      << out->text;
  EXPECT_NE(out->text.find("rate limited"), std::string::npos) << out->text;

  // Asked again before the time, the turn says so without a request; after it, the model is asked.
  clock.advance(std::chrono::hours(9));
  Result<AgentOutput> early = rt->run("再问", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->success);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(early->text.starts_with("模型服务 mock-model 暂不接受请求，要求到 2023-11-15 08:13:20（约 1 小时后）再试；"))
      << early->text;
  clock.advance(std::chrono::hours(1));
  Result<AgentOutput> later = rt->run("又问", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->text, "asked again");
  EXPECT_EQ(server.request_count(), 2u);

  // Days are said in days, not in thousands of hours.
  busy.headers = {{"Retry-After", std::to_string(3 * 86400 + 2 * 3600 + 59)}};
  server.push(WireProtocol::ChatCompletions, busy);
  Result<AgentOutput> days = rt->run("过几天再问", std::nullopt, cancel.begin_run());
  tzset();
  ASSERT_TRUE(days.has_value());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_NE(days->text.find("（约 3 天 2 小时后）再试；"), std::string::npos) << days->text;
}

// A server that takes the request and sends only a keep-alive: the client asks it once more, the loop does
// not ask it again on top, the user hears of the wait meanwhile, and the failure names the server.
TEST_F(RuntimeTest, AServerThatNeverAnswersIsAskedTwiceInAllWithNoticesMeanwhile) {
  MockAnswer late;
  late.text = {"late"};
  auto silent = MockReply::sse(": keep-alive\n\n" + velkor::testing::chat_completions_sse(late));
  silent.stall_at = 14;
  silent.stall_for = 3s;
  server.push(WireProtocol::ChatCompletions, silent);
  server.push(WireProtocol::ChatCompletions, silent);
  server.set_fallback(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("asked again"))));
  llm::TransportTuning tuning = llm::testing::quick_tuning(clock);
  tuning.first_body_timeout = 600ms;
  tuning.chunk_timeout = 300ms;
  tuning.silence_notice = 100ms;
  auto transport = std::make_shared<llm::ChatCompletionsTransport>(llm::testing::chat_config(server.base_url()), std::nullopt, tuning);
  llm = std::make_shared<llm::LlmClient>(llm::LlmClient::with_transport_arc(transport));
  auto rt = build();

  Result<AgentOutput> out = rt->run("问", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_NE(out->text.find("custom at " + server.base_url()), std::string::npos) << out->text;
  EXPECT_NE(out->text.find("attempt 2/2"), std::string::npos) << out->text;
  std::size_t waiting = 0;
  for (const auto& w : emitter->of<ev::Warning>())
    if (w.code == "connection_status" && w.message.find("已接受请求") != std::string::npos) ++waiting;
  EXPECT_GE(waiting, 2u) << "told while waiting";
}

// ---- cancellation at every wait ----

enum class Where { BeforeStart, DuringStream, DuringBackOff, DuringPause, DuringTool, DuringApproval, DuringUserInput };

struct CancelCase {
  const char* name;
  Where where;
};

class CancelAtEachWait : public RuntimeTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelAtEachWait, EndsTheRunAsInterrupted) {
  const Where where = GetParam().where;
  registry.register_tool(tool("slow", [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    cancel.cancel();
    return ok("done anyway");
  }));
  registry.register_tool(tool("write_file", [](const Json&, const tools::ToolCtx&) { return ok("written"); }, ToolCategory::FileAccess));
  registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) {
    agent::open_user_input(signals, "ask-1", clock);
    return ok("已向用户请求输入。action_id=ask-1");
  }));
  emitter = std::make_shared<RecordingEmitter>([this, where](const agent::VelkorEvent& e) {
    const bool hit = (where == Where::DuringStream && std::holds_alternative<ev::LlmTextDelta>(e)) ||
                     (where == Where::DuringBackOff && std::holds_alternative<ev::Warning>(e)) ||
                     (where == Where::DuringPause && std::holds_alternative<ev::ExecutionPaused>(e)) ||
                     (where == Where::DuringApproval && std::holds_alternative<ev::SecurityCheck>(e)) ||
                     (where == Where::DuringUserInput && std::holds_alternative<ev::UserInputRequest>(e));
    if (hit) cancel.cancel();
  });
  switch (where) {
    case Where::BeforeStart: cancel.cancel(); break;
    case Where::DuringStream: push(text_answer("说到一半")); break;
    case Where::DuringBackOff: server.push(WireProtocol::ChatCompletions, broken_stream()); break;
    case Where::DuringPause:
      pause_flag->store(true);
      push(text_answer("不会被采用"));
      break;
    case Where::DuringTool: push(tool_answer({call("s1", "slow", "{}"), call("s2", "echo", "{}")})); break;
    case Where::DuringApproval: push(tool_answer({call("w1", "write_file", "{}")})); break;
    case Where::DuringUserInput: push(tool_answer({call("u1", "request_user_input", R"({"title":"名字"})")})); break;
  }
  RuntimeConfig config;
  auto rt = build();
  if (where == Where::DuringApproval) {
    *switches->lock() = ToolPermissions{.file_access = false, .web_search = true, .system_automation = false};
  }

  Result<AgentOutput> out = rt->run("任务", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->text, "任务已被用户中断");
  EXPECT_TRUE(echoed.empty()) << "nothing after the cancellation runs";
  EXPECT_LE(server.request_count(), 1u);
  // No call is left without a result in the conversation.
  const auto& session = rt->session();
  std::size_t uses = 0;
  for (const auto& m : session.messages) {
    for (const auto& b : m.content) uses += b.is<session::ContentBlock::ToolUse>();
  }
  EXPECT_EQ(tool_results(session).size(), uses);
  // The stopped turn stays: the user's message is followed by its tool calls, or by what was said and
  // the mark of the stop, so the next turn does not drop it as unanswered.
  if (where != Where::BeforeStart) {
    ASSERT_FALSE(session.messages.empty());
    EXPECT_EQ(session.messages.front().role, session::MessageRole::User);
    EXPECT_EQ(session.messages.front().text_content(), "任务");
    EXPECT_NE(session.messages.back().role, session::MessageRole::User);
    const bool tools_ran = where == Where::DuringTool || where == Where::DuringApproval || where == Where::DuringUserInput;
    if (!tools_ran) {
      EXPECT_NE(session.messages.back().text_content().find("[用户中断了这次回答]"), std::string::npos);
    }
  }
}

// The next turn's request carries the stopped one: what the user asked, the part of the answer that had
// streamed, and that it was stopped.
TEST_F(RuntimeTest, AStoppedTurnIsInTheNextRequest) {
  MockAnswer first = text_answer("");
  first.text = {"先说", "到一半", "然后"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(first)).every(16));
  push(text_answer("接着说"));
  std::atomic<bool> stop_at_text{true};
  emitter = std::make_shared<RecordingEmitter>([this, &stop_at_text](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::LlmTextDelta>(e) && stop_at_text.load()) cancel.cancel();
  });
  auto rt = build();
  Result<AgentOutput> stopped = rt->run("讲个故事", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->success);

  stop_at_text = false;
  cancel.reset();
  Result<AgentOutput> out = rt->run("继续", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "接着说");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const std::string second = requests[1]["messages"].dump();
  const auto asked = second.find("讲个故事");
  const auto said = second.find("先说");
  const auto mark = second.find("[用户中断了这次回答]");
  const auto next = second.rfind("继续");  // the system prompt says it too
  ASSERT_NE(asked, std::string::npos) << second;
  ASSERT_NE(said, std::string::npos) << second;
  ASSERT_NE(mark, std::string::npos) << second;
  ASSERT_NE(next, std::string::npos) << second;
  EXPECT_LT(asked, said);
  EXPECT_LT(said, mark);
  EXPECT_LT(mark, next);
}

INSTANTIATE_TEST_SUITE_P(Waits, CancelAtEachWait,
                         ::testing::Values(CancelCase{"before_start", Where::BeforeStart}, CancelCase{"during_stream", Where::DuringStream},
                                           CancelCase{"during_back_off", Where::DuringBackOff}, CancelCase{"during_pause", Where::DuringPause},
                                           CancelCase{"during_tool", Where::DuringTool}, CancelCase{"during_approval", Where::DuringApproval},
                                           CancelCase{"during_user_input", Where::DuringUserInput}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::runtime::testing

namespace velkor::runtime::testing {
namespace {

using Failure = LLMError::Failure;

// A real failure of the loopback model server, the failure the model client names for it, and what the
// leader loop does with it: the requests the server saw over the whole turn and the retries it announced.
struct FailureKindCase {
  const char* name;
  std::function<void(MockModelServer&)> serve;  // the server's answer to every request
  bool nobody_listens = false;                   // the client calls a port no server holds
  bool quick_first_byte = false;                 // the client waits 300 ms for the first byte
  Failure failure;
  std::optional<std::uint32_t> retry_after_s;
  bool retryable;
  std::size_t requests;
  std::size_t retries;
  const char* text_has;
};

// A port on loopback that nothing listens on: a server's, once it has gone.
std::uint16_t closed_port() {
  MockModelServer gone;
  return gone.port();
}

MockReply with_header(MockReply r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

class FailureKinds : public RuntimeTest, public ::testing::WithParamInterface<FailureKindCase> {};

TEST_P(FailureKinds, NameTheFailureAndTheLoopRetriesOnItsKind) {
  const FailureKindCase& c = GetParam();
  if (c.serve) c.serve(server);
  const std::string base = c.nobody_listens ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1" : server.base_url();
  llm::TransportTuning tuning = llm::testing::quick_tuning(clock);
  // Long waits unless the row is about a wait: a loaded machine must not turn a refusal into a time-out.
  tuning.connect_timeout = 20s;
  tuning.first_response_timeout = c.quick_first_byte ? 300ms : 20s;
  tuning.local_timeout_floor = c.quick_first_byte ? 300ms : 20s;
  tuning.local_timeout_ceiling = c.quick_first_byte ? 1200ms : 80s;
  tuning.chunk_timeout = 20s;
  auto transport = std::make_shared<llm::ChatCompletionsTransport>(llm::testing::chat_config(base), std::nullopt, tuning);
  llm = std::make_shared<llm::LlmClient>(llm::LlmClient::with_transport_arc(transport));

  // One call as the loop makes it: the error value and the failure it names.
  auto probe = llm->call(llm::testing::user_request("问"), {}, [](velkor::AssistantEvent) {});
  ASSERT_FALSE(probe);
  const LLMError* named = probe.error().llm_error();
  ASSERT_NE(named, nullptr) << probe.error().to_string();
  EXPECT_EQ(named->failure(), c.failure) << probe.error().to_string();
  EXPECT_EQ(named->retry_after_s(), c.retry_after_s);
  EXPECT_EQ(agent::is_retryable_llm_error(probe.error()), c.retryable);
  const std::size_t probed = server.request_count();
  const auto slept_before = clock.total_slept();

  auto rt = build();
  Result<AgentOutput> out = rt->run("问", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_NE(out->text.find(c.text_has), std::string::npos) << out->text;
  EXPECT_EQ(server.request_count() - probed, c.requests);
  const auto warnings = emitter->of<ev::Warning>();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const ev::Warning& w) { return w.code == "llm_retry"; }),
            static_cast<std::ptrdiff_t>(c.retries));
  if (c.retry_after_s) {
    // The transport's three waits of each of the three calls, and the loop's two: all as the server asked.
    EXPECT_EQ(clock.total_slept() - slept_before, std::chrono::seconds(*c.retry_after_s) * (3 * 3 + 2));
  }
}

const std::string kOverQuotaLength =
    R"({"error":{"message":"Please shorten your input.","type":"invalid_request_error","code":"context_length_exceeded"}})";

INSTANTIATE_TEST_SUITE_P(
    LoopbackFailures, FailureKinds,
    ::testing::Values(
        FailureKindCase{"rate_limited_with_retry_after",
                        [](MockModelServer& s) {
                          s.set_fallback(WireProtocol::ChatCompletions,
                                         with_header(MockReply::json(429, R"({"error":{"message":"slow down"}})"), "Retry-After", "7"));
                        },
                        false, false, Failure::RateLimited, 7, true, 12, 2, "已自动重试3次"},
        FailureKindCase{"server_error",
                        [](MockModelServer& s) {
                          s.set_fallback(WireProtocol::ChatCompletions, MockReply::json(500, R"({"error":{"message":"boom"}})"));
                        },
                        false, false, Failure::ServerError, std::nullopt, true, 12, 2, "已自动重试3次"},
        FailureKindCase{"unavailable",
                        [](MockModelServer& s) {
                          s.set_fallback(WireProtocol::ChatCompletions, MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
                        },
                        false, false, Failure::ServerError, std::nullopt, true, 12, 2, "已自动重试3次"},
        FailureKindCase{"invalid_key",
                        [](MockModelServer& s) {
                          s.set_fallback(WireProtocol::ChatCompletions, MockReply::json(401, R"({"error":{"message":"no"}})"));
                        },
                        false, false, Failure::Auth, std::nullopt, false, 1, 0, "API Key 无效或无权限"},
        // The provider's code says what its words do not: the hint is the context limit's.
        FailureKindCase{"context_too_long",
                        [](MockModelServer& s) { s.set_fallback(WireProtocol::ChatCompletions, MockReply::json(400, kOverQuotaLength)); },
                        false, false, Failure::ContextTooLong, std::nullopt, false, 1, 0, "上下文超出该模型的输入上限"},
        FailureKindCase{"connection_refused", nullptr, true, false, Failure::Connect, std::nullopt, true, 0, 2, "已自动重试3次"},
        FailureKindCase{"reset_mid_stream",
                        [](MockModelServer& s) {
                          MockAnswer a;
                          a.text = {"never shown"};
                          auto broken = MockReply::sse(velkor::testing::chat_completions_sse(a));
                          broken.drop_at = 5;  // inside the first event: nothing of the answer arrives
                          s.set_fallback(WireProtocol::ChatCompletions, broken);
                        },
                        false, false, Failure::Reset, std::nullopt, true, 12, 2, "已自动重试3次"},
        FailureKindCase{"no_answer_in_time",
                        [](MockModelServer& s) {
                          MockAnswer a;
                          a.text = {"too late"};
                          auto silent = MockReply::sse(velkor::testing::chat_completions_sse(a));
                          silent.head_delay = 60s;
                          s.set_fallback(WireProtocol::ChatCompletions, silent);
                        },
                        false, true, Failure::Timeout, std::nullopt, true, 12, 2, "已自动重试3次"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::runtime::testing
