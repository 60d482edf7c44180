/*
 * Checks, with tables of cases and no running browser, how browser failures are worded and
 * classified. The first test fixes the text of each error listed, the second follows DevTools
 * errors through cdp_err into a browser error, and the third feeds launch messages to the function
 * that explains a failed render. The tests share no state, so a new case is one more row in a
 * table.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "browser/browser_error.hpp"
#include "browser/client.hpp"
#include "browser/shared.hpp"

namespace velkor::browser {
namespace {

TEST(BrowserErrorTest, DisplayTexts) {
  // The expected texts take the system's own wording from this code instead of spelling it out, so
  // they hold whatever the C library calls ENOENT.
  const auto enoent = std::error_code(ENOENT, std::generic_category());
  struct Case {
    BrowserError error;
    std::string text;
  };
  // A nested ChromeError is printed after the outer prefix. That is why the last row says "Chrome
  // not found" twice: once from the outer error and once from the inner text.
  const Case cases[] = {
      {BrowserError::not_started(), "Browser not started. Call launch() first."},
      {BrowserError::no_page(), "No page open. Call navigate() first."},
      {BrowserError::config("bad switch"), "Browser config error: bad switch"},
      {BrowserError::launch("no stderr pipe"), "Browser launch error: no stderr pipe"},
      {BrowserError::navigation("net::ERR_NAME_NOT_RESOLVED"), "Navigation error: net::ERR_NAME_NOT_RESOLVED"},
      {BrowserError::element_not_found("A", "B"), "Element not found: A (B)"},
      {BrowserError::execution("boom"), "Execution error: boom"},
      {BrowserError::connection("gone"), "Connection error: gone"},
      {BrowserError::io(enoent), "IO error: " + enoent.message()},
      {BrowserError::chrome_not_found(ChromeError::io(enoent)), "Chrome not found: IO error: " + enoent.message()},
      {BrowserError::chrome_not_found(ChromeError::not_found()),
       "Chrome not found: Chrome not found. Please install Google Chrome, Chromium, or Microsoft Edge.\n"
       "Download: https://www.google.com/chrome/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Failures of the transport become Connection. An error the browser answered with, an answer that
// cannot be decoded and a time-out become Execution, since none of these shows that the connection
// is gone.
TEST(BrowserErrorTest, DevToolsErrorsSplitIntoConnectionAndExecution) {
  struct Case {
    CdpError error;
    BrowserError::Kind kind;
  };
  const Case cases[] = {
      {CdpError::websocket("reset"), BrowserError::Kind::Connection},
      {CdpError::io("refused"), BrowserError::Kind::Connection},
      {CdpError::no_response("closed"), BrowserError::Kind::Connection},
      {CdpError::channel_send("closed"), BrowserError::Kind::Connection},
      {CdpError::protocol({-32000, "Cannot find context", ""}), BrowserError::Kind::Execution},
      {CdpError::decode("no result"), BrowserError::Kind::Execution},
      {CdpError::timeout("Runtime.evaluate"), BrowserError::Kind::Execution},
  };
  for (const auto& c : cases) {
    const auto mapped = cdp_err(c.error);
    EXPECT_EQ(mapped.kind(), c.kind) << c.error.to_string();
    // The mapping changes the kind only; the whole DevTools text is carried over.
    EXPECT_EQ(mapped.text(), c.error.to_string());
  }
  // The extra data of a protocol error follows its message after another colon.
  EXPECT_EQ(CdpError::protocol({-32000, "Cannot find context", "id 7"}).to_string(),
            "browser error -32000: Cannot find context: id 7");
}

// A page render that could not have the browser says why in words a user can act on; the first rule that
// matches wins, and the words are matched as written.
TEST(BrowserErrorTest, ARenderWithoutTheBrowserNamesTheReasonByTheFirstRuleThatMatches) {
  const std::string none =
      "CDP browser rendering unavailable: no Chrome/Chromium/Edge installed. Install a Chromium-based browser or use "
      "direct HTTP fetch.";
  const std::string mismatch =
      "CDP browser rendering unavailable: browser engine version mismatch (the installed Chrome/Edge version is "
      "incompatible with the CDP protocol layer). Use direct HTTP fetch as fallback.";
  const auto not_started = [](std::string t) {
    return "CDP browser rendering unavailable: browser process failed to start (" + t + ").";
  };
  struct Case {
    std::string launch;
    std::string render;
  };
  // Rows that match two rules fix their order. "Chrome not found after the WebSocket timed out"
  // gives the missing-browser text, and "WebSocket closed; Connection refused" gives the version
  // mismatch, though "Connection refused" alone means a failed start. Matching is case-sensitive:
  // "chrome not found" and "websocket timed Out" meet no rule and come back unchanged.
  const Case cases[] = {
      {"Failed to launch browser: Chrome not found: IO error", none},
      {"Chrome not found after the WebSocket timed out", none},
      {"Failed to deserialize the answer", mismatch},
      {"WebSocket closed; Connection refused", mismatch},
      {"WS Connection reset", mismatch},
      {"Connection refused", not_started("Connection refused")},
      {"startup timed out after 30s", not_started("startup timed out after 30s")},
      {"chrome not found", "chrome not found"},
      {"websocket timed Out", "websocket timed Out"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shared::render_unavailable(c.launch), c.render) << c.launch;
}

}  // namespace
}  // namespace velkor::browser
