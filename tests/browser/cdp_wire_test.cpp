// The DevTools client against a scripted WebSocket server on loopback, and against a browser's end of a pipe
// pair: what a real browser seldom does on demand (garbage, a reply to nobody, a reply it cannot read, binary
// frames, a silent command, a huge reply, a close or a broken socket) and what the client must survive.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/cdp_connection.hpp"
#include "browser/client.hpp"
#include "coro_run.hpp"
#include "scripted_cdp_server.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"

namespace velkor::browser {
namespace {

using test::ScriptedCdpServer;
using test::Ws;
using test::read_request;
using test::send_text;
using test::reply;
using test::drain;
using namespace std::chrono_literals;
using test::run;

struct WireTest : ::testing::Test {
  testing::LogCapture log;  // before the runtime: its tasks log until it stops
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;

  std::shared_ptr<CdpConnection> connect(const std::string& url, HandlerConfig config = {}) {
    auto connected = run(rt, connect_and_pump(url, config, 10s));
    if (!connected) throw std::runtime_error(connected.error().to_string());
    return *connected;
  }
  CdpResult<Json> send(CdpConnection& c, std::string method, std::optional<std::chrono::milliseconds> t = {}) {
    return run(rt, c.send(std::move(method), Json::object(), {}, t));
  }
};

TEST_F(WireTest, DropsWhatItCannotDecodeAndGoesOn) {
  ScriptedCdpServer server([](Ws& ws) {
    const Json first = read_request(ws);
    send_text(ws, "this is not JSON {");
    ws.send_binary(std::string("\x01\x02\x03", 3));
    send_text(ws, R"({"id": 999999, "result": {}})");
    reply(ws, first, {{"product", "Scripted/1.0"}, {"userAgent", "Scripted"}});
    reply(ws, read_request(ws), Json::object());
    drain(ws);
  });
  auto c = connect(server.url());
  auto version = run(rt, cdp::get_version(*c));
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_EQ(version->product, "Scripted/1.0");
  EXPECT_TRUE(send(*c, "Browser.whatever").has_value());
  EXPECT_EQ(log.matching("[cdp] dropped an undecodable message from the browser: ").size(), 1u);
  EXPECT_EQ(log.matching("[cdp] dropped a binary message of 3 bytes").size(), 1u);
  EXPECT_EQ(log.matching("[cdp] dropped a reply to unknown request id 999999").size(), 1u);
  EXPECT_EQ(log.matching("[browser] CDP handler stream").size(), 0u);
  EXPECT_FALSE(c->is_closed());
}

// A reply the client cannot read whole but whose id it can fails its own command at once, with the reason;
// one holding half a surrogate pair is read; the connection goes on either way.
TEST_F(WireTest, AReplyItCannotReadFailsItsCommandAtOnce) {
  ScriptedCdpServer server([](Ws& ws) {
    const Json broken = read_request(ws);
    send_text(ws, fmt::format(R"({{"id":{},"result":{{"value":"bad \x escape"}}}})", broken["id"].get<std::int64_t>()));
    const Json half = read_request(ws);
    send_text(ws, fmt::format(R"({{"id":{},"result":{{"value":"a\ud83d b"}}}})", half["id"].get<std::int64_t>()));
    drain(ws);
  });
  // A time-out far beyond the test's own bound: a reply dropped would show as this command waiting it out.
  auto c = connect(server.url(), HandlerConfig{std::chrono::minutes(10)});
  auto broken = send(*c, "Runtime.evaluate");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), CdpError::Kind::Decode);
  EXPECT_EQ(broken.error().to_string(), "cannot read the reply: reply 1: JSON error: Problem while parsing a string")
      << broken.error().to_string();
  auto half = send(*c, "Runtime.evaluate");
  ASSERT_TRUE(half.has_value()) << half.error().to_string();
  EXPECT_EQ((*half)["value"], "a\uFFFD b");
  EXPECT_EQ(log.matching("[cdp] could not read the browser's reply: reply 1: ").size(), 1u);
  EXPECT_FALSE(c->is_closed());
}

