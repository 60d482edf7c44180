// Taking up the first page: a browser that lists its pages but never opens or attaches the page asked for
// gives an answer within the page budget, not after the connection's much longer request time-out.

#include <gtest/gtest.h>

#include "browser/client.hpp"
#include "coro_run.hpp"
#include "scripted_cdp_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace velkor::browser {
namespace {

using namespace std::chrono_literals;
using test::run;

TEST(PageOpen, ABrowserThatNeverOpensThePageAnswersWithinThePageBudget) {
  testing::TempHome home;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  test::StartedRuntime runtime;
  struct Case {
    const char* silent_on;  // the command the browser takes and never answers
    Json targets;           // what it lists
  };
  const Json blank = Json::array({Json{{"targetId", "T1"}, {"type", "page"}, {"url", "about:blank"}}});
  for (const Case& c : {Case{"Target.createTarget", Json::array()}, Case{"Target.attachToTarget", blank}}) {
    SCOPED_TRACE(c.silent_on);
    test::ScriptedCdpServer server([&c](test::Ws& ws) {
      for (;;) {
        const Json r = test::read_request(ws);
        const std::string method = r.value("method", "");
        if (method == c.silent_on) continue;
        if (method == "Target.getTargets") {
          test::reply(ws, r, {{"targetInfos", c.targets}});
        } else if (method == "Target.createTarget") {
          test::reply(ws, r, {{"targetId", "T2"}});
        } else {
          test::reply(ws, r, Json::object());
        }
      }
    });
    auto client = BrowserClient::create(ChromeSearch{home.root(), [](const auto&) { return std::string("/bin/sh"); }});
    ASSERT_TRUE(client) << client.error().to_string();
    // Commands the connection itself would give up on only after ten minutes.
    auto conn = run(runtime.rt, connect_and_pump(server.url(), HandlerConfig{.request_timeout = 10min}, 10s));
    ASSERT_TRUE(conn) << conn.error().to_string();
    client->browser = *conn;
    client->page_target_budget = 300ms;
    auto page = run(runtime.rt, client->get_or_create_page(), 30s);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), BrowserError::Kind::Execution);
    EXPECT_NE(page.error().to_string().find(c.silent_on), std::string::npos) << page.error().to_string();
    EXPECT_FALSE(client->page);
  }
}

}  // namespace
}  // namespace velkor::browser
