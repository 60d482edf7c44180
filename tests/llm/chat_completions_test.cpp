#include <gtest/gtest.h>
#include <fmt/format.h>

#include <thread>

#include "llm/transports/live_call.hpp"

#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

using velkor::testing::HttpServer;
using velkor::testing::ScopedEnv;
using velkor::testing::TempHome;

// Clears the proxy variables so every test starts direct; a test may set one.
class ChatTransport : public ::testing::Test {
 protected:
  ChatTransport() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      home.env().set(v, std::nullopt);
  }

  ChatCompletionsTransport transport(std::string base_url = {}) const {
    return ChatCompletionsTransport(chat_config(base_url.empty() ? server.base_url() : base_url), std::nullopt,
                                    quick_tuning(clock));
  }

  // Streams `request` live; answers the status and what the callback got.
  std::pair<Status, Collected> stream_live(const ChatCompletionsTransport& t, MessageRequest request = user_request("hi"),
                                           std::stop_token stop = {}) const {
    Collected got;
    Status s = t.call(request, stop, got.callback());
    return {std::move(s), std::move(got)};
  }

  TempHome home;
  FakeClock clock;
  MockModelServer server;
};

MockAnswer rich_answer() {
  MockAnswer a;
  a.reasoning = {"先想", "一想"};
  a.text = {"你好，", "世界 ✓"};
  a.tool_calls = {MockToolCall{"call_1", "read_file", {"{\"path\":", "\"/tmp/ä.txt\"}"}},
                  MockToolCall{"", "list", {"{}"}}};
  a.usage = MockUsage{21, 8, 3};
  return a;
}