TEST_F(WireTest, SilentCommandTimesOutAndTheConnectionGoesOn) {
  ScriptedCdpServer server([](Ws& ws) {
    const Json silent = read_request(ws);
    const Json next = read_request(ws);
    reply(ws, next, {{"n", 2}});
    reply(ws, silent, {{"n", 1}});  // too late: nobody waits for it any more
    drain(ws);
  });
  auto c = connect(server.url(), HandlerConfig{300ms});
  auto timed_out = send(*c, "Debugger.silent");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), CdpError::Kind::Timeout);
  EXPECT_EQ(cdp_err(timed_out.error()).kind(), BrowserError::Kind::Execution);
  auto answered = send(*c, "Runtime.next");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ((*answered)["n"], 2);
  EXPECT_TRUE(test::wait_logged(log, "dropped a reply to unknown request id"));
  EXPECT_FALSE(c->is_closed());
}

TEST_F(WireTest, RepliesOfTensOfMegabytesArriveWhole) {
  std::string big;
  big.reserve(40u << 20);
  while (big.size() < (40u << 20)) big += "0123456789abcdefghijklmnopqrstuvwxyz";
  ScriptedCdpServer server([&big](Ws& ws) {
    reply(ws, read_request(ws), {{"data", big}});
    drain(ws);
  });
  // Reading and checking 40 MB takes a while in a sanitizer build on a busy machine.
  auto c = connect(server.url(), HandlerConfig{std::chrono::minutes(3)});
  auto r = run(rt, c->send("Page.captureScreenshot"), std::chrono::minutes(4));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE((*r)["data"].get_ref<const std::string&>() == big);
}

TEST_F(WireTest, EventsReachOnlyTheirMethodAndSession) {
  ScriptedCdpServer server([](Ws& ws) {
    const Json go = read_request(ws);
    send_text(ws, R"({"method":"Page.loadEventFired","sessionId":"A","params":{"n":1}})");
    send_text(ws, R"({"method":"Page.loadEventFired","sessionId":"B","params":{"n":2}})");
    send_text(ws, R"({"method":"Runtime.consoleAPICalled","sessionId":"A","params":{"n":3}})");
    send_text(ws, R"({"method":"Target.targetCreated","params":{"n":4}})");
    reply(ws, go, Json::object());
    drain(ws);
  });
  auto c = connect(server.url());
  auto load_a = c->subscribe("Page.loadEventFired", "A");
  auto load_b = c->subscribe("Page.loadEventFired", "B");
  auto all_a = c->subscribe("", "A");
  auto browser_created = c->subscribe("Target.targetCreated");
  auto never = c->subscribe("Page.loadEventFired");  // the browser session gets no page's events
  ASSERT_TRUE(send(*c, "Test.go").has_value());

  auto numbers = [&](CdpSubscription& s) {
    std::vector<int> seen;
    while (auto e = run(rt, s.next(0ms))) seen.push_back((*e).params["n"].get<int>());
    return seen;
  };
  EXPECT_EQ(numbers(*load_a), std::vector<int>{1});
  EXPECT_EQ(numbers(*load_b), std::vector<int>{2});
  EXPECT_EQ(numbers(*all_a), (std::vector<int>{1, 3}));
  EXPECT_EQ(numbers(*browser_created), std::vector<int>{4});
  EXPECT_EQ(numbers(*never), std::vector<int>{});
}

TEST_F(WireTest, CloseFailsWaitingCommandsAtOnceAndEveryLaterOne) {
  ScriptedCdpServer server([](Ws& ws) {
    (void)read_request(ws);
    ws.close();
  });
  auto c = connect(server.url());
  auto events = c->subscribe("Page.loadEventFired");
  // Far below the 30 s request time-out: the close itself must end the wait.
  auto waiting = run(rt, c->send("Runtime.evaluate"), 15s);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().kind(), CdpError::Kind::NoResponse);
  EXPECT_TRUE(c->is_closed());
  auto later = send(*c, "Browser.getVersion");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), CdpError::Kind::ChannelSend);
  EXPECT_EQ(cdp_err(later.error()).kind(), BrowserError::Kind::Connection);
  EXPECT_EQ(run(rt, events->next(30s), 15s), std::nullopt);
  ASSERT_TRUE(test::wait_logged(log, "[browser] CDP handler stream closed cleanly (browser closed)."));
  EXPECT_EQ(log.matching("[browser] CDP handler stream").size(), 1u);
}

