// The one model call of every protocol, against the loopback mock server: events arrive while the body is
// still streaming, a stop request ends the call with the cancelled error wherever it is waiting, a retried
// attempt that showed output restarts, and damaged or unusual streams end the same way on every protocol,
// live and whole.

#include <gtest/gtest.h>

#include <thread>
#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "damaged_streams.hpp"
#include "llm/transports/chat_stream.hpp"
#include "llm/transports/live_call.hpp"
#include "session/session.hpp"
#include "support/gate.hpp"
#include "support/http_server.hpp"
#include "transport_test_util.hpp"
#include "utils/cancel.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm::testing {
namespace {

using velkor::testing::ScopedEnv;
using velkor::testing::TempHome;

constexpr auto kBound = 10s;  // the longest any wait here may take: nothing depends on it being reached

MockAnswer text_answer_of(std::string text) {
  MockAnswer a;
  a.text = {std::move(text)};
  return a;
}

using velkor::testing::Gate;

// A clock whose back-off sleep requests the call's stop, then waits for the stop to wake it.
class StoppingClock final : public Clock {
 public:
  explicit StoppingClock(std::stop_source& stop) : stop_(stop) {}
  Steady::time_point now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) const override {
    stop_.request_stop();
    woken_by_stop = wait_for_stop(stop, kBound);
    return !woken_by_stop;
  }
  mutable bool woken_by_stop = false;

 private:
  std::stop_source& stop_;
};

class LiveCall : public ::testing::Test {
 protected:
  LiveCall() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      home.env().set(v, std::nullopt);
  }

  TempHome home;
  FakeClock clock;
  MockModelServer server;
};

// ---- one call, live in every protocol ----------------------------------------------------------------------

TEST_F(LiveCall, TheFirstTextArrivesWhileTheServerStillHoldsTheRest) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    MockAnswer a;
    a.text = {"first", "second"};
    const std::string body = sse_body(p.wire, a);
    // The first piece ends right after the event carrying "first"; the server sends nothing more until the
    // test has seen that text.
    const std::size_t cut = body.find("\n\n", body.find("first")) + 2;
    Gate seen;
    bool released_by_text = false;
    auto reply = MockReply::sse(body).cut_at({cut});
    reply.before_piece = [&](std::size_t piece) {
      if (piece == 1) released_by_text = seen.wait(kBound);
    };
    server.push(p.wire, reply);
    Collected got;
    auto status = transport_to(server, p, quick_tuning(clock))->call(user_request("hi"), {}, [&](AssistantEvent e) {
      if (const auto* t = std::get_if<stream::TextDelta>(&e); t != nullptr && t->text == "first") seen.release();
      got.events.push_back(std::move(e));
    });
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_TRUE(released_by_text);
    EXPECT_EQ(got.text(), "firstsecond");
  }
}

TEST_F(LiveCall, AStopRequestEndsTheCallAsCancelledWhereverItWaits) {
  enum class Where { BeforeConnect, BeforeFirstByte, MidStream, DuringBackOff };
  const std::pair<const char*, Where> points[] = {{"before connect", Where::BeforeConnect},
                                                  {"before the first byte", Where::BeforeFirstByte},
                                                  {"mid-stream", Where::MidStream},
                                                  {"during a retry back-off", Where::DuringBackOff}};
  for (const auto& p : kProtocols) {
    for (const auto& [label, where] : points) {
      SCOPED_TRACE(std::string(p.name) + ", " + label);
      MockModelServer server;
      std::stop_source stop;
      StoppingClock stopping(stop);
      // Waits far longer than the test: only the stop request can end them.
      TransportTuning tuning = quick_tuning(clock);
      tuning.first_response_timeout = tuning.chunk_timeout = tuning.local_timeout_floor = 60s;
      tuning.local_timeout_ceiling = 240s;
      MockAnswer a;
      a.text = {"first", "second"};
      const std::string body = sse_body(p.wire, a);
      std::jthread stopper;
      switch (where) {
        case Where::BeforeConnect: stop.request_stop(); break;
        case Where::BeforeFirstByte: {
          auto silent = MockReply::sse(body);
          silent.head_delay = 60s;
          server.push(p.wire, silent);
          stopper = std::jthread([&] {
            if (server.wait_for_requests(1, kBound)) stop.request_stop();
          });
          break;
        }
        case Where::MidStream: {
          auto stalled = MockReply::sse(body);
          stalled.stall_at = body.find("\n\n", body.find("first")) + 2;
          stalled.stall_for = 60s;
          server.push(p.wire, stalled);
          break;
        }
        case Where::DuringBackOff:
          server.push(p.wire, MockReply::json(503, "busy"));
          tuning.clock = &stopping;
          break;
      }
      Collected got;
      auto status = transport_to(server, p, tuning)->call(user_request("hi"), stop.get_token(), [&](AssistantEvent e) {
        if (where == Where::MidStream && std::holds_alternative<stream::TextDelta>(e)) stop.request_stop();
        got.events.push_back(std::move(e));
      });
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().to_string(), "LLM error: Request cancelled by user");
      EXPECT_EQ(server.request_count(), where == Where::BeforeConnect ? 0u : 1u);
      if (where == Where::MidStream) {
        EXPECT_EQ(got.text(), "first");
      }
      if (where == Where::DuringBackOff) {
        EXPECT_TRUE(stopping.woken_by_stop);
      }
      stopper = {};
    }
  }
}

