// The one model call of every protocol, against the loopback mock server: events arrive while the body is
// still streaming, a stop request ends the call with the cancelled error wherever it is waiting, a retried
// attempt that showed output restarts, and damaged or unusual streams end the same way on every protocol,
// live and whole.

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "llm/transports/chat_stream.hpp"
#include "support/http_server.hpp"
#include "transport_test_util.hpp"
#include "utils/cancel.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm::testing {
namespace {

using velkor::testing::ScopedEnv;
using velkor::testing::TempHome;

constexpr auto kBound = 10s;  // the longest any wait here may take: nothing depends on it being reached

struct Protocol {
  const char* name;
  WireProtocol wire;
  TransportKind kind;
};

constexpr Protocol kProtocols[] = {{"chat", WireProtocol::ChatCompletions, TransportKind::ChatCompletions},
                                   {"responses", WireProtocol::Responses, TransportKind::Responses},
                                   {"messages", WireProtocol::Messages, TransportKind::Anthropic}};

// Text of the mock answers may hold these markers, replaced by raw bytes after rendering (the renderer
// writes JSON, which cannot hold bytes that are not UTF-8).
std::string with_raw_bytes(std::string body) {
  const std::pair<std::string_view, std::string_view> marks[] = {{"@FF@", "\xFF"}, {"@C3@", "\xC3"}, {"@A9@", "\xA9"}};
  for (const auto& [mark, bytes] : marks)
    for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at)) body.replace(at, mark.size(), bytes);
  return body;
}

MockAnswer text_answer_of(std::string text) {
  MockAnswer a;
  a.text = {std::move(text)};
  return a;
}

