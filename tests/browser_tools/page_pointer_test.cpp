// The browser tools on pages that need a person's hand and eye, against Debian's headless Chromium and the
// project's fixture site: menus that open under the resting pointer, lists of several choices, form
// values read back, fields named by the text beside them, folders named by their own label, and what a
// click sets going beyond its page (a new tab, a download, a frame that tells its page).

#include <gtest/gtest.h>

#include <regex>

#include "site_tools.hpp"
#include "support/wait_until.hpp"

namespace velkor::browser_tools {
namespace {

using namespace std::chrono_literals;

// A two-level menu whose submenus open under the pointer alone (CSS :hover), and a picker that takes the
// option the pointer last moved over: the default click rests the pointer on its target first, so each
// step opens what the next one clicks, and the page's record of the hand reads as a person's would.
TEST_F(PageTools, AClickRestsThePointerOnItsTargetSoMenusOpenUnderIt) {
  go("/menu.html");
  std::string map = ok("browser_snapshot");
  EXPECT_FALSE(has(map, "\"Export\"")) << "a closed submenu was mapped:\n" << map;
  const struct {
    const char* item;
    const char* opens;  // what the click's answer adds to the map
  } steps[] = {
      {"File", "[clickable] \"Export\""},
      {"Export", "[clickable] \"As PDF\""},
      {"As PDF", nullptr},
  };
  for (const auto& step : steps) {
    const std::string clicked = ok("browser_click", {{"ref", ref_in(map, fmt::format("[clickable] \"{}\"", step.item))}});
    EXPECT_FALSE(has(clicked, "may not have landed")) << step.item << ": " << clicked;
    if (step.opens != nullptr) {
      EXPECT_TRUE(has(clicked, std::string("\n+ @")) && has(clicked, step.opens)) << clicked;
    }
    map = ok("browser_snapshot");
  }
  EXPECT_EQ(eval("hovered.join(',')"), "File,Export,As PDF");
  EXPECT_EQ(eval("chosen.join(',')"), "As PDF");
  ok("browser_click", {{"ref", ref_in(map, "[option] \"Green\"")}, {"snapshot", false}});
  EXPECT_EQ(eval("chosen.join(',')"), "As PDF,colour Green");
}

// A list of several choices takes them in one browser_type call (one per line, or by commas when no option
// is named so) and a click on one of its options adds it or takes it out; a list of one choice given
// several, or a list given an option it lacks, is refused with its options.
TEST_F(PageTools, AListOfSeveralChoicesTakesThemInOneCallAndItsOptionsByClick) {
  go("/forms.html");
  const struct {
    const char* selector;
    const char* text;
    const char* reads;
  } chosen[] = {
      {"#toppings", "Cheese\nOlives", "\"Cheese, Olives\""},
      {"#toppings", "Ham, Cheese", "\"Cheese, Ham\""},
      {"#toppings", "Pineapple, sliced", "\"Pineapple, sliced\""},
      {"#size", "Large", "\"Large\""},
  };
  for (const auto& c : chosen) {
    const std::string typed = ok("browser_type", {{"selector", c.selector}, {"text", c.text}});
    EXPECT_TRUE(has(typed, std::string("the field now reads ") + c.reads)) << c.text << ": " << typed;
  }
  EXPECT_EQ(eval("document.getElementById('log').textContent"),
            "toppings=Cheese+Olives;toppings=Cheese+Ham;toppings=Pineapple, sliced;size=Large;");
  const struct {
    const char* selector;
    const char* text;
    const char* says;
  } refused[] = {
      {"#size", "Small\nMedium", "takes one choice, and 2 were given (Small, Medium); give one of its options: Small, Medium, Large"},
      {"#size", "Small, Medium", "takes one choice, and 2 were given"},
      {"#toppings", "Cheese\nAnchovies", "no option \"Anchovies\""},
  };
  for (const auto& r : refused) {
    const std::string answer = fails("browser_type", {{"selector", r.selector}, {"text", r.text}});
    EXPECT_TRUE(has(answer, r.says)) << r.text << ": " << answer;
  }
  EXPECT_EQ(eval("document.getElementById('size').value"), "Large");

  std::string map = ok("browser_snapshot");
  EXPECT_TRUE(has(map, "[listbox] \"Toppings\" multiple value=\"Pineapple, sliced\"")) << map;
  const std::string ham = ok("browser_click", {{"ref", ref_in(map, "[option] \"Ham\"")}, {"snapshot", false}});
  EXPECT_TRUE(has(ham, "now has Ham, Pineapple, sliced chosen")) << ham;
  EXPECT_FALSE(has(ham, "may not have landed")) << ham;
  ok("browser_click", {{"ref", ref_in(map, "[option] \"Cheese\"")}, {"snapshot", false}});
  const std::string out = ok("browser_click", {{"ref", ref_in(map, "[option] \"Ham\"")}});
  EXPECT_TRUE(has(out, "now has Cheese, Pineapple, sliced chosen")) << out;
  EXPECT_TRUE(has(out, "~ ")) << out;
  map = ok("browser_snapshot");
  EXPECT_TRUE(has(map, "[option] \"Cheese\" selected")) << map;
  EXPECT_FALSE(has(map, "[option] \"Ham\" selected")) << map;
  ok("browser_click", {{"selector", "#size option:nth-child(2)"}, {"snapshot", false}});
  EXPECT_EQ(eval("document.getElementById('size').value"), "Medium");
}

// What a textarea, an input, a password field and a paragraph show is read back by a script's h.extract
// and by browser_extract: a field's value as it stands now, a password's length only.
TEST_F(PageTools, FormValuesAreReadBackAndAPasswordByItsLengthOnly) {
  go("/forms.html");
  ok("browser_type", {{"selector", "#subject"}, {"text", "Gift for Ada"}});
  const struct {
    const char* selector;
    const char* reads;
  } cases[] = {
      {"#message", "Dear shop, please wrap it."},
      {"#subject", "Gift for Ada"},
      {"#secret", "[value not shown (8 characters)]"},
      {"#intro", "Write your message below."},
  };
  for (const auto& c : cases) {
    const Json steps = Json::parse(ok("browser_exec", {{"script", fmt::format("await h.extract('{}');", c.selector)}}));
    ASSERT_EQ(steps.size(), 1U) << steps.dump();
    EXPECT_EQ(steps[0]["detail"], c.reads) << c.selector;
  }
  const std::string page = ok("browser_extract");
  for (const auto& c : cases) EXPECT_TRUE(has(page, c.reads)) << c.reads << " in: " << page;
  EXPECT_TRUE(has(page, "Toppings")) << page;
  EXPECT_FALSE(has(page, "hunter22")) << page;
  EXPECT_FALSE(has(page, "Gift order")) << "the field's first value, not its value now: " << page;
}

// Fields without a label are named by the header cell of their row, the caption beside them or the text
// right before them (after, for a check box); a field whose value changed is one line of the click's map.
TEST_F(PageTools, FieldsAreNamedByTheTextBesideThemAndAChangedFieldIsOneLine) {
  go("/forms.html");
  const std::string map = ok("browser_snapshot");
  for (const char* line : {"[textbox] \"Recipient\"", "[spinbutton] \"Quantity\"", "[textbox] \"Email\" type=email",
                           "[textbox] \"Phone\" type=tel", "[checkbox] \"Send me the newsletter\""}) {
    EXPECT_TRUE(has(map, line)) << line << " in:\n" << map;
  }
  const std::string recipient = ref_in(map, "\"Recipient\"");
  ok("browser_type", {{"ref", recipient}, {"text", "Ada"}});
  const std::string clicked = ok("browser_click", {{"ref", ref_in(map, "\"Send me the newsletter\"")}});
  EXPECT_TRUE(has(clicked, "\n~ " + recipient + " [textbox] \"Recipient\" value=\"Ada\"")) << clicked;
  EXPECT_TRUE(has(clicked, "[checkbox] \"Send me the newsletter\" checked")) << clicked;
  EXPECT_FALSE(has(clicked, "\n- " + recipient + " ")) << clicked;
  EXPECT_FALSE(has(clicked, "\n+ " + recipient + " ")) << clicked;
}

// Folders of a tree (list items, boxes of one class, tree items) are named by their own label, not by all
// the text of the folders below them; a click on one reaches it.
TEST_F(PageTools, AFolderOfATreeIsNamedByItsOwnLabel) {
  go("/tree.html");
  const std::string map = ok("browser_snapshot");
  for (const char* line : {"[clickable] \"Documents\"", "[clickable] \"Taxes\"", "[clickable] \"2025.pdf\"",
                           "[clickable] \"Letters\"", "[clickable] \"Pictures\"", "[treeitem] \"Velkor\" expanded",
                           "[treeitem] \"src\""}) {
    EXPECT_TRUE(has(map, line)) << line << " in:\n" << map;
  }
  for (const char* joined : {"\"Documents Taxes", "\"Taxes 2025.pdf", "\"Velkor src"}) EXPECT_FALSE(has(map, joined)) << map;
  ok("browser_click", {{"ref", ref_in(map, "\"Taxes\"")}, {"snapshot", false}});
  EXPECT_EQ(eval("opened.join(',')"), "Taxes");
}

// A link that opens a new tab, a link that downloads and a frame that only tells its page: each click is
// reported as what it did. The tab is named with its place in the list; the first page's refs still act
// after a switch there and back.
TEST_F(PageTools, AClickThatOpensATabDownloadsOrTellsThePageSaysSo) {
  go("/tab_link.html");
  const std::string map = ok("browser_snapshot");
  EXPECT_TRUE(has(map, "new-tab")) << map;
  const std::string second = ref_in(map, "\"Open the search in a new tab\"");
  const std::string clicked = ok("browser_click", {{"ref", ref_in(map, "\"Open the orders in a new tab\"")}, {"snapshot", false}});
  EXPECT_FALSE(has(clicked, "may not have landed")) << clicked;
  std::smatch opened;
  ASSERT_TRUE(std::regex_search(clicked, opened, std::regex("It opened a new tab \\[(\\d+)\\] at ([^;]+);"))) << clicked;
  EXPECT_EQ(opened[2].str(), site_.url("/orders.html?user=tab"));
  EXPECT_TRUE(has(ok("browser_switch_tab", {{"index", std::stoi(opened[1].str())}}), "Switched to tab"));
  ASSERT_TRUE(testing::wait_until([&] { return has(ok("browser_extract"), "Orders of tab"); }, 30s));
  const std::string tabs = ok("browser_list_tabs");
  std::smatch links;
  ASSERT_TRUE(std::regex_search(tabs, links, std::regex("\\[(\\d+)\\] Links"))) << tabs;
  ok("browser_switch_tab", {{"index", std::stoi(links[1].str())}});
  const std::string again = ok("browser_click", {{"ref", second}, {"snapshot", false}});
  EXPECT_TRUE(has(again, "It opened a new tab [")) << again;
  EXPECT_TRUE(has(again, site_.url("/search.html"))) << again;

  go("/upload.html");
  const std::string downloaded = ok("browser_click", {{"selector", "#report"}, {"snapshot", false}});
  EXPECT_TRUE(has(downloaded, "It started a download: report.csv")) << downloaded;
  EXPECT_FALSE(has(downloaded, "may not have landed")) << downloaded;

  go(fmt::format("/frames_tell.html?other={}", other_.port()));
  std::string framed;
  ASSERT_TRUE(testing::wait_until([&] { return has(framed = ok("browser_snapshot"), "\"Tell the page\""); }, 30s)) << framed;
  const auto at = framed.find("\"Tell the page\"");
  const std::string button = framed.substr(framed.rfind('\n', at) + 1, framed.find(' ', framed.rfind('\n', at) + 1) - framed.rfind('\n', at) - 1);
  ASSERT_TRUE(button.starts_with("@f")) << framed;
  const std::string told = ok("browser_click", {{"ref", button}, {"snapshot", false}});
  EXPECT_FALSE(has(told, "may not have landed")) << told;
  EXPECT_EQ(eval("document.getElementById('heard').textContent"), "heard told");
}

}  // namespace
}  // namespace velkor::browser_tools