TEST_F(LiveCall, ARetriedAttemptThatShowedOutputRestartsFirst) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    MockAnswer first;
    first.reasoning = {"thinking"};
    first.text = {"never"};
    const std::string body = sse_body(p.wire, first);
    auto broken = MockReply::sse(body);
    broken.drop_at = body.rfind("\n\n", body.find("never")) + 2;  // after the reasoning, before any text
    server.push(p.wire, broken);
    MockAnswer second;
    second.text = {"ok"};
    server.push(p.wire, MockReply::sse(sse_body(p.wire, second)));
    Collected got;
    auto status = transport_to(server, p, quick_tuning(clock))->call(user_request("hi"), {}, got.callback());
    ASSERT_TRUE(status) << status.error().to_string();
    // The messages protocol reports usage in every answer.
    EXPECT_EQ(kinds(got.events), p.wire == WireProtocol::Messages ? "Reasoning,Restart,Notice,TextDelta,Usage,Done"
                                                                  : "Reasoning,Restart,Notice,TextDelta,Done");
    EXPECT_EQ(got.text(), "ok");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

// The answer ends with its protocol's end ("[DONE]" and the like), not when the server closes the body:
// a server that holds the connection open afterwards does not hold the answer (and its tool calls) back.
// The last event comes apart from the others: an answer already complete before it (chat's usage chunk
// after the finish reason) still ends at once when more of the body follows.
TEST_F(LiveCall, TheAnswerEndsAtItsEndMarkWhileTheServerHoldsTheConnection) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    MockAnswer a;
    a.text = {"done"};
    a.tool_calls = {MockToolCall{"c1", "echo", {R"({"x":1})"}}};
    a.finish_reason = "tool_calls";
    a.usage = MockUsage{1, 1, 0};
    const std::string body = sse_body(p.wire, a);
    const std::size_t last_event = body.rfind("\n\n", body.size() - 3) + 2;
    auto held = MockReply::sse(body).cut_at({last_event});
    held.pause_between = 50ms;
    held.stall_at = body.size();
    held.stall_for = 60s;
    server.push(p.wire, held);
    // Only the end mark can end the call before the bound: every silence wait is longer.
    TransportTuning tuning = quick_tuning(clock);
    tuning.chunk_timeout = tuning.after_finish_timeout = tuning.first_response_timeout = 60s;
    auto transport = transport_to(server, p, tuning);
    std::promise<Collected> ended;
    auto answer = ended.get_future();
    std::jthread caller([&] {
      Collected got;
      auto status = transport->call(user_request("hi"), {}, got.callback());
      EXPECT_TRUE(status) << status.error().to_string();
      ended.set_value(std::move(got));
    });
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    const Collected got = answer.get();
    EXPECT_EQ(got.text(), "done");
    EXPECT_EQ(got.of<stream::ToolUse>().size(), 1u);
    EXPECT_TRUE(got.of<stream::Notice>().empty());
  }
}

TEST_F(LiveCall, CallsReuseTheConnectionWhereTheServerAllows) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    server.set_fallback(p.wire, MockReply::sse(sse_body(p.wire, text_answer_of("again"))));
    // The body's end is waited for as long as anything here: a server thread held back on a loaded
    // machine past the short wait after the answer would make the call cut the connection.
    auto tuning = quick_tuning(clock);
    tuning.after_finish_timeout = tuning.after_done_timeout = kBound;
    auto t = transport_to(server, p, tuning);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(collect(*t, user_request("hi")));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
}

// The body as a fresh conversion of the request writes it.
std::string fresh_body(const Transport& t, const Protocol& p, const MessageRequest& r) {
  switch (p.kind) {
    case TransportKind::ChatCompletions:
      return dump_compact(chat::build_request_body(dynamic_cast<const ChatCompletionsTransport&>(t), r));
    case TransportKind::Responses:
      return dump_compact(responses::build_request_body(dynamic_cast<const ResponsesTransport&>(t), r));
    case TransportKind::Anthropic:
      return dump_compact(anthropic::build_request_body(dynamic_cast<const AnthropicTransport&>(t).config(), r));
  }
  return {};
}