// A blocking gate the server's writer waits at until the test has seen what it waits for.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened within the bound.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A clock whose back-off sleep requests the call's stop, then waits for the stop to wake it.
class StoppingClock final : public Clock {
 public:
  explicit StoppingClock(std::stop_source& stop) : stop_(stop) {}
  Steady::time_point now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  bool sleep_for(std::chrono::nanoseconds, const CancelFlag* cancel) const override {
    stop_.request_stop();
    woken_by_stop = cancel != nullptr && cancel->wait_for(kBound);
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

  std::unique_ptr<Transport> transport(const Protocol& p, const TransportTuning& tuning, std::uint64_t timeout_secs = 0) {
    return transport_to(server, p, tuning, timeout_secs);
  }

  static std::unique_ptr<Transport> transport_to(const MockModelServer& server, const Protocol& p,
                                                 const TransportTuning& tuning, std::uint64_t timeout_secs = 0) {
    switch (p.wire) {
      case WireProtocol::ChatCompletions: {
        auto c = chat_config(server.base_url());
        c.timeout_secs = timeout_secs;
        return std::make_unique<ChatCompletionsTransport>(c, std::nullopt, tuning);
      }
      case WireProtocol::Responses: {
        ResponsesConfig c;
        c.base_url = server.base_url();
        c.api_key = "sk-resp";
        c.model = "mock-model";
        c.timeout_secs = timeout_secs;
        c.provider_kind = ProviderKind::Custom;
        return std::make_unique<ResponsesTransport>(c, tuning);
      }
      case WireProtocol::Messages: {
        AnthropicConfig c;
        c.api_key = "sk-ant";
        c.base_url = server.base_url();
        c.model = "mock-model";
        c.timeout_secs = timeout_secs;
        c.provider_kind = ProviderKind::Custom;
        return std::make_unique<AnthropicTransport>(c, std::nullopt, tuning);
      }
    }
    return nullptr;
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
      if (piece == 1) released_by_text = seen.wait();
    };
    server.push(p.wire, reply);
    Collected got;
    auto status = transport_to(server, p, quick_tuning(clock))->call(user_request("hi"), {}, [&](AssistantEvent e) {
      if (const auto* t = std::get_if<stream::TextDelta>(&e); t != nullptr && t->text == "first") seen.open();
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
    EXPECT_EQ(kinds(got.events), p.wire == WireProtocol::Messages ? "Reasoning,Restart,TextDelta,Usage,Done"
                                                                  : "Reasoning,Restart,TextDelta,Done");
    EXPECT_EQ(got.text(), "ok");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST_F(LiveCall, CallsReuseTheConnectionWhereTheServerAllows) {
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    MockModelServer server;
    server.set_fallback(p.wire, MockReply::sse(sse_body(p.wire, text_answer_of("again"))));
    auto t = transport_to(server, p, quick_tuning(clock));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(collect(*t, user_request("hi")));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.connections_accepted(), 1u);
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

// ---- damaged and unusual streams ---------------------------------------------------------------------------

enum class Outcome { Success, Salvaged, Failure };

struct StreamCase {
  const char* name;
  // The reply of each protocol; the whole-reply path decodes the first reply's body.
  std::function<std::vector<MockReply>(const Protocol&)> replies;
  Outcome outcome;
  std::string expect;  // Success: the text; Failure: a part of the error text
  std::size_t requests = 1;
  bool live_only = false;
  std::string tool_arguments;  // when set, the one tool call's arguments
};

MockAnswer text_answer(std::vector<std::string> pieces) {
  MockAnswer a;
  a.text = std::move(pieces);
  return a;
}

std::string responses_json(const MockAnswer& a) {
  std::string text;
  for (const auto& t : a.text) text += t;
  return Json{{"object", "response"},
              {"status", "completed"},
              {"output", Json::array({Json{{"type", "message"},
                                           {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}}})}}
      .dump();
}

std::string json_body(const Protocol& p, const MockAnswer& a) {
  switch (p.wire) {
    case WireProtocol::ChatCompletions: return chat_completions_json(a);
    case WireProtocol::Responses: return responses_json(a);
    case WireProtocol::Messages: return messages_json(a);
  }
  return {};
}

// The event that carries `marker`: its data line cut short (the JSON never closes).
std::string truncated_event(std::string body, std::string_view marker) {
  const auto at = body.find(marker);
  const auto end = body.find("\n\n", at);
  return body.erase(at, end - at);
}

// The event that carries `marker` written over two data lines.
std::string two_line_event(std::string body, std::string_view marker) {
  const auto at = body.find(marker);
  const auto comma = body.rfind(",\"", at);
  return body.insert(comma + 1, "\ndata: ");
}

std::string wrong_protocol_body(const Protocol& p) {
  const MockAnswer a = text_answer({"x"});
  switch (p.wire) {
    case WireProtocol::ChatCompletions: return messages_sse(a);
    case WireProtocol::Responses: return chat_completions_sse(a);
    case WireProtocol::Messages: return responses_sse(a);
  }
  return {};
}

std::vector<StreamCase> stream_cases() {
  auto one = [](std::function<std::string(const Protocol&)> body) {
    return [body](const Protocol& p) { return std::vector<MockReply>{MockReply::sse(body(p)).every(7)}; };
  };
  std::vector<StreamCase> cases;
  cases.push_back({"a damaged byte in the text is kept as U+FFFD",
                   one([](const Protocol& p) { return with_raw_bytes(sse_body(p.wire, text_answer({"a@FF@", "b"}))); }),
                   Outcome::Success, "a\uFFFDb"});
  cases.push_back({"a character split between two events is joined",
                   one([](const Protocol& p) { return with_raw_bytes(sse_body(p.wire, text_answer({"caf@C3@", "@A9@!"}))); }),
                   Outcome::Success, "café!"});
  cases.push_back({"a damaged byte in tool arguments is kept, every fragment used",
                   one([](const Protocol& p) {
                     MockAnswer a;
                     a.tool_calls = {MockToolCall{"c1", "read", {"{\"p\":\"/tmp/", "x@FF@", "@C3@", "@A9@.txt\"}"}}};
                     return with_raw_bytes(sse_body(p.wire, a));
                   }),
                   Outcome::Success, "", 1, false, "{\"p\":\"/tmp/x\uFFFDé.txt\"}"});
  cases.push_back({"truncated JSON fails the call",
                   one([](const Protocol& p) { return truncated_event(sse_body(p.wire, text_answer({"first", "second"})), "second"); }),
                   Outcome::Failure, "not valid JSON"});
  cases.push_back({"an event over two data lines is joined",
                   one([](const Protocol& p) { return two_line_event(sse_body(p.wire, text_answer({"first", "second"})), "second"); }),
                   Outcome::Success, "firstsecond"});
  cases.push_back({"an error then the end marker keeps the provider's message",
                   one([](const Protocol& p) {
                     MockAnswer a = text_answer({"partial"});
                     a.error = "quota exceeded";
                     return sse_body(p.wire, a) + "data: [DONE]\n\n";
                   }),
                   Outcome::Failure, "quota exceeded"});
  cases.push_back({"an error then the connection closes keeps the provider's message",
                   one([](const Protocol& p) {
                     MockAnswer a = text_answer({"partial"});
                     a.error = "quota exceeded";
                     return sse_body(p.wire, a);
                   }),
                   Outcome::Failure, "quota exceeded"});
  cases.push_back({"a JSON body where a stream was asked for is read whole",
                   [](const Protocol& p) {
                     return std::vector<MockReply>{MockReply::json(200, json_body(p, text_answer({" whole ", "answer"})))};
                   },
                   Outcome::Success, " whole answer"});
  cases.push_back({"a server of the wrong protocol is named as the likely cause",
                   one([](const Protocol& p) { return wrong_protocol_body(p); }), Outcome::Failure, "is the base URL one of a"});
  cases.push_back({"a silence before any text is retried",
                   [](const Protocol& p) {
                     auto silent = MockReply::sse(sse_body(p.wire, text_answer({"late"})));
                     silent.stall_at = 0;
                     silent.stall_for = 3s;
                     return std::vector<MockReply>{silent, MockReply::sse(sse_body(p.wire, text_answer({"again"})))};
                   },
                   Outcome::Success, "again", 2, true});
  cases.push_back({"a silence after text keeps what arrived, marked salvaged",
                   [](const Protocol& p) {
                     const std::string body = sse_body(p.wire, text_answer({"kept", "lost"}));
                     auto silent = MockReply::sse(body);
                     silent.stall_at = body.find("\n\n", body.find("kept")) + 2;
                     silent.stall_for = 3s;
                     return std::vector<MockReply>{silent};
                   },
                   Outcome::Salvaged, "kept", 1, true});
  cases.push_back({"an answer still streaming past the total limit is not cut",
                   [](const Protocol& p) {
                     // Twelve pieces 120 ms apart: longer than the one-second total limit in all.
                     std::vector<std::string> pieces(12, "tok ");
                     const std::string body = sse_body(p.wire, text_answer(pieces));
                     auto slow = MockReply::sse(body).every(body.size() / 12 + 1);
                     slow.pause_between = 120ms;
                     return std::vector<MockReply>{slow};
                   },
                   Outcome::Success, "tok tok tok tok tok tok tok tok tok tok tok tok ", 1, true});
  cases.push_back({"429 then 200 honours Retry-After",
                   [](const Protocol& p) {
                     auto busy = MockReply::json(429, R"({"error":{"message":"slow down"}})");
                     busy.headers = {{"Retry-After", "3"}};
                     return std::vector<MockReply>{busy, MockReply::sse(sse_body(p.wire, text_answer({"ok"})))};
                   },
                   Outcome::Success, "ok", 2, true});
  cases.push_back({"a 4xx whose body is not UTF-8 fails at once",
                   [](const Protocol&) { return std::vector<MockReply>{MockReply::json(400, "\xFF\xFE bad")}; },
                   Outcome::Failure, "API error 400", 1, true});
  return cases;
}

void check(const StreamCase& c, const Result<std::vector<AssistantEvent>>& events) {
  if (c.outcome == Outcome::Failure) {
    ASSERT_FALSE(events) << kinds(*events);
    EXPECT_NE(events.error().to_string().find(c.expect), std::string::npos) << events.error().to_string();
    return;
  }
  ASSERT_TRUE(events) << events.error().to_string();
  std::string text;
  for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
  EXPECT_EQ(text, c.expect);
  EXPECT_EQ(only<stream::Salvaged>(*events).size(), c.outcome == Outcome::Salvaged ? 1u : 0u);
  if (!c.tool_arguments.empty()) {
    const auto tools = only<stream::ToolUse>(*events);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].arguments, c.tool_arguments);
  }
}

TEST_F(LiveCall, DamagedAndUnusualStreamsEndTheSameWayOnEveryProtocolAndPath) {
  for (const auto& c : stream_cases()) {
    for (const auto& p : kProtocols) {
      SCOPED_TRACE(std::string(c.name) + " / " + p.name);
      MockModelServer fresh;
      FakeClock fresh_clock;
      const auto replies = c.replies(p);
      for (const auto& r : replies) fresh.push(p.wire, r);
      // A one-second total limit; the loopback server is a local endpoint, whose first waits may add up to
      // the ceiling.
      TransportTuning tuning = quick_tuning(fresh_clock);
      tuning.local_timeout_ceiling = 4s;
      auto live = collect(*transport_to(fresh, p, tuning, 1), user_request("hi"));
      {
        SCOPED_TRACE("live");
        check(c, live);
      }
      EXPECT_EQ(fresh.request_count(), c.requests);
      if (std::string_view(c.name).starts_with("429")) {
        EXPECT_EQ(fresh_clock.total_slept(), 3s);
      }
      if (c.live_only) continue;
      SCOPED_TRACE("whole");
      check(c, decode_reply(p.kind, replies[0].body, replies[0].event_stream));
    }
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
  void image(std::string_view) override {}
  void tool_calls(std::span<const chat::ToolFragment>) override {}
  void message_reasoning(std::string_view) override {}
  void usage(const stream::Usage&) override {}
};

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

}  // namespace
}  // namespace velkor::llm::testing