// A reply past the message bound is not read to its end: the connection ends and the command waiting for
// it fails at once as a broken connection, rather than the program holding hundreds of megabytes.
TEST_F(WireTest, AReplyPastTheMessageBoundEndsTheConnection) {
  const std::string big(kCdpMaxMessageBytes + 1, 'x');
  ScriptedCdpServer server([&big](Ws& ws) {
    reply(ws, read_request(ws), {{"data", big}});
    drain(ws);
  });
  auto c = connect(server.url(), HandlerConfig{std::chrono::minutes(3)});
  auto r = run(rt, c->send("Page.captureScreenshot"), std::chrono::minutes(4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(cdp_err(r.error()).kind(), BrowserError::Kind::Connection) << r.error().to_string();
  EXPECT_TRUE(test::wait_logged(log, "[browser] CDP handler stream ended with an error: "));
}

TEST_F(WireTest, BrokenSocketEndsThePumpWithAnError) {
  ScriptedCdpServer server([](Ws& ws) {
    (void)read_request(ws);
    ws.drop();  // no close frame: the socket just goes
  });
  auto c = connect(server.url());
  auto waiting = run(rt, c->send("Runtime.evaluate"), 15s);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(cdp_err(waiting.error()).kind(), BrowserError::Kind::Connection);
  ASSERT_TRUE(test::wait_logged(log, "[browser] CDP handler stream ended with an error: "));
  EXPECT_EQ(log.matching("[browser] CDP handler stream").size(), 1u);
  EXPECT_EQ(log.messages("ERROR").size(), 1u);
}

// The far end of a pipe pair as a browser started with --remote-debugging-pipe holds it: what it reads are
// the program's commands, each ended by a NUL byte; what it writes, the program reads.
class PipeBrowser {
 public:
  PipeBrowser() {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reads_.reset(commands[0]);
    to_browser.reset(commands[1]);
    from_browser.reset(replies[0]);
    writes_.reset(replies[1]);
  }
  // The id of the next command; none once the program's end is gone.
  std::optional<std::int64_t> next_id() {
    for (;;) {
      if (const auto end = pending_.find('\0'); end != std::string::npos) {
        const Json command = Json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        return command.at("id").get<std::int64_t>();
      }
      char buf[4096];
      const ssize_t n = ::read(reads_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Writes `bytes` whole; false once the program's end is gone.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(writes_.get(), bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string reply(std::int64_t id, Json result) {
    return Json{{"id", id}, {"result", std::move(result)}}.dump() + std::string(1, '\0');
  }
  void hang_up() { writes_.reset(); }
  // As a browser that has ended: nothing reads the program's commands any more.
  void stop_reading() { reads_.reset(); }

  UniqueFd to_browser, from_browser;  // the program's ends

 private:
  UniqueFd reads_, writes_;
  std::string pending_;
};

// The program's connection over `far`'s pipe pair, its handler running.
boost::asio::awaitable<std::shared_ptr<CdpConnection>> connect_over(PipeBrowser& far, std::chrono::milliseconds timeout) {
  auto c = connect_cdp_pipe(co_await boost::asio::this_coro::executor, std::move(far.to_browser), std::move(far.from_browser),
                            HandlerConfig{timeout});
  if (!c) throw std::runtime_error(c.error().to_string());
  spawn_cdp_handler(co_await boost::asio::this_coro::executor, std::move(c->handler));
  co_return std::move(c->browser);
}

// Over the pipe pair of a browser the program started: a reply written in pieces, an event and a reply in
// one write, a reply of megabytes, and then a message past the bound, which ends the connection.
TEST_F(WireTest, ThePipeOfAStartedBrowserCarriesWholeMessagesUpToTheBound) {
  PipeBrowser far;
  std::string big;
  while (big.size() < (5u << 20)) big += "0123456789abcdefghijklmnopqrstuvwxyz";
  // Joined after the connection has gone, which ends the reads it waits in.
  std::jthread browser;
  auto connected = run(rt, connect_over(far, std::chrono::minutes(3)));
  browser = std::jthread([&] {
    // The program's end may be gone before the last write ends: that write fails, nothing more.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const auto first = far.next_id();
    if (!first) return;
    const std::string version = PipeBrowser::reply(*first, {{"product", "Piped/1.0"}});
    far.write(version.substr(0, 7));
    far.write(version.substr(7));
    const auto second = far.next_id();
    if (!second) return;
    far.write(R"({"method": "Target.targetCreated", "params": {"targetInfo": {"targetId": "t1"}}})" + std::string(1, '\0') +
              PipeBrowser::reply(*second, {{"n", 2}}));
    const auto third = far.next_id();
    if (!third) return;
    far.write(PipeBrowser::reply(*third, {{"data", big}}));
    if (!far.next_id()) return;
    far.write(std::string(kCdpMaxMessageBytes + 1, 'x'));
    far.hang_up();
  });
  auto created = connected->subscribe("Target.targetCreated");
  const auto version = run(rt, cdp::get_version(*connected));
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_EQ(version->product, "Piped/1.0");
  const auto two = send(*connected, "Target.setDiscoverTargets");
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(*two, (Json{{"n", 2}}));
  const auto event = run(rt, created->next(10s));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->params["targetInfo"]["targetId"], "t1");
  const auto megabytes = run(rt, connected->send("Page.captureScreenshot"), std::chrono::minutes(4));
  ASSERT_TRUE(megabytes.has_value()) << megabytes.error().to_string();
  EXPECT_TRUE((*megabytes)["data"].get_ref<const std::string&>() == big);
  const auto past = run(rt, connected->send("Page.captureScreenshot"), std::chrono::minutes(4));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(cdp_err(past.error()).kind(), BrowserError::Kind::Connection) << past.error().to_string();
  EXPECT_TRUE(test::wait_logged(log, "[browser] CDP handler stream ended with an error: "));
  EXPECT_TRUE(connected->is_closed());
}

// A browser that ends (at start, say, as one that exits at once) leaves the program writing into a pipe nobody
// reads: the command fails as the connection ends, which is no fault of the program to warn of.
TEST_F(WireTest, ACommandToABrowserThatHasGoneFailsWithoutAWarning) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  PipeBrowser far;
  far.stop_reading();
  auto connected = run(rt, connect_over(far, std::chrono::seconds(10)));
  const auto sent = send(*connected, "Browser.getVersion");
  EXPECT_FALSE(sent.has_value());
  EXPECT_TRUE(log.messages("WARN").empty()) << ::testing::PrintToString(log.messages("WARN"));
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(WireTest, ConnectFailuresSayWhy) {
  const testing::RefusingPort refusing;
  const auto port = refusing.port();
  auto refused = run(rt, connect_cdp(fmt::format("ws://127.0.0.1:{}/devtools/browser/x", port), {}, 5s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CdpError::Kind::Io);

  testing::HttpServer http;
  http.route("GET", "/devtools/browser/x", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    out.respond(404, {}, "no");
  });
  auto refused_handshake = run(rt, connect_cdp(http.url("/devtools/browser/x").replace(0, 4, "ws"), {}, 5s));
  ASSERT_FALSE(refused_handshake.has_value());
  EXPECT_EQ(refused_handshake.error().kind(), CdpError::Kind::WebSocket);

  for (const char* bad : {"http://127.0.0.1:1/x", "wss://127.0.0.1:1/x", "ws://:9/x"}) {
    auto r = run(rt, connect_cdp(bad, {}, 5s));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), CdpError::Kind::Io) << bad;
  }

  // A peer that takes the connection (the kernel's backlog does) and never answers the upgrade: the budget
  // ends the handshake, and the error says so by its kind, a connection failure.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto unanswered = run(rt, connect_cdp(fmt::format("ws://127.0.0.1:{}/devtools/browser/x", ntohs(address.sin_port)),
                                        {}, 300ms));
  ::close(silent);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().kind(), CdpError::Kind::ConnectTimeout) << unanswered.error().to_string();
  EXPECT_EQ(cdp_err(unanswered.error()).kind(), BrowserError::Kind::Connection);
}