// A conversation whose body is several times curl's send buffer, with calls, results and texts that need
// escaping.
MessageRequest long_request() {
  MessageRequest r;
  r.stream = true;
  r.system = "be brief";
  for (int i = 0; i < 40; ++i) {
    r.messages.push_back(Json{{"role", "user"}, {"content", fmt::format("第 {} 问 \"{}\"\n", i, std::string(3000, 'q'))}});
    r.messages.push_back(Json{{"role", "assistant"},
                              {"content", ""},
                              {"tool_calls", Json::array({Json{{"id", fmt::format("c{}", i)},
                                                               {"type", "function"},
                                                               {"function", {{"name", "echo"}, {"arguments", "{\"x\":1}"}}}}})}});
    r.messages.push_back(Json{{"role", "tool"}, {"tool_call_id", fmt::format("c{}", i)}, {"content", std::string(2000, 'r')}});
  }
  r.messages.push_back(Json{{"role", "user"}, {"content", std::string(100000, 'z')}});
  return r;
}

// A request sent again goes out whole and unchanged each time: after the server closed the kept connection
// without answering (curl sends it again on a fresh one, or the call's next attempt does), the body that
// arrives is the request's fresh conversion, as on the first send.
TEST_F(LiveCall, EverySendOfARequestCarriesTheWholeBody) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    const auto answer = MockReply::sse(sse_body(p.wire, text_answer_of("ok")));
    server.push(p.wire, answer);
    auto dropped = answer;
    dropped.drop_before_head = true;
    server.push(p.wire, dropped);
    server.set_fallback(p.wire, answer);
    auto t = transport_to(server, p, quick_tuning(clock));
    const MessageRequest first = user_request("hi");
    ASSERT_TRUE(collect(*t, first));
    const MessageRequest second = long_request();
    ASSERT_TRUE(collect(*t, second));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, fresh_body(*t, p, first));
    const std::string expected = fresh_body(*t, p, second);
    ASSERT_GT(expected.size(), 256u * 1024);
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body.size(), expected.size()) << "send " << i;
      EXPECT_TRUE(requests[i].body == expected) << "send " << i;
    }
  }
}

TEST_F(LiveCall, ToolNamesGoOutAsServicesAcceptThemAndComeBackAsRegistered) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    MockAnswer a;
    a.tool_calls = {MockToolCall{"c1", "mcp_fs_read", {"{}"}}, MockToolCall{"c2", "mcp_fs_read_2", {"{}"}}};
    server.push(p.wire, MockReply::sse(sse_body(p.wire, a)));
    MessageRequest request = user_request("hi");
    ToolDefinition scoped;
    scoped.function.name = "mcp::fs.read";
    scoped.function.parameters = Json{{"type", "object"}};
    ToolDefinition plain = scoped;
    plain.function.name = "mcp_fs_read";  // the first one's plain form: it gets a numbered one
    request.tools = std::vector{scoped, plain};
    auto events = collect(*transport_to(server, p, quick_tuning(clock)), request);
    ASSERT_TRUE(events) << events.error().to_string();
    const auto tools = only<stream::ToolUse>(*events);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "mcp::fs.read");
    EXPECT_EQ(tools[1].name, "mcp_fs_read");
    const Json body = Json::parse(server.requests().at(0).body);
    std::vector<std::string> offered;
    for (const Json& t : body.at("tools"))
      offered.push_back(t.contains("function") ? t["function"]["name"].get<std::string>() : t["name"].get<std::string>());
    EXPECT_EQ(offered, (std::vector<std::string>{"mcp_fs_read", "mcp_fs_read_2"}));
  }
}

