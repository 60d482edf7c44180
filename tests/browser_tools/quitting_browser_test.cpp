// A call that comes while a browser with windows quits with its last one (the user closed it): such a
// browser refuses to open a tab and may still list the tab it is closing before its connection ends, and
// refuses the first command a call sends to that tab when it was the one the calls before used. A
// DevTools peer on loopback plays that browser, so the moment the real one meets only now and then comes
// every run.

#include <gtest/gtest.h>

#include <functional>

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

// The same browser as the call comes to the tab it used before, the one the user is closing: it still lists
// the tab, refuses the first command sent there as Chromium does for a target going away and then, when it
// `quits`, ends the connection; otherwise it stays and answers every later command alike.
void closing_kept_tab(Ws& ws, bool quits) {
  const Json listing{{"targetInfos",
                      Json::array({{{"targetId", "CLOSING"}, {"type", "page"}, {"title", "first"},
                                    {"url", "http://127.0.0.1:9/first"}, {"attached", true}, {"browserContextId", "C"}}})}};
  for (;;) {
    const Json request = browser::test::read_request(ws);
    const std::string method = request.value("method", "");
    if (request.contains("sessionId")) {
      browser::test::send_text(ws, dump_compact(Json{{"id", request["id"]},
                                                     {"error", {{"code", -32001}, {"message", "Session with given id not found."}}}}));
      if (quits) {
        ws.close();
        return;
      }
    } else if (method == "Target.getTargets") {
      browser::test::reply(ws, request, listing);
    } else {
      browser::test::reply(ws, request, Json::object());
    }
  }
}

// A call to a browser with windows played by `peer` (with `kept_tab`, the client holds the tab "CLOSING" the
// calls before worked in) is dead and untouched when the browser quits; when it stays, the call fails with
// the browser's `refusal`.
void expect_call_meeting(const std::function<void(Ws&, bool)>& peer_script, bool kept_tab, const std::string& refusal) {
  struct Case {
    const char* name;
    bool quits;
    std::chrono::milliseconds quit_bound;  // the stay waits all of it
  };
  const std::vector<Case> cases{
      {"the browser quits", true, browser::kQuitBound},
      {"the browser stays open", false, 300ms},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser::test::ScriptedCdpServer peer([&](Ws& ws) { peer_script(ws, c.quits); });
    auto client = browser::BrowserClient::create(
        browser::ChromeSearch{home.root(), [](const auto&) { return std::string("/bin/sh"); }});
    ASSERT_TRUE(client) << client.error().to_string();
    auto& runtime = browser::shared::runtime();
    auto connected = runtime.block_on(browser::connect_and_pump(peer.url(), {}, 10s), 20s);
    ASSERT_TRUE(connected && *connected) << (connected ? connected->error().to_string() : connected.error().to_string());
    client->browser = **connected;
    client->launched_headless = false;  // a browser with windows, started by the tools
    client->quit_bound = c.quit_bound;
    if (kept_tab) {
      client->page = std::make_shared<browser::BrowserPage>(browser::CdpPage(client->browser, "CLOSING", "S1"));
      client->pages.push_back(client->page);
    }

    auto answered = runtime.block_on(
        run_operation(*client, "browser_navigate", Json{{"url", "http://127.0.0.1:9/home"}}, OperationOptions{}), 60s);
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->dead_connection, c.quits);
    // Dead before it reached a page: the entry runs it again in a new browser.
    EXPECT_EQ(answered->untouched, c.quits);
    if (!c.quits) {
      ASSERT_TRUE(answered->outcome);
      EXPECT_FALSE(answered->outcome->success);
      EXPECT_NE(answered->outcome->error.value_or("").find(refusal), std::string::npos) << answered->outcome->error.value_or("");
    }
    client->page.reset();
    client->pages.clear();
    client->browser.reset();
  }
}

TEST(QuittingBrowser, ACallThatMeetsTheBrowserQuittingIsUntouchedAndOneThatMeetsAnOpenOneFails) {
  expect_call_meeting(closing_last_window, false, "Failed to open a new tab");
}

TEST(QuittingBrowser, ACallWhoseKeptTabIsClosingWithTheBrowserIsUntouchedAndOneThatMeetsAnOpenOneFails) {
  expect_call_meeting(closing_kept_tab, true, "Session with given id not found");
}

}  // namespace
}  // namespace velkor::browser_tools
