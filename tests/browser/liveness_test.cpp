// The verdict on a held connection, against a scripted peer that stops answering or goes away.

#include <gtest/gtest.h>

#include <fstream>

#include "browser/client.hpp"
#include "coro_run.hpp"
#include "scripted_cdp_server.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"

namespace velkor::browser {
namespace {

using namespace std::chrono_literals;
using test::run;

struct LivenessTest : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;

  BrowserClient attached_to(const test::ScriptedCdpServer& server) {
    auto c = BrowserClient::create(ChromeSearch{home.root(), [](const auto&) { return std::string("/bin/sh"); }});
    if (!c) throw std::runtime_error(c.error().to_string());
    auto conn = run(rt, connect_and_pump(server.url(), {}, 10s));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    c->browser = *conn;
    return std::move(*c);
  }
  ConnectionLiveness verdict(BrowserClient& c) { return run(rt, c.classify_connection_liveness()); }
};

TEST_F(LivenessTest, SilentAttachedBrowserIsTrustedUnlessItsRecordedPortIsDead) {
  test::ScriptedCdpServer server(test::drain);  // reads everything, answers nothing
  auto client = attached_to(server);
  // This peer never answers: each probe below waits its whole budget, which need not be the program's.
  client.liveness_probe_budget = 300ms;
  EXPECT_EQ(verdict(client), ConnectionLiveness::ProcessAlive);  // no DevToolsActivePort: cannot be told
  EXPECT_EQ(log.matching("[Browser] liveness probe timed out").size(), 1u);

  const auto held = client.browser;
  auto kept = run(rt, client.launch(true));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(client.browser, held);
  EXPECT_EQ(log.matching("trusting existing connection").size(), 1u);

  const testing::RefusingPort refusing;
  std::ofstream(client.profile_dir / "DevToolsActivePort") << refusing.port() << "\n/x\n";
  EXPECT_EQ(verdict(client), ConnectionLiveness::Dead);
  std::ofstream(client.profile_dir / "DevToolsActivePort") << server.port() << "\n/x\n";
  EXPECT_EQ(verdict(client), ConnectionLiveness::ProcessAlive);
}

TEST_F(LivenessTest, AnsweringBrowserIsAliveAndAClosedConnectionIsDead) {
  test::ScriptedCdpServer server([](test::Ws& ws) {
    const Json version = test::read_request(ws);
    test::reply(ws, version, {{"userAgent", "Mozilla/5.0 Chrome/150"}});
    ws.close();
  });
  auto client = attached_to(server);
  EXPECT_EQ(verdict(client), ConnectionLiveness::Alive);
  ASSERT_TRUE(test::wait_logged(log, "[browser] CDP handler stream closed cleanly"));
  // The browser's recorded port still answers (the server listens), but a connection that has ended can
  // serve nothing.
  std::ofstream(client.profile_dir / "DevToolsActivePort") << server.port() << "\n/x\n";
  EXPECT_EQ(verdict(client), ConnectionLiveness::Dead);
  EXPECT_FALSE(run(rt, client.is_connection_alive()));
}

}  // namespace
}  // namespace velkor::browser