// Earlier calls of the conversation are replayed under the wire name of the tool each called: a tool whose
// registered name has the plain form of another's keeps its numbered form in the history too.
TEST_F(LiveCall, EarlierCallsAreReplayedUnderTheWireNameOfTheirOwnTool) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    MockAnswer a;
    a.text = {"done"};
    server.push(p.wire, MockReply::sse(sse_body(p.wire, a)));
    session::Session conversation = session::Session::create();
    conversation.push_user("read both");
    conversation.push_assistant({session::ContentBlock::tool_use("c1", "files::read", Json::object()),
                                 session::ContentBlock::tool_use("c2", "files_read", Json::object())});
    conversation.push_tool_result("c1", "scoped", false);
    conversation.push_tool_result("c2", "plain", false);
    MessageRequest request;
    request.messages = conversation.to_api_messages(false);
    request.stream = true;
    ToolDefinition scoped;
    scoped.function.name = "files::read";
    scoped.function.parameters = Json{{"type", "object"}};
    ToolDefinition plain = scoped;
    plain.function.name = "files_read";
    request.tools = std::vector{scoped, plain};
    ASSERT_TRUE(collect(*transport_to(server, p, quick_tuning(clock)), request));

    const Json body = Json::parse(server.requests().at(0).body);
    std::vector<std::string> replayed;
    if (p.wire == WireProtocol::ChatCompletions) {
      for (const Json& m : body.at("messages"))
        for (const Json& call : m.value("tool_calls", Json::array())) replayed.push_back(call["function"]["name"]);
    } else if (p.wire == WireProtocol::Messages) {
      for (const Json& m : body.at("messages"))
        if (m["content"].is_array())
          for (const Json& part : m["content"])
            if (part.value("type", "") == "tool_use") replayed.push_back(part["name"]);
    } else {
      for (const Json& item : body.at("input"))
        if (item.value("type", "") == "function_call") replayed.push_back(item["name"]);
    }
    EXPECT_EQ(replayed, (std::vector<std::string>{"files_read", "files_read_2"}));
  }
}

// ---- damaged and unusual streams ---------------------------------------------------------------------------

void check(const StreamCase& c, const Protocol& p, const Result<std::vector<AssistantEvent>>& events) {
  if (c.outcome == Outcome::Failure) {
    ASSERT_FALSE(events) << kinds(*events);
    EXPECT_NE(events.error().to_string().find(c.expect), std::string::npos) << events.error().to_string();
    return;
  }
  ASSERT_TRUE(events) << events.error().to_string();
  std::string text;
  for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
  EXPECT_EQ(text, c.expected_text(p));
  EXPECT_EQ(only<stream::Salvaged>(*events).size(), c.outcome == Outcome::Salvaged ? 1u : 0u);
  if (!c.tool_arguments.empty()) {
    const auto tools = only<stream::ToolUse>(*events);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].arguments, c.tool_arguments);
  }
  if (const auto finish = c.expected_finish(p)) {
    const auto done = only<stream::Done>(*events);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].finish, *finish);
  }
}

// A whole JSON answer (a server that did not stream) carries its refusal as a streamed one does.
TEST(WholeAnswers, ATypedRefusalIsTheTextAndEndsTheAnswerAsARefusal) {
  MockAnswer refused;
  refused.refusal = {"I can't ", "help"};
  const struct {
    const char* name;
    TransportKind kind;
    std::string body;
    std::string text;
  } cases[] = {
      {"chat", TransportKind::ChatCompletions, chat_completions_json(refused), "I can't help"},
      {"responses", TransportKind::Responses,
       R"({"object":"response","status":"completed","output":[{"type":"message","content":[{"type":"refusal","refusal":"I can't help"}]}]})",
       "I can't help"},
      {"messages", TransportKind::Anthropic, messages_json(refused), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = decode_reply(c.kind, c.body, false);
    ASSERT_TRUE(events) << events.error().to_string();
    std::string text;
    for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
    EXPECT_EQ(text, c.text);
    const auto done = only<stream::Done>(*events);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].finish, stream::FinishReason::Refusal);
  }
}

TEST_F(LiveCall, DamagedAndUnusualStreamsEndTheSameWayOnEveryProtocolAndPath) {
  // Rows wait out real silences and limits: the protocols play the table side by side, each row on a
  // server and a clock of its own, so the waits of one protocol overlap those of the others.
  const auto cases = stream_cases();
  std::vector<std::jthread> protocols;
  for (const auto& p : kProtocols) {
    protocols.emplace_back([&cases, &p] {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + p.name);
        MockModelServer fresh;
        // The wall clock's time is the real one: a row's Retry-After date is hours from it.
        FakeClock fresh_clock(std::chrono::system_clock::now());
        const auto replies = c.replies(p);
        for (const auto& r : replies) fresh.push(p.wire, r);
        // A one-second total limit; the loopback server is a local endpoint, whose first waits may add up to
        // the ceiling.
        TransportTuning tuning = quick_tuning(fresh_clock);
        tuning.local_timeout_ceiling = 4s;
        auto live = collect(*transport_to(fresh, p, tuning, 1), user_request("hi"));
        {
          SCOPED_TRACE("live");
          check(c, p, live);
        }
        EXPECT_EQ(fresh.request_count(), c.requests);
        if (c.waited) {
          EXPECT_EQ(fresh_clock.total_slept(), *c.waited);
        }
        if (c.live_only) continue;
        SCOPED_TRACE("whole");
        check(c, p, decode_reply(p.kind, replies[0].body, replies[0].event_stream));
      }
    });
  }
}