TEST(CdpMessageTest, DecodesRepliesEventsAndRefusesTheRest) {
  auto kind = [](std::string_view text) { return decode_cdp_message(text).index(); };
  EXPECT_EQ(kind(R"({"id":1,"result":{}})"), 0u);
  EXPECT_EQ(kind(R"({"id":1,"error":{"code":-32601,"message":"'X' wasn't found"}})"), 0u);
  EXPECT_EQ(kind(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S"})"), 1u);
  EXPECT_EQ(kind(R"({"method":"Inspector.detached"})"), 1u);
  for (const char* bad : {"", "nul\0l", "[1]", "42", R"({"id":"1","result":{}})", R"({"id":1.5,"result":{}})",
                          R"({"id":1})", R"({"id":1,"error":"x"})", R"({"method":5})", R"({"method":"M","params":[]})",
                          R"({"method":"M","sessionId":7})", R"({"params":{}})", R"({"id":1,"result":{}} {"id":2})",
                          R"({"id":1,"result":{}}])", R"({"id":1,"result":{"n":123456789012345678901234567890}})",
                          "{\"id\":1,\"result\":\"\xff\"}", R"({"id":1,"result":{"a":tru}})", R"({"id":1,"result":[1,]})",
                          R"({"id":1,"result":"\x"})", R"({"id":1,"result":{}})" "\n{"}) {
    EXPECT_EQ(kind(bad), 2u) << bad;
  }
  const std::string deep = std::string(kCdpMaxDepth + 1, '[') + std::string(kCdpMaxDepth + 1, ']');
  EXPECT_EQ(kind(R"({"id":1,"result":)" + deep + "}"), 2u);
  const std::string fits = std::string(kCdpMaxDepth - 1, '[') + std::string(kCdpMaxDepth - 1, ']');
  EXPECT_EQ(kind(R"({"id":1,"result":)" + fits + "}"), 0u);

  // Every kind of value comes through as written.
  auto values = std::get<CdpReply>(decode_cdp_message(
      " {\"id\":2,\"result\":{\"s\":\"\\u00e9\\n\\ud83d\\ude00\",\"i\":-7,\"u\":18446744073709551615,\"d\":1.5e3,"
      "\"b\":true,\"z\":null,\"a\":[[],{}],\"s\":\"second\"}}\n "));
  ASSERT_TRUE(values.result.has_value());
  EXPECT_EQ(dump_compact(*values.result),
            "{\"s\":\"\u00e9\\n\U0001F600\",\"i\":-7,\"u\":18446744073709551615,\"d\":1500.0,\"b\":true,\"z\":null,"
            "\"a\":[[],{}],\"s\":\"second\"}");
  EXPECT_EQ((*values.result)["s"], "\u00e9\n\U0001F600");  // of a member given twice, the first

  auto error = std::get<CdpReply>(decode_cdp_message(R"({"id":3,"error":{"code":-32000,"message":"m","data":"d"}})"));
  EXPECT_EQ(error.id, 3);
  ASSERT_TRUE(error.error.has_value());
  EXPECT_EQ(CdpError::protocol(*error.error).to_string(), "browser error -32000: m: d");
}

// A browser writes a JavaScript string's unpaired half of a surrogate pair as an escape of its own: each
// such half reads as U+FFFD, in values and keys alike, a pair as its character; a text the parser refuses
// for another reason stays refused.
TEST(CdpMessageTest, AnUnpairedSurrogateReadsAsTheReplacementCharacter) {
  const struct {
    const char* json;      // the string's JSON text, quotes included
    const char* expected;  // what it reads as
  } cases[] = {
      {R"("a\ud83d b")", "a\uFFFD b"},                       // a lone high half
      {R"("a\ude00 b")", "a\uFFFD b"},                       // a lone low half
      {R"("end\uD83D")", "end\uFFFD"},                       // a high half at the end of the string
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ud83d\n\ude00")", "\uFFFD\n\uFFFD"},             // a pair split by another escape
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},       // a high half, then a pair
      {R"("\ud83d\ude00\ude00")", "\U0001F600\uFFFD"},       // a pair, then a low half
      {R"("\\ud83d \ud83d")", "\\ud83d \uFFFD"},             // an escaped backslash is no escape
      {R"("\ud83d\\ude00")", "\uFFFD\\ude00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = decode_cdp_message(fmt::format(R"({{"id":1,"result":{{"v":{}}}}})", c.json));
    const auto* reply = std::get_if<CdpReply>(&value);
    ASSERT_NE(reply, nullptr) << std::get<CdpUndecodable>(value).reason;
    EXPECT_EQ((*reply->result)["v"].get_ref<const std::string&>(), c.expected);
    const auto key = decode_cdp_message(fmt::format(R"({{"method":"M","params":{{{}:1}}}})", c.json));
    const auto* event = std::get_if<CdpEvent>(&key);
    ASSERT_NE(event, nullptr) << std::get<CdpUndecodable>(key).reason;
    ASSERT_EQ(event->params.size(), 1u);
    EXPECT_EQ(event->params.begin().key(), c.expected);
  }
  for (const char* refused : {R"({"id":1,"result":{"v":"\ud83d \x"}})", R"({"id":1,"result":{"v":"\ud83d"})",
                              R"({"id":1,"result":{"v":"\ud8"}})", R"({"id":1,"result":{"v":"\ud83d\u12"}})"}) {
    EXPECT_TRUE(std::holds_alternative<CdpUndecodable>(decode_cdp_message(refused))) << refused;
  }
}

// Of a message that cannot be read whole, the reply's id is kept where its members can still be told apart,
// wherever the id stands among them.
TEST(CdpMessageTest, AnUndecodableReplyKeepsItsIdWhereItCanBeRead) {
  const struct {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"id":7,"result":{"v":"\x"}})", 7},
      {R"({"result":{"v":"\x","w":[1,{"a":"\q"}]},"id":8,"sessionId":"S"})", 8},
      {R"({"id":9,"result":{"n":123456789012345678901234567890}})", 9},
      {R"({"id":10})", 10},
      {R"({"id":11,"error":"x"})", 11},
      {R"({"id":"12","result":{"v":"\x"}})", std::nullopt},
      {R"({"id":1.5,"result":{}})", std::nullopt},
      {R"({"method":"M","params":{"v":"\x"}})", std::nullopt},
      {"this is not JSON {", std::nullopt},
      {"{\"id\":13,\"result\":\"\xff\"}", std::nullopt},  // not UTF-8: nothing of it is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = decode_cdp_message(c.text);
    const auto* bad = std::get_if<CdpUndecodable>(&message);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->id, c.id) << bad->reason;
    if (c.id) {
      EXPECT_TRUE(bad->reason.starts_with(fmt::format("reply {}", *c.id))) << bad->reason;
    }
  }
}

