// What the browser tools' answers carry, against Debian's headless Chromium and the project's fixture site:
// only the page's own connections (never the browser's own, which the proxy refuses all the same), an
// address of any length cut as the page map's first line cuts it, a page's halves of surrogate pairs as
// U+FFFD, and nothing of the browser in the user's own ~/.config.

#include <gtest/gtest.h>

#include "site_tools.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser_tools {
namespace {

using namespace std::chrono_literals;

// The managed browser behind the program's proxy fills a form, runs a script and maps the page: no answer
// speaks of a connection the page did not make, while a request the page makes to a name that does not
// resolve is told at once. Its profile, crash reports included, stays in the program's data folder.
TEST_F(ManagedPageTools, AnswersCarryOnlyThePagesOwnConnections) {
  testing::LogCapture log{nullptr, "velkor=info,velkor_browser=info"};
  std::string answers = go("/forms.html");
  answers += ok("browser_type", {{"selector", "#recipient"}, {"text", "Ada"}});
  answers += ok("browser_type", {{"selector", "#secret"}, {"text", "hunter2"}});
  answers += ok("browser_evaluate", {{"script", "document.getElementById('recipient').value"}});
  answers += ok("browser_click", {{"selector", "#agree"}});
  answers += ok("browser_snapshot");
  answers += go("/login.html");
  answers += ok("browser_snapshot");
  EXPECT_FALSE(has(answers, "refused")) << answers;
  EXPECT_FALSE(has(answers, "googleapis")) << answers;

  const std::string fetched =
      ok("browser_evaluate", {{"script", "return await fetch('http://nowhere.invalid/x').then(() => 'reached', () => 'failed')"}});
  EXPECT_TRUE(fetched.starts_with("failed")) << fetched;
  EXPECT_TRUE(has(fetched, "[browser] Connection to nowhere.invalid:80 refused: DNS resolution failed")) << fetched;

  close_browser();
  EXPECT_FALSE(fs::exists(home_.config_home() / "chromium")) << "the browser wrote into the user's configuration";
}

// A 2 MB address answers in a line as long as the map's first line allows, with the title at its end;
// back, forward and the tab list cut it the same way.
TEST_F(PageTools, AnAddressOfAnyLengthIsCutAsTheMapCutsIt) {
  const std::string query(2 * 1024 * 1024 - 100, 'q');
  const std::string navigated = go("/login.html#" + query);
  const std::string first = navigated.substr(0, navigated.find('\n'));
  EXPECT_LT(first.size(), 420U) << first.substr(0, 500);
  EXPECT_TRUE(first.ends_with("…. Title: Sign in")) << first.substr(first.size() - std::min<std::size_t>(first.size(), 80));
  go("/orders.html");
  const std::string back = ok("browser_back");
  EXPECT_LT(back.size(), 420U) << back.substr(0, 500);
  EXPECT_TRUE(back.ends_with("…. Title: Sign in")) << back.substr(back.size() - std::min<std::size_t>(back.size(), 80));
  EXPECT_LT(ok("browser_list_tabs").size(), 2000U);
}

// A frame the guard refused is mapped as refused, with the guard's reason and, where the user may allow it,
// the way to open it; the frames that loaded are mapped as ever and nothing is left undisclosed.
TEST_F(PageTools, AFrameTheGuardRefusedIsMappedAsRefusedWithTheWayToOpenIt) {
  go("/frames_refused.html");
  // Each frame loads (or fails) on its own after the page's load: the map is read once every frame has
  // ended one way or the other.
  std::string map;
  ASSERT_TRUE(testing::wait_until([&] {
    map = ok("browser_snapshot");
    return has(map, "\"Frame button\"") && has(map, "(refused, not opened: http://10.0.0.1/") &&
           has(map, "(refused, not opened: http://169.254.169.254/");
  }, 30s)) << map;
  const struct {
    const char* frame;
    const char* says;
  } cases[] = {
      {"router", "(refused, not opened: http://10.0.0.1/admin — SSRF blocked: 10.0.0.1 is a private (local network) "
                 "address; the browser opens such a page only after the user allows it: call browser_navigate (or "
                 "browser_new_tab) with this page's URL and allow_private: true"},
      {"metadata", "(refused, not opened: http://169.254.169.254/latest/meta-data/ — SSRF blocked: 169.254.169.254 is a "
                   "link-local, cloud metadata or reserved address; the browser never opens it)"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(has(map, fmt::format("── 嵌套 frame：{} ──\n{}", c.frame, c.says))) << c.frame << " in:\n" << map;
  }
  EXPECT_TRUE(has(map, "── 嵌套 frame：inner ──")) << map;
  EXPECT_FALSE(has(map, "未包含在上方快照中")) << map;
}

// A page whose text, title and an attribute hold half of a surrogate pair (which the browser sends as an
// escape of its own): every tool answers at once with U+FFFD in its place, as the browser's own decoder
// reads such a half, and the next call goes on as ever.
TEST_F(PageTools, HalvesOfSurrogatePairsAnswerAsTheReplacementCharacter) {
  site_.reply("GET", "/halves.html", 200,
              R"(<!doctype html><html><head><title>Plain</title></head><body>
<p id="high"></p><p id="low"></p><button id="go">Go</button>
<script>
  document.title = 'Title \ud83d half';
  document.getElementById('high').textContent = 'High \ud83d half';
  document.getElementById('low').textContent = 'Low \ude00 half';
  document.getElementById('go').setAttribute('aria-label', 'Press \udbff here');
</script></body></html>)",
              {{"Content-Type", "text/html; charset=utf-8"}});
  const std::string navigated = go("/halves.html");
  EXPECT_TRUE(navigated.ends_with("Title: Title \uFFFD half")) << navigated;
  const std::string map = ok("browser_snapshot");
  EXPECT_TRUE(has(map, "Title \uFFFD half")) << map;
  EXPECT_TRUE(has(map, "[button] \"Press \uFFFD here\"")) << map;
  const std::string text = ok("browser_extract");
  EXPECT_TRUE(has(text, "High \uFFFD half") && has(text, "Low \uFFFD half")) << text;
  EXPECT_EQ(eval("document.title"), "Title \uFFFD half");
  // A result of many halves, a pair among them, and a key holding one.
  EXPECT_EQ(eval("Object.keys({['k\\ud83d']: 1})[0] + '\\ud83d\\ude00' + '\\ude00\\ud83d'"), "k\uFFFD\U0001F600\uFFFD\uFFFD");
  const std::string object = eval("({['k\\udc00']: 'v\\ud83d'})");
  EXPECT_TRUE(has(object, "k\uFFFD") && has(object, "v\uFFFD")) << object;
  EXPECT_TRUE(is_valid_utf8(navigated + map + text + object));
  EXPECT_EQ(eval("1 + 1"), "2");
}

TEST(BoundedAnswers, ALongAnswerKeepsItsStartAndItsLastLines) {
  std::string map = "Page: Rows — http://127.0.0.1/rows.html";
  for (int i = 0; i < 4000; ++i) map += fmt::format("\n@{} [link] \"Open row {}\"", i + 1, i);
  map += "\n… [snapshot truncated at 12000 characters: 3000 more entries not shown]";
  const struct {
    std::string text;
    std::size_t budget;
    const char* ends;
  } cases[] = {
      {map, 12000, "3000 more entries not shown]"},
      {map + "\n[browser] A alert dialog was accepted: \"Saved!\"", 12000, "\"Saved!\""},
      {"short answer", 12000, "short answer"},
      {std::string(30000, 'x'), 12000, "left out here]"},
      {"一" + std::string(30000, 'y') + "\n末行", 12000, "\n末行"},
  };
  for (const auto& c : cases) {
    const std::string bounded = bounded_answer(c.text, c.budget);
    EXPECT_LE(char_count(bounded), c.budget) << c.text.substr(0, 40);
    EXPECT_TRUE(bounded.ends_with(c.ends)) << bounded.substr(bounded.size() - std::min<std::size_t>(bounded.size(), 120));
    EXPECT_TRUE(is_valid_utf8(bounded));
    if (c.text.size() > c.budget) {
      EXPECT_TRUE(has(bounded, " characters of this answer left out here]")) << bounded.substr(0, 200);
      EXPECT_TRUE(bounded.starts_with(c.text.substr(0, 8)));
    } else {
      EXPECT_EQ(bounded, c.text);
    }
  }
}

}  // namespace
}  // namespace velkor::browser_tools