// ---- a server that takes the request and answers nothing ----------------------------------------------------

// A keep-alive comment, the protocol's first event (chat's role chunk, the "created" event, message_start) or
// a stream of keep-alives alone, and never any content: the user hears of the wait while it lasts, the server
// is asked once more and no more, and the failure names the server, the wait and the attempts that were made.
TEST_F(LiveCall, AServerThatTakesTheRequestAndSendsNoContentIsAskedOnceMoreWithNotices) {
  const struct {
    const char* name;
    std::function<MockReply(const Protocol&)> reply;
    const char* limit;  // the wait that ran out, in seconds
  } cases[] = {
      {"a keep-alive comment, then nothing",
       [](const Protocol& p) {
         auto r = MockReply::sse(": keep-alive\n\n" + sse_body(p.wire, text_answer_of("late")));
         r.stall_at = 14;
         r.stall_for = 1500ms;
         return r;
       },
       "0.5"},
      {"the first event, then nothing",
       [](const Protocol& p) {
         const std::string body = sse_body(p.wire, text_answer_of("late"));
         auto r = MockReply::sse(body);
         r.stall_at = body.find("\n\n") + 2;
         r.stall_for = 1500ms;
         return r;
       },
       "0.5"},
      {"keep-alives and nothing else",
       [](const Protocol&) {
         std::string body;
         // Two seconds of them, 50 ms apart: well within a chunk's wait, past the bound from the head.
         for (int i = 0; i < 40; ++i) body += ": keep-alive\n\n";
         auto r = MockReply::sse(body).every(14);
         r.pause_between = 50ms;
         return r;
       },
       "1.2"},
  };
  // The protocols side by side: their waits are real silences.
  std::vector<std::jthread> protocols;
  for (const auto& p : kProtocols) {
    protocols.emplace_back([&cases, &p] {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(p.name) + ": " + c.name);
        MockModelServer fresh;
        FakeClock fresh_clock;
        fresh.push(p.wire, c.reply(p));
        fresh.push(p.wire, c.reply(p));
        fresh.set_fallback(p.wire, MockReply::sse(sse_body(p.wire, text_answer_of("asked a third time"))));
        TransportTuning tuning = quick_tuning(fresh_clock);
        tuning.first_body_timeout = 1200ms;
        tuning.chunk_timeout = 500ms;
        tuning.silence_notice = 100ms;
        std::vector<AssistantEvent> got;
        const auto started = std::chrono::steady_clock::now();
        const Status status = transport_to(fresh, p, tuning)->call(user_request("hi"), {}, [&](AssistantEvent e) { got.push_back(std::move(e)); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_FALSE(status);
        EXPECT_EQ(fresh.request_count(), 2u);
        EXPECT_EQ(fresh_clock.total_slept(), 2s);
        const LLMError* llm = status.error().llm_error();
        ASSERT_NE(llm, nullptr);
        EXPECT_EQ(llm->failure(), LLMError::Failure::Unanswered);
        const std::string error = status.error().to_string();
        const std::string provider = p.wire == WireProtocol::ChatCompletions ? "custom" : p.wire == WireProtocol::Responses ? "responses" : "anthropic";
        EXPECT_NE(error.find(fmt::format("{} at {}", provider, fresh.base_url())), std::string::npos) << error;
        EXPECT_NE(error.find(fmt::format("({}s without any; attempt 2/2)", c.limit)), std::string::npos) << error;
        const auto notices = only<stream::Notice>(got);
        const auto waiting = std::count_if(notices.begin(), notices.end(), [&](const auto& n) {
          return n.text.starts_with(provider + " 已接受请求，") &&
                 n.text.ends_with("秒尚无内容（连接保持中，0.5 秒无新数据即放弃本次请求）…");
        });
        EXPECT_GE(waiting, 2) << "told while waiting, on each attempt, with the chunk's wait that ends it";
        EXPECT_FALSE(std::any_of(notices.begin(), notices.end(), [](const auto& n) { return n.text.find("1.2 秒") != std::string::npos; }))
            << "the bound from the head is not the wait once bytes came";
        const auto retries = std::count_if(notices.begin(), notices.end(), [](const auto& n) { return n.text.find("重试") != std::string::npos; });
        EXPECT_EQ(retries, 1);
        EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                               [&](const auto& n) { return n.text == fmt::format("服务端 {}s 无新内容，2 秒后重试（第 2/2 次尝试）", c.limit); }),
                  notices.end());
      }
    });
  }
}

