// A call that comes while a browser with windows quits with its last one (the user closed it): such a
// browser refuses to open a tab and may still list the tab it is closing before its connection ends. A
// DevTools peer on loopback plays that browser, so the moment the real one meets only now and then comes
// every run.

#include <gtest/gtest.h>

#include "../browser/scripted_cdp_server.hpp"
#include "browser/client.hpp"
#include "browser/shared.hpp"
#include "browser_tools/page_ops.hpp"
#include "support/temp_env.hpp"
#include "utils/asio_runtime.hpp"

namespace velkor::browser_tools {
namespace {

using namespace std::chrono_literals;
using browser::test::Ws;

// The browser's part: lists the tab the user closed, refuses the new one as Chromium does while it quits,
// lists the closed tab once more and then, when it `quits`, ends the connection; otherwise it stays and
// answers every later command.
void closing_last_window(Ws& ws, bool quits) {
  const Json listing{{"targetInfos",
                      Json::array({{{"targetId", "CLOSING"}, {"type", "page"}, {"title", "first"},
                                    {"url", "http://127.0.0.1:9/first"}, {"attached", false}, {"browserContextId", "C"}}})}};
  bool refused = false;
  for (;;) {
    const Json request = browser::test::read_request(ws);
    const std::string method = request.value("method", "");
    if (method == "Target.createTarget") {
      browser::test::send_text(ws, dump_compact(Json{{"id", request["id"]},
                                                     {"error", {{"code", -32000}, {"message", "Failed to open a new tab"}}}}));
      refused = true;
    } else if (method == "Target.getTargets") {
      browser::test::reply(ws, request, listing);
      if (refused && quits) {
        ws.close();
        return;
      }
    } else {
      browser::test::reply(ws, request, Json::object());
    }
  }
}

TEST(QuittingBrowser, ACallThatMeetsTheBrowserQuittingIsUntouchedAndOneThatMeetsAnOpenOneFails) {
  struct Case {
    const char* name;
    bool quits;
    std::chrono::milliseconds quit_bound;  // the stay waits all of it
    bool dead;
  };
  const std::vector<Case> cases{
      {"the browser quits as it refuses the tab", true, browser::kQuitBound, true},
      {"the browser stays open", false, 300ms, false},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser::test::ScriptedCdpServer peer([&](Ws& ws) { closing_last_window(ws, c.quits); });
    auto client = browser::BrowserClient::create(
        browser::ChromeSearch{home.root(), [](const auto&) { return std::string("/bin/sh"); }});
    ASSERT_TRUE(client) << client.error().to_string();
    auto& runtime = browser::shared::runtime();
    auto connected = runtime.block_on(browser::connect_and_pump(peer.url(), {}, 10s), 20s);
    ASSERT_TRUE(connected && *connected) << (connected ? connected->error().to_string() : connected.error().to_string());
    client->browser = **connected;
    client->launched_headless = false;  // a browser with windows, started by the tools
    client->quit_bound = c.quit_bound;

    auto answered = runtime.block_on(
        run_operation(*client, "browser_navigate", Json{{"url", "http://127.0.0.1:9/home"}}, OperationOptions{}), 60s);
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->dead_connection, c.dead);
    // Dead before it reached a page: the entry runs it again in a new browser.
    EXPECT_EQ(answered->untouched, c.dead);
    if (!c.dead) {
      ASSERT_TRUE(answered->outcome);
      EXPECT_FALSE(answered->outcome->success);
      EXPECT_NE(answered->outcome->error.value_or("").find("Failed to open a new tab"), std::string::npos)
          << answered->outcome->error.value_or("");
    }
    client->browser.reset();
  }
}

}  // namespace
}  // namespace velkor::browser_tools
