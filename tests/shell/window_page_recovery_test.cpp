// What follows the end of a page's web process: the reload budget's sliding span, the decision per end,
// and the failure page that comes in place of a page given up on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "src/window/page_recovery.hpp"

namespace velkor::shell::window {
namespace {

using std::chrono::seconds;
using Clock = ReloadBudget::Clock;

TEST(ReloadBudget, AtMostTheMaximumWithinAnySpan) {
  struct Case {
    const char* name;
    std::vector<int> at;        // seconds from the start, one take each
    std::vector<bool> granted;  // the answer of each take
    std::size_t taken_last;     // reloads counted at the last take
  };
  // Three within 60 s.
  const Case cases[] = {
      {"three close together all pass", {0, 1, 2}, {true, true, true}, 3},
      {"the fourth within the span is refused", {0, 1, 2, 3}, {true, true, true, false}, 3},
      {"refusals take nothing: the first reload's end frees a place", {0, 1, 2, 30, 59, 60}, {true, true, true, false, false, true}, 3},
      {"a reload exactly a span ago no longer counts", {0, 60, 120, 180, 240}, {true, true, true, true, true}, 1},
      {"a slow trickle always passes", {0, 61, 122, 183, 244, 305}, {true, true, true, true, true, true}, 1},
      {"the span slides: the last three decide", {0, 20, 40, 59, 61, 79, 81}, {true, true, true, false, true, false, true}, 3},
      {"a burst after a quiet span passes again", {0, 1, 2, 3, 200, 201, 202, 203}, {true, true, true, false, true, true, true, false}, 3},
      {"several at one instant count one by one", {5, 5, 5, 5}, {true, true, true, false}, 3},
  };
  const Clock::time_point start{};
  for (const auto& c : cases) {
    ReloadBudget budget(3, seconds(60));
    std::vector<bool> granted;
    for (const int at : c.at) granted.push_back(budget.take(start + seconds(at)));
    EXPECT_EQ(granted, c.granted) << c.name;
    EXPECT_EQ(budget.taken(), c.taken_last) << c.name;
  }
}

TEST(ReloadBudget, ANoneBudgetRefusesEveryReload) {
  ReloadBudget budget(0, seconds(60));
  EXPECT_FALSE(budget.take(Clock::time_point{}));
  EXPECT_FALSE(budget.take(Clock::time_point{} + seconds(3600)));
}

TEST(PageRecovery, EachEndIsFollowedByItsOwnStep) {
  struct Case {
    const char* name;
    WebProcessEnd end;
    bool quitting;
    bool has_page;
    AfterProcessEnd want;
  };
  const Case cases[] = {
      {"a crash reloads the page", WebProcessEnd::Crashed, false, true, AfterProcessEnd::Reload},
      {"the memory limit reloads it", WebProcessEnd::ExceededMemoryLimit, false, true, AfterProcessEnd::Reload},
      {"the program's own end does not", WebProcessEnd::EndedByProgram, false, true, AfterProcessEnd::Leave},
      {"nor a crash while quitting", WebProcessEnd::Crashed, true, true, AfterProcessEnd::Leave},
      {"nor one in a window whose page was never asked for", WebProcessEnd::Crashed, false, false,
       AfterProcessEnd::Leave},
  };
  for (const auto& c : cases) {
    PageRecovery recovery(ReloadBudget(3, seconds(60)));
    EXPECT_EQ(recovery.after(c.end, c.quitting, c.has_page, Clock::time_point{}), c.want) << c.name;
    EXPECT_FALSE(recovery.given_up()) << c.name;
    // What was left alone took nothing from the budget.
    EXPECT_EQ(recovery.budget().taken(), c.want == AfterProcessEnd::Reload ? 1U : 0U) << c.name;
  }
}

// A page that ends its process at every load: three reloads, then the window gives up once and leaves
// every later end alone, however long after.
TEST(PageRecovery, APageThatEndsItsProcessAtEveryLoadIsGivenUpOnOnce) {
  PageRecovery recovery(ReloadBudget(3, seconds(60)));
  const Clock::time_point start{};
  std::vector<AfterProcessEnd> steps;
  for (int at : {0, 2, 4, 6, 8, 600}) steps.push_back(recovery.after(WebProcessEnd::Crashed, false, true, start + seconds(at)));
  EXPECT_EQ(steps, (std::vector<AfterProcessEnd>{AfterProcessEnd::Reload, AfterProcessEnd::Reload,
                                                 AfterProcessEnd::Reload, AfterProcessEnd::GiveUp,
                                                 AfterProcessEnd::Leave, AfterProcessEnd::Leave}));
  EXPECT_TRUE(recovery.given_up());
}

TEST(PageRecovery, TheProgramsOwnEndsTakeNothingFromTheBudget) {
  PageRecovery recovery(ReloadBudget(1, seconds(60)));
  const Clock::time_point start{};
  EXPECT_EQ(recovery.after(WebProcessEnd::EndedByProgram, false, true, start), AfterProcessEnd::Leave);
  EXPECT_EQ(recovery.after(WebProcessEnd::Crashed, true, true, start), AfterProcessEnd::Leave);
  EXPECT_EQ(recovery.after(WebProcessEnd::Crashed, false, true, start), AfterProcessEnd::Reload);
  EXPECT_EQ(recovery.after(WebProcessEnd::Crashed, false, true, start + seconds(1)), AfterProcessEnd::GiveUp);
}

TEST(PageLostHtml, ShowsTheTextsAsTextAndRunsNothing) {
  const std::string html =
      page_lost_html("界面无法恢复 <b>", "请重新启动 & \"再试\" <script>alert('x')</script>", "退出</a><a href=x>");
  EXPECT_NE(html.find("<h1 id=\"page-lost-title\">界面无法恢复 &lt;b&gt;</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find("请重新启动 &amp; &quot;再试&quot; &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  // One link, the button, and it leads where the window takes it as a quit.
  EXPECT_NE(html.find("<a id=\"page-lost-quit\" href=\"velkor-page-lost:quit\">退出&lt;/a&gt;&lt;a href=x&gt;</a>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<a "), html.rfind("<a ")) << html;
  // Its policy lets nothing run or load; only its own inline style applies.
  EXPECT_NE(html.find("default-src 'none'; style-src 'unsafe-inline'"), std::string::npos) << html;
}

}  // namespace
}  // namespace velkor::shell::window
