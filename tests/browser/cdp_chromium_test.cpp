// The DevTools client against Debian's headless Chromium on loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "coro_run.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"

namespace velkor::browser {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run;

// Gives each test its own home, log, browser and started runtime. Members are destroyed in reverse
// order, so the runtime goes first, while the browser and the log its tasks may still use exist.
// Keep the runtime after them, and rt after the runtime it refers to.
struct ChromiumTest : ::testing::Test {
  testing::TempHome home;  // the clients made here keep their profile in it
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  testing::HeadlessChromium chromium;
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;

  // The helpers throw instead of asserting because ASSERT macros need a function that returns
  // void; GoogleTest reports the exception, with the error's text, as a failure of the test.
  std::shared_ptr<CdpConnection> connect(HandlerConfig config = {}) {
    auto c = run(rt, connect_and_pump(chromium.ws_url(), config, 30s));
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
  }
  CdpPage open(const std::shared_ptr<CdpConnection>& c) {
    auto page = run(rt, cdp::open_page(c, "about:blank"));
    if (!page) throw std::runtime_error(page.error().to_string());
    return *page;
  }
  // Two failures are told apart here: the command itself failing, and the page's script throwing,
  // which arrives inside a successful result.
  Json eval(CdpPage& page, std::string expr) {
    auto r = run(rt, cdp::evaluate(page, std::move(expr)));
    if (!r) throw std::runtime_error(r.error().to_string());
    if (r->exception) throw std::runtime_error(*r->exception);
    return r->value;
  }
};

TEST_F(ChromiumTest, VersionPageSessionAndEvaluate) {
  auto c = connect();
  auto version = run(rt, cdp::get_version(*c));
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_NE(version->product.find("Chrome/"), std::string::npos) << version->product;
  EXPECT_NE(version->user_agent.find("HeadlessChrome"), std::string::npos) << version->user_agent;

  auto page = open(c);
  EXPECT_FALSE(page.session_id().empty());
  auto targets = run(rt, cdp::get_targets(*c));
  ASSERT_TRUE(targets.has_value());
  EXPECT_TRUE(std::ranges::any_of(*targets, [&](const cdp::TargetInfo& t) {
    return t.target_id == page.target_id() && t.type == "page" && t.attached;
  }));
  EXPECT_EQ(eval(page, "1+1"), 2);
  // The promise is awaited, so the value is the object it resolves to, returned as JSON.
  EXPECT_EQ(eval(page, "Promise.resolve({a: [1, 'two']})"), (Json{{"a", {1, "two"}}}));
  // A script that throws is still an answered command: the result has a value and the error's text
  // is in its exception.
  auto thrown = run(rt, cdp::evaluate(page, "throw new Error('nope')"));
  ASSERT_TRUE(thrown.has_value());
  EXPECT_NE(thrown->exception.value_or("").find("nope"), std::string::npos);
  auto unknown = run(rt, page.send("No.suchMethod"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), CdpError::Kind::Protocol);
  // This is JSON-RPC's code for a method that does not exist.
  EXPECT_EQ(unknown.error().code(), -32601);
}

TEST_F(ChromiumTest, EventsOfTwoPagesNeverCross) {
  auto c = connect();
  auto a = open(c);
  auto b = open(c);
  // Both subscriptions come before Runtime.enable, which is what makes Chromium send console
  // events, so no event can arrive before someone listens for it.
  auto console_a = a.subscribe("Runtime.consoleAPICalled");
  auto console_b = b.subscribe("Runtime.consoleAPICalled");
  ASSERT_TRUE(run(rt, a.send("Runtime.enable")).has_value());
  ASSERT_TRUE(run(rt, b.send("Runtime.enable")).has_value());
  eval(a, "console.log('a1')");
  eval(b, "console.log('b1')");
  eval(a, "console.log('a-end')");
  eval(b, "console.log('b-end')");
  // Events come in the order sent: a page's end mark follows anything that could have been misrouted to it.
  auto texts_until = [&](CdpSubscription& s, const std::string& end) {
    std::vector<std::string> seen;
    // Reads until the end mark arrives. If no event comes within 30 seconds the loop stops too,
    // and the comparison below then fails showing what was received.
    while (seen.empty() || seen.back() != end) {
      auto e = run(rt, s.next(30s));
      if (!e) break;
      seen.push_back(e->params["args"][0]["value"].get<std::string>());
    }
    return seen;
  };
  EXPECT_EQ(texts_until(*console_a, "a-end"), (std::vector<std::string>{"a1", "a-end"}));
  EXPECT_EQ(texts_until(*console_b, "b-end"), (std::vector<std::string>{"b1", "b-end"}));
}

TEST_F(ChromiumTest, SixtyFourCommandsInFlightGetTheirOwnReplies) {
  auto c = connect();
  auto page = std::make_shared<CdpPage>(open(c));
  std::vector<std::future<CdpResult<cdp::EvaluateResult>>> replies;
  for (int i = 0; i < 64; ++i) {
    // The delays make replies come back in another order than the commands went out: command 0
    // waits 0 ms, command 1 waits 62 % 7 = 6 ms and command 6 waits 57 % 7 = 1 ms. Each returns
    // three times its own number, so command 5 must get 15 and a swapped reply shows at once.
    auto task = cdp::evaluate(*page, fmt::format("new Promise(r => setTimeout(() => r({0} * 3), {1}))", i, (63 - i) % 7));
    // All 64 are spawned before the first future is waited for, which is what puts them in flight
    // together.
    replies.push_back(asio::co_spawn(rt.context(), std::move(task), asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(replies[i].wait_for(60s), std::future_status::ready);
    auto r = replies[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->value, i * 3);
  }
}

TEST_F(ChromiumTest, CommandToAPausedPageTimesOut) {
  // The connection's limit is short; the commands around the stuck one carry their own, so a slow machine
  // does not time them out too.
  auto c = connect(HandlerConfig{1500ms});
  auto opened = run(rt, cdp::open_page(c, "about:blank"));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto& page = *opened;
  ASSERT_TRUE(run(rt, page.send("Debugger.enable", Json::object(), 30s)).has_value());
  auto paused = page.subscribe("Debugger.paused");
  // The pause takes effect at the next JavaScript statement, so this command is still answered and
  // the evaluation after it is the one that gets stuck.
  ASSERT_TRUE(run(rt, page.send("Debugger.pause", Json::object(), 30s)).has_value());
  // No limit is passed, so the connection's 1.5 seconds apply.
  auto stuck = run(rt, cdp::evaluate(page, "1+1"));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().kind(), CdpError::Kind::Timeout);
  // The paused event proves that the evaluation timed out because of the debugger and not because
  // the machine was slow.
  ASSERT_TRUE(run(rt, paused->next(30s)).has_value());
  // The connection goes on: the page resumes and answers again.
  ASSERT_TRUE(run(rt, page.send("Debugger.resume", Json::object(), 30s)).has_value());
  auto again = run(rt, cdp::evaluate(page, "2+2", 30s));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->value, 4);
}

TEST_F(ChromiumTest, KilledBrowserEndsThePumpAndFailsCommandsAtOnce) {
  auto c = connect();
  auto page = std::make_shared<CdpPage>(open(c));
  // This promise never settles, so only the end of the connection or the request's time-out can
  // finish the command.
  auto never = cdp::evaluate(*page, "new Promise(() => {})");
  auto waiting = asio::co_spawn(rt.context(), std::move(never), asio::use_future);

  auto client = BrowserClient::create();
  ASSERT_TRUE(client.has_value());
  // The connection is put into the client directly, so its liveness check can be tried without the
  // client launching a browser.
  client->browser = c;
  EXPECT_TRUE(run(rt, client->is_connection_alive()));

  // The process is killed outright and gets no chance to close the connection in an orderly way.
  chromium.kill9();
  // Far below the 30 s request time-out: the end of the connection fails the waiting command.
  ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(cdp_err(failed.error()).kind(), BrowserError::Kind::Connection);
  auto later = run(rt, cdp::evaluate(*page, "1"), 3s);
  ASSERT_FALSE(later.has_value());
  // A command given after the end is refused when it is sent, a different kind from one that was
  // already waiting; cdp_err maps ChannelSend to Connection as well.
  EXPECT_EQ(later.error().kind(), CdpError::Kind::ChannelSend);
  EXPECT_FALSE(run(rt, client->is_connection_alive(), 3s));
  // The pump logs its end from its own task, so the test waits for the line before it counts.
  // Exactly one line is expected from the pump, and one from the liveness check, whose first call
  // succeeded.
  ASSERT_TRUE(test::wait_logged(log, "[browser] CDP handler stream"));
  EXPECT_EQ(log.matching("[browser] CDP handler stream").size(), 1u);
  EXPECT_EQ(log.matching("[Browser] liveness probe failed").size(), 1u);
}

TEST_F(ChromiumTest, CloseAsksTheBrowserToQuitAndClearsTheClient) {
  auto c = connect();
  auto client = BrowserClient::create();
  ASSERT_TRUE(client.has_value());
  client->browser = c;
  client->page = std::make_shared<BrowserPage>(open(c));
  // Every field checked below first gets a value that differs from its cleared state; otherwise
  // the checks would pass even if close() reset nothing.
  client->refs.push_back({"e1"});
  client->helpers_injected = client->download_setup_done = client->download_dir_confirmed = true;
  client->download_warning = "refused";
  client->launched_headless = true;
  // Drops the test's own share of the connection, so that it does not keep alive what close() lets
  // go.
  c.reset();
  run(rt, client->close());
  EXPECT_FALSE(client->browser || client->page || client->child);
  EXPECT_TRUE(client->refs.empty());
  EXPECT_FALSE(client->helpers_injected || client->download_setup_done || client->download_dir_confirmed);
  EXPECT_EQ(client->download_warning, std::nullopt);
  EXPECT_EQ(client->launched_headless, std::nullopt);
  // The browser quit: it closed the connection itself.
  EXPECT_TRUE(test::wait_logged(log, "[browser] CDP handler stream closed cleanly"));
  // Closing what is already closed does nothing.
  run(rt, client->close());
}

// The fixture's browser listens on the first port. On the second the connection is refused, which
// must come back as a plain false.
TEST_F(ChromiumTest, LoopbackProbeAnswersOnlyForAListeningPort) {
  EXPECT_TRUE(run(rt, BrowserClient::loopback_port_alive(200, chromium.port())));
  const testing::RefusingPort refusing;
  EXPECT_FALSE(run(rt, BrowserClient::loopback_port_alive(200, refusing.port())));
}

}  // namespace
}  // namespace velkor::browser