TEST_F(ChatTransport, LiveStreamSplitAtAwkwardPlacesDeliversEveryEventInOrder) {
  const std::string body = chat_completions_sse(rich_answer());
  // 7-byte pieces cut multi-byte characters and JSON documents alike.
  server.push(WireProtocol::ChatCompletions, MockReply::sse(body).every(7));
  auto [status, got] = stream_live(transport());
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(kinds(got.events), "Reasoning,Reasoning,TextDelta,TextDelta,ToolUse,ToolUse,Usage,Done");
  EXPECT_EQ(got.text(), "你好，世界 ✓");
  const auto tools = got.of<stream::ToolUse>();
  EXPECT_EQ(tools[0], (stream::ToolUse{"call_1", "read_file", "{\"path\":\"/tmp/ä.txt\"}"}));
  EXPECT_EQ(tools[1].name, "list");
  EXPECT_FALSE(tools[1].id.empty());
  EXPECT_EQ(got.of<stream::Usage>()[0], (stream::Usage{21, 8, 3}));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ChatTransport, RequestLineHeadersAndBody) {
  server.set_fallback(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(rich_answer())));
  auto config = chat_config(server.base_url() + "//");
  config.auth_header = "";
  config.quirks.extra_headers = {{"Authorization", "kept: no credential header is named"}, {"X-Extra", "1"},
                                 {"x-trace", "t"}};
  config.quirks.user_agent = "velkor-test/1";
  ChatCompletionsTransport t(config, std::nullopt, quick_tuning(clock));
  ASSERT_TRUE(stream_live(t).first);

  auto with_named_header = config;
  with_named_header.auth_header = "api-key";
  with_named_header.auth_prefix = "";
  with_named_header.quirks.extra_headers = {{"API-KEY", "shadow"}, {"x-trace", "t"}};
  ChatCompletionsTransport t2(with_named_header, std::nullopt, quick_tuning(clock));
  ASSERT_TRUE(stream_live(t2).first);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  auto names = [](const velkor::testing::ReceivedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers)
      if (n != "Host" && n != "Accept" && n != "Accept-Encoding" && n != "Content-Length") out.push_back(n + ": " + v);
    return out;
  };
  EXPECT_EQ(names(requests[0]),
            (std::vector<std::string>{"Content-Type: application/json", "authorization: Bearer sk-test-key-1234567890",
                                      "Authorization: kept: no credential header is named", "X-Extra: 1",
                                      "x-trace: t", "User-Agent: velkor-test/1"}));
  // An extra header that names the credential header is left out.
  EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"Content-Type: application/json",
                                                          "api-key: sk-test-key-1234567890", "x-trace: t",
                                                          "User-Agent: velkor-test/1"}));
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body.dump(), R"({"model":"mock-model","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(ChatTransport, StatusesOtherThan200) {
  struct Case {
    int status;
    std::vector<int> then;  // further answers, retried ones only
    std::string error;
    std::size_t requests;
    std::chrono::seconds slept;
  };
  // Two-byte characters straddle the 200- and the 500-byte cut.
  const std::string long_body = std::string(199, 'x') + "é" + std::string(298, 'y') + "é" + std::string(10, 'z');
  const Case cases[] = {
      {401, {}, "LLM error: API error 401: " + long_body.substr(0, 499), 1, 0s},
      {400, {}, "LLM error: API error 400: ", 1, 0s},
      {429, {200}, "", 2, 2s},
      {500, {504, 200}, "", 3, 6s},
      {201, {}, "LLM error: API error 201: ", 1, 0s},
      {204, {}, "LLM error: API error 204", 1, 0s},
      // The last status is kept, with the body the server sent.
      {503, {503, 503, 503}, "LLM error: API error 503: " + long_body.substr(0, 499) + " (gave up after 4 attempts)", 4, 14s},
      {529, {502, 200}, "", 3, 6s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MockModelServer fresh;
    FakeClock fresh_clock;
    auto answer = [&](int status) {
      return status == 200 ? MockReply::sse(chat_completions_sse(rich_answer()))
                           : MockReply::json(status, status == 204 ? "" : long_body);
    };
    fresh.push(WireProtocol::ChatCompletions, answer(c.status));
    for (int s : c.then) fresh.push(WireProtocol::ChatCompletions, answer(s));
    ChatCompletionsTransport t(chat_config(fresh.base_url()), std::nullopt, quick_tuning(fresh_clock));
    Collected got;
    auto status = t.call(user_request("hi"), {}, got.callback());
    if (c.error.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().to_string().starts_with(c.error)) << status.error().to_string();
      if (c.status == 401 || c.status == 503) {
        EXPECT_EQ(status.error().to_string(), c.error);
      }
    }
    // Each retry tells the user why and when the next attempt comes.
    const auto notices = got.of<stream::Notice>();
    ASSERT_EQ(notices.size(), c.requests - 1);
    for (std::size_t i = 0; i < notices.size(); ++i) {
      const int retried = i == 0 ? c.status : c.then[i - 1];
      EXPECT_EQ(notices[i].text, fmt::format("模型服务返回 {}（{}），{} 秒后重试（第 {}/4 次尝试）", retried,
                                             long_body.substr(0, 80), 2 << i, i + 2));
    }
    EXPECT_EQ(fresh.request_count(), c.requests);
    EXPECT_EQ(fresh_clock.total_slept(), c.slept);
  }
}

TEST_F(ChatTransport, RefusedConnectionsNoticeThenGiveUpAfterTheThird) {
  const velkor::testing::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1";
  auto [status, got] = stream_live(transport(dead));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().to_string().starts_with("LLM error: Retry loop exhausted: Request failed: "))
      << status.error().to_string();
  EXPECT_NE(status.error().to_string().find("class=connect"), std::string::npos) << status.error().to_string();
  const auto notices = got.of<stream::Notice>();
  ASSERT_EQ(notices.size(), 2u);
  // The third refused connection ends the call: three attempts, not four.
  EXPECT_EQ(notices[0].text, "连接服务器失败，1 秒后重试（第 2/3 次尝试）");
  EXPECT_EQ(notices[1].text, "连接服务器失败，2 秒后重试（第 3/3 次尝试）");
  EXPECT_EQ(clock.sleeps(), 2);
  EXPECT_EQ(clock.total_slept(), 3s);  // 1 s, then 2 s
}

TEST_F(ChatTransport, RefusedDirectConnectionFallsBackToTheEnvironmentsProxy) {
  const velkor::testing::RefusingPort refusing;
  const std::string dead_base = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1";
  HttpServer proxy;
  const std::string body = chat_completions_sse(rich_answer());
  // The answer is the route's own: the proxy may still be writing it when the test's locals go.
  proxy.route("POST", dead_base + "/chat/completions", [body](const auto&, velkor::testing::HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/event-stream"}}, body);
  });
  home.env().set("HTTPS_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  velkor::testing::LogCapture logs;
  auto [status, got] = stream_live(transport(dead_base));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(got.text(), "你好，世界 ✓");
  EXPECT_EQ(proxy.requests().size(), 1u);
  const auto infos = logs.messages("INFO");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "[PROXY] Direct connection failed, falling back to proxy"),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "[PROXY] Fallback to proxy: http://127.0.0.1:" + std::to_string(proxy.port())),
            infos.end());
  for (const auto& [level, message] : logs.events()) EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