// ---- deeply nested provider JSON ---------------------------------------------------------------------------

// Runs `fn` on a thread with a small stack, where a recursive copy or dump of deep JSON would overflow.
void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t thread;
  auto* task = new std::function<void()>(std::move(fn));
  ASSERT_EQ(pthread_create(&thread, &attr,
                           [](void* arg) -> void* {
                             std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
                             (*f)();
                             return nullptr;
                           },
                           task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(RetryAfter, BothFormsAreReadAsTheWaitFromNow) {
  using std::chrono::seconds;
  // 2015-10-21 07:28:00 UTC.
  const Clock::Wall::time_point now{seconds(1'445'412'480)};
  const struct {
    const char* value;
    std::optional<seconds> wait;
  } cases[] = {
      {"7", seconds(7)},
      {"  0 ", seconds(0)},
      {"\t120\t", seconds(120)},
      {"121", seconds(121)},  // longer than a call waits: read as asked, the call decides
      {"36000", seconds(36000)},
      {"2592000", seconds(2'592'000)},  // thirty days, the longest read as meant
      // Longer is nonsense: set aside, not shown as "1193046 hours".
      {"2592001", std::nullopt},
      {"4294967295", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"12665118525808967680", std::nullopt},  // past 2^63: once a negative wait
      {"18446744073709551616", std::nullopt},  // past 2^64
      {"Wed, 21 Oct 2015 07:28:08 GMT", seconds(8)},        // IMF-fixdate
      {"Wednesday, 21-Oct-15 07:28:08 GMT", seconds(8)},    // the obsolete RFC 850 form
      {"Wed Oct 21 07:28:08 2015", seconds(8)},             // asctime
      {"Wed, 21 Oct 2015 17:28:00 GMT", seconds(36000)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", seconds(0)},  // passed: at once
      {"Fri, 20 Nov 2015 07:28:00 GMT", seconds(2'592'000)},
      {"Fri, 20 Nov 2015 07:28:01 GMT", std::nullopt},
      {"Thu, 01 Jan 1960 00:00:00 GMT", std::nullopt},
      {"Sat, 01 Jan 2300 00:00:00 GMT", std::nullopt},  // past the clock's range (2262)
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"+7", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm::wire::retry_after({{"Retry-After", c.value}}, now), c.wait) << c.value;
  }
  EXPECT_EQ(llm::wire::retry_after({}, now), std::nullopt);
}

// What a busy server asks is kept: a date is waited for as a count of seconds is, and a wait longer than
// a call makes ends the call at once with the moment the server named; no request goes out before it. A
// wait under the back-off's floor (2 s) is raised to it, and a nonsense wait (years, a date past the clock)
// is set aside for the back-off (2 s, then 4 s).
TEST_F(LiveCall, RetryAfterOfEitherFormIsWaitedOrEndsTheCallWithItsTime) {
  using std::chrono::seconds;
  const auto date = [](Clock::Wall::time_point t) {
    const std::time_t tt = Clock::Wall::to_time_t(t);
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text);
  };
  const struct {
    const char* name;
    int status;
    std::function<std::string(Clock::Wall::time_point)> value;
    std::size_t requests;
    seconds slept;
    std::optional<seconds> refused_for;  // the call fails, naming now + this
    std::size_t busy_answers = 1;         // the busy answers before the answer
  } cases[] = {
      {"date 8 s ahead", 429, [&](auto now) { return date(now + seconds(8)); }, 2, seconds(8), std::nullopt},
      {"seconds at the bound", 503, [](auto) { return std::string("120"); }, 2, seconds(120), std::nullopt},
      {"seconds past the bound", 503, [](auto) { return std::string("121"); }, 1, seconds(0), seconds(121)},
      {"date 10 hours ahead", 429, [&](auto now) { return date(now + seconds(36000)); }, 1, seconds(0), seconds(36000)},
      {"0 on every answer", 429, [](auto) { return std::string("0"); }, 4, seconds(2 + 2 + 2), std::nullopt, 3},
      {"a second, twice", 503, [](auto) { return std::string("1"); }, 3, seconds(2 + 2), std::nullopt, 2},
      {"a date passed", 429, [&](auto now) { return date(now - seconds(60)); }, 2, seconds(2), std::nullopt},
      {"years", 429, [](auto) { return std::string("9999999999"); }, 2, seconds(2), std::nullopt},
      {"a date past the clock", 429, [](auto) { return std::string("Sat, 01 Jan 2300 00:00:00 GMT"); }, 2, seconds(2),
       std::nullopt},
  };
  for (const auto& p : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      MockModelServer fresh;
      FakeClock fresh_clock;
      const auto asked_at = fresh_clock.wall_now();
      auto busy = MockReply::json(c.status, Json{{"error", {{"message", "slow down"}}}}.dump());
      busy.headers = {{"Retry-After", c.value(asked_at)}};
      for (std::size_t i = 0; i < c.busy_answers; ++i) fresh.push(p.wire, busy);
      MockAnswer ok;
      ok.text = {"ok"};
      fresh.set_fallback(p.wire, MockReply::sse(sse_body(p.wire, ok)));
      std::vector<AssistantEvent> got;
      const Status status = transport_to(fresh, p, quick_tuning(fresh_clock))
                                ->call(user_request("hi"), {}, [&](AssistantEvent e) { got.push_back(std::move(e)); });
      EXPECT_EQ(fresh.request_count(), c.requests);
      EXPECT_EQ(fresh_clock.total_slept(), c.slept);
      if (!c.refused_for) {
        EXPECT_TRUE(status) << status.error().to_string();
        continue;
      }
      ASSERT_FALSE(status);
      const LLMError* llm = status.error().llm_error();
      ASSERT_NE(llm, nullptr);
      EXPECT_EQ(llm->status(), c.status);
      EXPECT_EQ(llm->retry_at_s(), std::chrono::duration_cast<seconds>((asked_at + *c.refused_for).time_since_epoch()).count());
      EXPECT_NE(status.error().to_string().find("slow down"), std::string::npos) << status.error().to_string();
    }
  }
}

TEST(DeepJson, ProviderJsonNestedTensOfThousandsDeepIsRefusedOnEveryReplyPath) {
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string tool_input = R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":)" + deep + "}}";
  struct Case {
    const char* name;
    TransportKind kind;
    std::string body;
    bool event_stream;
  };
  const Case cases[] = {
      {"chat event", TransportKind::ChatCompletions, "data: {\"choices\":[{\"delta\":{\"content\":" + deep + "}}]}\n\n", true},
      {"chat whole", TransportKind::ChatCompletions, "{\"choices\":[{\"message\":{\"content\":\"x\",\"extra\":" + deep + "}}]}", false},
      {"chat error event", TransportKind::ChatCompletions, "data: {\"error\":" + deep + "}\n\n", true},
      {"responses event", TransportKind::Responses, "event: response.completed\ndata: {\"response\":" + deep + "}\n\n", true},
      {"responses whole", TransportKind::Responses, "{\"output\":" + deep + "}", false},
      {"messages tool input", TransportKind::Anthropic, "data: " + tool_input + "\n\n", true},
      {"messages whole", TransportKind::Anthropic, R"({"content":[{"type":"tool_use","id":"t","name":"n","input":)" + deep + "}]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AssistantEvent>> events = std::vector<AssistantEvent>{};
    on_small_stack([&] { events = decode_reply(c.kind, c.body, c.event_stream); });
    ASSERT_FALSE(events);
    EXPECT_NE(events.error().to_string().find("256"), std::string::npos) << events.error().to_string();
  }
}

// ---- the chat chunk reader against a reference JSON reader -------------------------------------------------

class TextSink final : public chat::ChunkSink {
 public:
  std::string got;
  void finish_reason(std::string_view) override {}
  void reasoning(std::string_view) override {}
  void text(std::string_view t) override { got.append(t); }
  void refusal(std::string_view) override {}
  void image(std::string_view) override {}
  void tool_calls(std::span<const chat::ToolFragment>) override {}
  void message_reasoning(std::string_view) override {}
  void usage(const stream::Usage&) override {}
};

TEST(ChatChunkReader, NumbersADoubleCannotHoldAreTakenOrRefusedAsTheJsonLibraryDoes) {
  // Too large is refused (the library will not hold an infinite number), too small reads as zero.
  const char* numbers[] = {"9e609", "-9e609", "1e309", "1.7976931348623157e308", "1.8e308", "0.00001e313",
                           "123456789012345678901234567890e280", "1e-400", "-1e-400", "0.000e999",
                           "0e99999999999999999999", "1e99999999999999999999", "1e-99999999999999999999",
                           "100000000000000000000", "-9223372036854775809", "2.5", "0.0", "-0"};
  for (const char* n : numbers) {
    for (const std::string& chunk : {std::string(n), R"({"choices":[{"delta":{"content":"a"}}],"x":)" + std::string(n) + "}"}) {
      TextSink sink;
      EXPECT_EQ(chat::read_chunk(chunk, "", sink), !Json::parse(chunk, nullptr, false).is_discarded()) << chunk;
    }
  }
  // Four hundred digits: too large as a whole number, too small as a fraction.
  std::string long_whole(400, '7');
  TextSink sink;
  EXPECT_FALSE(chat::read_chunk(long_whole, "", sink));
  EXPECT_TRUE(chat::read_chunk("0." + std::string(400, '0') + "1", "", sink));
}

TEST(ChatChunkReader, AgreesWithAReferenceReaderOnCutAndMutatedChunks) {
  std::mt19937 random(20261217);
  const std::string base[] = {
      R"({"id":"x","choices":[{"index":0,"delta":{"content":"héllo \"q\" \\ \u00e9\ud83d\ude00"},"finish_reason":null}],"usage":null})",
      R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":1,"function":{"arguments":"{\"p\":1}"}}]}}],"n":[1,-2.5e3,true,false,null]})",
      R"({"choices":[{"delta":{"content":"z"}}],"deep":{"a":[{"b":[[]]}]}})",
  };
  constexpr std::string_view kAlphabet = "{}[]\":,\\ 0123456789.eE+-truefalsnul\"abcxyz";
  for (int round = 0; round < 4000; ++round) {
    std::string chunk = base[random() % std::size(base)];
    const int mutations = static_cast<int>(random() % 4);
    for (int m = 0; m < mutations && !chunk.empty(); ++m) {
      const std::size_t at = random() % chunk.size();
      switch (random() % 4) {
        case 0: chunk.resize(at); break;                                         // cut
        case 1: chunk[at] = kAlphabet[random() % kAlphabet.size()]; break;       // replace a byte
        case 2: chunk.insert(at, 1, kAlphabet[random() % kAlphabet.size()]); break;  // insert a byte
        default: chunk.erase(at, 1); break;                                     // drop a byte
      }
    }
    // Bytes that are not UTF-8 are passed on by the reader on purpose (the decoder joins or replaces them);
    // the reference refuses them, so such chunks are compared elsewhere.
    if (!is_valid_utf8(chunk)) continue;
    SCOPED_TRACE(chunk);
    TextSink sink;
    const bool ours = chat::read_chunk(chunk, "", sink);
    const Json reference = Json::parse(chunk, nullptr, false);
    ASSERT_EQ(ours, !reference.is_discarded());
    if (!ours) continue;
    std::string expected;
    const Json* choices = reference.is_object() && reference.contains("choices") ? &reference["choices"] : nullptr;
    if (choices != nullptr && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const Json& choice = (*choices)[0];
      if (choice.contains("delta") && choice["delta"].is_object() && choice["delta"].contains("content") &&
          choice["delta"]["content"].is_string())
        expected = choice["delta"]["content"].get<std::string>();
    }
    EXPECT_EQ(sink.got, expected);
  }
}