// What a connection's reader makes of a message lying in a buffer with room after it is what a padded copy
// gives: strings taken straight from the text, strings unescaped, and every refusal alike; also across big
// and small messages, as the reader's parser grows and later shrinks.
TEST(CdpMessageTest, AReaderParsingInPlaceAgreesWithThePaddedCopy) {
  const auto outcome = [](const CdpIncoming& m) -> std::string {
    if (const auto* r = std::get_if<CdpReply>(&m)) return "reply " + (r->result ? dump_compact(*r->result) : r->error->message);
    if (const auto* e = std::get_if<CdpEvent>(&m)) return "event " + e->method + " " + dump_compact(e->params);
    return "undecodable " + std::get<CdpUndecodable>(m).reason;
  };
  const std::string big(2u << 20, 'b');
  std::vector<std::string> texts = {
      R"({"id":1,"result":{"value":"plain"}})",
      R"({"id":1,"result":{"value":"tab\there \"quoted\" \\ \/ \u00e9"}})",
      "{\"id\":1,\"result\":{\"value\":\"ends with spaces\"   \n}  }",
      R"({"id":1,"result":["", "a", {"k":""}]})",
      R"({"method":"M","params":{"s":"x"},"sessionId":"S"})",
      "{\"id\":1,\"result\":{\"value\":\"raw control \x01 character\"}}",
      "{\"id\":1,\"result\":{\"value\":\"raw line\nfeed\"}}",
      "{\"id\":1,\"result\":{\"value\":\"bad \xc3\x28 UTF-8\"}}",
      R"({"id":1,"result":{"value":"unterminated}})",
      R"("a string alone")",
      R"({"id":1,"result":{"value":")" + big + R"("}})",
  };
  for (int i = 0; i < 70; ++i) texts.push_back(R"({"id":)" + std::to_string(i) + R"(,"result":{"v":"small"}})");
  texts.push_back(R"({"id":2,"result":{"value":")" + big + R"(\n"}})");
  CdpReader reader;
  for (const auto& text : texts) {
    std::string buffer = text;
    buffer.append(kCdpReadPadding, '"');  // what follows the message is never read as part of it
    const std::string label = text.substr(0, 60);
    EXPECT_EQ(outcome(reader.decode(std::string_view(buffer.data(), text.size()), buffer.size())),
              outcome(decode_cdp_message(text)))
        << label;
    EXPECT_EQ(outcome(reader.decode(text, text.size())), outcome(decode_cdp_message(text))) << label;
  }
  EXPECT_EQ(outcome(decode_cdp_message(texts[1])), "reply {\"value\":\"tab\\there \\\"quoted\\\" \\\\ / \u00e9\"}");
  for (std::size_t bad = 5; bad <= 9; ++bad) {
    EXPECT_TRUE(outcome(decode_cdp_message(texts[bad])).starts_with("undecodable")) << texts[bad];
  }
  auto last = std::get<CdpReply>(reader.decode(texts.back(), texts.back().size()));
  EXPECT_EQ((*last.result)["value"].get_ref<const std::string&>(), big + "\n");
}

}  // namespace
}  // namespace velkor::browser