TEST_F(ChatTransport, NoResponseHeadIsRetriedWithANotice) {
  auto slow = MockReply::sse(chat_completions_sse(rich_answer()));
  slow.head_delay = 3s;
  server.push(WireProtocol::ChatCompletions, slow);
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(rich_answer())));
  auto [status, got] = stream_live(transport());
  ASSERT_TRUE(status) << status.error().to_string();
  const auto notices = got.of<stream::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "服务端 0.3s 无响应，2 秒后重试（第 2/4 次尝试）");
  EXPECT_EQ(clock.total_slept(), 2s);
}

TEST_F(ChatTransport, KeepAliveOnlyStreamGetsStallNoticesAndIsNotCut) {
  std::string body;
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 13; ++i) {
    body += ": keep-alive\n\n";
    cuts.push_back(body.size());
  }
  MockAnswer a;
  a.text = {"late"};
  body += chat_completions_sse(a);
  auto reply = MockReply::sse(body).cut_at(cuts);
  reply.pause_between = 50ms;
  // Ten seconds of the transport's clock pass before each keep-alive line.
  reply.before_piece = [this](std::size_t piece) {
    if (piece < 13) clock.advance(10s);
  };
  server.push(WireProtocol::ChatCompletions, reply);
  auto [status, got] = stream_live(transport());
  ASSERT_TRUE(status) << status.error().to_string();
  const auto notices = got.of<stream::Notice>();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text, "上游模型 60 秒无内容输出（连接保持中，仍在等待）…");
  EXPECT_EQ(notices[1].text, "上游模型 120 秒无内容输出（连接保持中，仍在等待）…");
  EXPECT_EQ(got.text(), "late");
}

// A server that has sent its head and then thinks is kept on the same request, with notices while it is
// silent (before its first text and after it); past the bound for the body's start it is asked again.
TEST_F(ChatTransport, SilenceAfterTheHeadIsWaitedOutWithNoticesWithinItsBound) {
  struct Case {
    const char* name;
    std::size_t stall_at;  // 0: before any text
    std::chrono::milliseconds first_body_timeout;
    std::size_t requests;
  };
  const std::string body = chat_completions_sse(rich_answer());
  const std::size_t after_text = body.find("\n\n", body.find("世界")) + 2;
  const Case cases[] = {
      {"before the first text", 0, 600s, 1},
      {"after the first text", after_text, 600s, 1},
      {"before the first text, past its bound", 0, 400ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockModelServer fresh;
    FakeClock fresh_clock;
    auto silent = MockReply::sse(body);
    silent.stall_at = c.stall_at;
    silent.stall_for = 1500ms;
    fresh.push(WireProtocol::ChatCompletions, silent);
    fresh.push(WireProtocol::ChatCompletions, MockReply::sse(body));
    TransportTuning tuning = quick_tuning(fresh_clock);
    tuning.first_body_timeout = c.first_body_timeout;
    // Mid-stream the chunk limit is what holds: longer than the silence here.
    tuning.chunk_timeout = c.stall_at == 0 ? 300ms : 5s;
    tuning.silence_notice = 200ms;
    ChatCompletionsTransport t(chat_config(fresh.base_url()), std::nullopt, tuning);
    auto [status, got] = stream_live(t);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(fresh.request_count(), c.requests);
    EXPECT_EQ(got.text(), "你好，世界 ✓");
    const auto notices = got.of<stream::Notice>();
    if (c.requests == 1) {
      auto says = [&](std::string_view words) {
        return std::any_of(notices.begin(), notices.end(), [&](const auto& n) { return n.text.find(words) != std::string::npos; });
      };
      // Before the first text the wait is told from the head, with its bound.
      EXPECT_TRUE(says(c.stall_at == 0 ? "custom 已接受请求，" : "秒无新数据（连接保持中，仍在等待）"));
      EXPECT_FALSE(says("重试"));
      EXPECT_EQ(fresh_clock.total_slept(), 0s);
    } else {
      ASSERT_FALSE(notices.empty());
      // One more request is all a server that took the request and said nothing gets: the count says so.
      EXPECT_EQ(notices.back().text, "服务端 0.4s 无新内容，2 秒后重试（第 2/2 次尝试）");
      EXPECT_EQ(fresh_clock.total_slept(), 2s);
    }
  }
}

// A local endpoint's first waits share a ceiling: the notices count the attempts it leaves.
TEST_F(ChatTransport, ALocalEndpointsRetryNoticesCountTheAttemptsItsCeilingLeaves) {
  for (int i = 0; i < 3; ++i) {
    auto slow = MockReply::sse(chat_completions_sse(rich_answer()));
    slow.head_delay = 3s;
    server.push(WireProtocol::ChatCompletions, slow);
  }
  TransportTuning tuning = quick_tuning(clock);
  tuning.local_timeout_floor = 300ms;
  tuning.local_timeout_ceiling = 900ms;  // three first waits of 0.3 s
  ChatCompletionsTransport t(chat_config(server.base_url()), std::nullopt, tuning);
  auto [status, got] = stream_live(t);
  ASSERT_FALSE(status);
  EXPECT_EQ(server.request_count(), 3u);
  const auto notices = got.of<stream::Notice>();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text, "服务端 0.3s 无响应，2 秒后重试（第 2/3 次尝试）");
  EXPECT_EQ(notices[1].text, "服务端 0.3s 无响应，4 秒后重试（第 3/3 次尝试）");
}