// The decoder asks the reader for the quoted words "error" and "choices" in place of searching the chunk's
// text for them: on every chunk it takes, the marks say what the searches find.
TEST(ChatChunkReader, MarksTheQuotedWordsASearchOfTheChunkFinds) {
  std::mt19937 random(20261219);
  const std::string base[] = {
      R"({"id":"x","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})",
      R"({"error":{"message":"m"}})",
      R"({"choices":[{"delta":{"content":"error"}}]})",
      R"({"choices":[{"delta":{"content":"say \"error\" and \"choices"}}]})",
      R"({"choices":[{"delta":{"content":"errors, no_error, \"error\\"}}]})",
      R"({"x":{"error":null},"y":["choices"]})",
      R"({"choices\u0073":[],"err\u006fr":1})",
  };
  constexpr std::string_view kAlphabet = "{}[]\":,\\ 0123456789.eE+-truefalsnulerrorchoices";
  chat::ChunkReader reader;
  int taken = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string chunk = base[random() % std::size(base)];
    const int mutations = round < 100 ? 0 : static_cast<int>(random() % 3);
    for (int m = 0; m < mutations && !chunk.empty(); ++m) {
      const std::size_t at = random() % chunk.size();
      switch (random() % 3) {
        case 0: chunk[at] = kAlphabet[random() % kAlphabet.size()]; break;
        case 1: chunk.insert(at, 1, kAlphabet[random() % kAlphabet.size()]); break;
        default: chunk.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(chunk);
    if (!reader.read(chunk, "")) continue;
    ++taken;
    EXPECT_EQ(reader.marks().error, chunk.find("\"error\"") != std::string::npos);
    EXPECT_EQ(reader.marks().choices, chunk.find("\"choices\"") != std::string::npos);
  }
  EXPECT_GT(taken, 1000);
}

}  // namespace
}  // namespace velkor::llm::testing