TEST_F(ChatTransport, BrokenStreamWithTextIsSalvagedNotRetried) {
  MockAnswer a;
  a.text = {"hello", " world"};
  a.usage = MockUsage{1, 2, 0};
  const std::string body = chat_completions_sse(a);
  const std::size_t after_hello = body.find("\n\n", body.find("hello")) + 2;
  auto broken = MockReply::sse(body);
  broken.drop_at = after_hello;
  server.push(WireProtocol::ChatCompletions, broken);
  velkor::testing::LogCapture logs;
  auto [status, got] = stream_live(transport());
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(kinds(got.events), "TextDelta,Salvaged,Done");
  EXPECT_EQ(got.of<stream::Salvaged>()[0], (stream::Salvaged{5, 0}));
  EXPECT_EQ(server.request_count(), 1u);
  const auto warnings = logs.messages("WARN");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("[STREAM] Salvaging partial response after transport error (text=5 chars, err=");
  }));
}

TEST_F(ChatTransport, BrokenStreamWithOnlyReasoningIsRetriedAfterARestart) {
  MockAnswer first;
  first.reasoning = {"thinking..."};
  first.text = {"never"};
  const std::string body = chat_completions_sse(first);
  auto broken = MockReply::sse(body);
  broken.drop_at = body.find("never") - 40;  // inside the text chunk: its JSON never completes
  server.push(WireProtocol::ChatCompletions, broken);
  MockAnswer second;
  second.reasoning = {"again"};
  second.text = {"ok"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(second)));
  auto [status, got] = stream_live(transport());
  ASSERT_TRUE(status) << status.error().to_string();
  // What the broken attempt showed is declared void before the retried attempt shows anything, and the
  // retry is announced.
  EXPECT_EQ(kinds(got.events), "Reasoning,Restart,Notice,Reasoning,TextDelta,Done");
  EXPECT_EQ(got.of<stream::Notice>()[0].text, "连接中断，2 秒后重试（第 2/4 次尝试）");
  EXPECT_EQ(got.text(), "ok");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ChatTransport, EndingsWithoutDoneMarker) {
  // A finish reason followed by silence: the usage frame is given up on after the short wait.
  MockAnswer a;
  a.text = {"x"};
  std::string body = chat_completions_sse(a);
  body = body.substr(0, body.find("data: [DONE]"));
  auto quiet = MockReply::sse(body);
  quiet.stall_at = body.size();
  quiet.stall_for = 3s;
  server.push(WireProtocol::ChatCompletions, quiet);
  velkor::testing::LogCapture logs;
  auto [status, got] = stream_live(transport());
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(kinds(got.events), "TextDelta,Done");
  const auto warnings = logs.messages("WARN");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "[STREAM] usage frame not received within 0.15s after finish_reason — token stats missing"),
            warnings.end());

  // A body that simply ends, with neither a finish reason nor the marker.
  server.push(WireProtocol::ChatCompletions,
              MockReply::sse("data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n\n"));
  auto [status2, got2] = stream_live(transport());
  ASSERT_TRUE(status2);
  EXPECT_EQ(kinds(got2.events), "TextDelta,Done");
  // Nothing said how the answer ended: the caller is not told it is complete.
  EXPECT_EQ(got2.of<stream::Done>()[0].finish, stream::FinishReason::None);
}

TEST_F(ChatTransport, WholeReplyPathsRetryStallsAndKeepBadBytes) {
  // stream=false: a JSON document, decoded as one message; a stall inside the body is retried, a byte that is
  // not UTF-8 is kept as U+FFFD rather than failing or dropping the answer.
  MockAnswer a;
  a.text = {"whole"};
  a.usage = MockUsage{1, 1, 0};
  const std::string json = chat_completions_json(a);
  auto stalled = MockReply::json(200, json);
  stalled.stall_at = 5;
  stalled.stall_for = 3s;
  server.push(WireProtocol::ChatCompletions, stalled);
  server.push(WireProtocol::ChatCompletions, MockReply::json(503, "busy"));
  std::string bad = json;
  bad.replace(bad.find("whole"), 5, "who\\u006ce\\n\xff");
  server.push(WireProtocol::ChatCompletions, MockReply::json(200, bad));
  auto t = transport();
  auto events = collect(t, user_request("hi", false));
  ASSERT_TRUE(events) << events.error().to_string();
  // The silence inside the first body and the busy answer are each reported before their retry.
  EXPECT_EQ(kinds(*events), "Notice,Notice,TextDelta,Usage,Done");
  EXPECT_EQ(only<stream::TextDelta>(*events)[0].text, "whole\n\uFFFD");
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(clock.total_slept(), 6s);  // 2 s, 4 s

  // stream=true collected: the same events as live.
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(rich_answer())).every(5));
  auto streamed = collect(t, user_request("hi"));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(kinds(*streamed), "Reasoning,Reasoning,TextDelta,TextDelta,ToolUse,ToolUse,Usage,Done");
}

TEST_F(ChatTransport, TheKeyNeverReachesALogLine) {
  server.push(WireProtocol::ChatCompletions, MockReply::json(401, "{\"error\":{\"message\":\"bad key\"}}"));
  server.push(WireProtocol::ChatCompletions, MockReply::json(401, "{\"error\":{\"message\":\"bad key\"}}"));
  velkor::testing::LogCapture logs(nullptr, "velkor=trace");
  auto t = transport();
  EXPECT_FALSE(collect(t, user_request("hi", false)));
  EXPECT_FALSE(stream_live(t).first);
  const auto events = logs.events();
  EXPECT_FALSE(events.empty());
  bool saw_auth_line = false;
  for (const auto& [level, message] : events) {
    EXPECT_EQ(message.find("1234567890"), std::string::npos) << message;
    if (message == "[AUTH] 401 from " + server.base_url() + "/chat/completions (key length 22)") saw_auth_line = true;
  }
  EXPECT_TRUE(saw_auth_line);
}

TEST(ChatTimeouts, FirstByteWaitsByEndpointAreBounded) {
  struct Case {
    std::string base_url;
    std::uint64_t timeout_secs;
    bool streamed;
    std::chrono::seconds first_byte;
  };
  // A local endpoint may load a model first (at least the floor), but an unanswered request is never an hour.
  const Case cases[] = {{"https://api.example.com/v1", 300, true, 60s},
                        {"https://api.example.com/v1", 300, false, 300s},
                        {"https://api.example.com/v1", 10, false, 60s},
                        {"http://192.168.1.5:8080/v1", 120, true, 300s},
                        {"http://localhost:11434/v1", 600, true, 600s},
                        {"http://localhost:11434/v1", 3600, false, 900s}};
  const TransportTuning defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(wire::first_byte_wait(defaults, is_local_endpoint(c.base_url, ProviderKind::OpenAI), c.timeout_secs,
                                    c.streamed),
              c.first_byte);
  }
}

}  // namespace
}  // namespace velkor::llm::testing
