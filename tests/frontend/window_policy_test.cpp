// What the window shell lets a page do beyond commands: a window that can call commands keeps its own
// pages (links and forms never take it elsewhere), and a file-chooser request is checked before any
// dialog opens.

#include <gtest/gtest.h>

#include "src/window/app_protocol.hpp"
#include "src/window/file_dialog.hpp"

namespace velkor::shell::window {
namespace {

TEST(NavigationPolicy, LinksAndFormsStayOnTheAppOrigin) {
  struct Case {
    const char* uri;
    NavigationCause cause;
    bool allowed;
  };
  const Case cases[] = {
      {"velkor://app/index.html", NavigationCause::LinkClicked, true},
      {"velkor://app/hud.html", NavigationCause::FormSubmitted, true},
      {"https://example.com/", NavigationCause::LinkClicked, false},
      {"javascript:alert(1)", NavigationCause::LinkClicked, false},
      {"file:///etc/passwd", NavigationCause::LinkClicked, false},
      {"velkor://app.evil/index.html", NavigationCause::LinkClicked, false},
      {"velkor://appx/index.html", NavigationCause::FormSubmitted, false},
      {"http://127.0.0.1:9/", NavigationCause::FormSubmitted, false},
      // The program itself (and a test driver acting for it) may load any page.
      {"http://127.0.0.1:9/", NavigationCause::Program, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allows_navigation(c.uri, c.cause), c.allowed) << c.uri;
  }
}

TEST(OpenDialogRequest, ReadsWhatThePageAsksAndRefusesPatternsThatWidenAFilter) {
  auto empty = parse_open_dialog_request(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->multiple);
  EXPECT_FALSE(empty->directory);

  auto full = parse_open_dialog_request(Json::parse(
      R"({"multiple":true,"title":"附件","filters":[{"name":"图片","extensions":["png","JPG","webp"]}]})"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_TRUE(full->multiple);
  EXPECT_EQ(full->title, "附件");
  ASSERT_EQ(full->filters.size(), 1u);
  EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"png", "JPG", "webp"}));

  for (const char* refused : {
           R"({"multiple":"yes"})",
           R"({"filters":[{"name":"all","extensions":["*"]}]})",
           R"({"filters":[{"name":"x","extensions":["png","[a-z]*"]}]})",
           R"({"filters":[{"name":"x","extensions":[]}]})",
           R"({"filters":"png"})",
           R"([])",
       }) {
    EXPECT_FALSE(parse_open_dialog_request(Json::parse(refused)).has_value()) << refused;
  }
}

TEST(OpenDialogRequest, ACancelledChooserAnswersNull) {
  EXPECT_TRUE(open_dialog_answer({}).is_null());
  EXPECT_EQ(open_dialog_answer({"/tmp/a b.png"}), Json::parse(R"(["/tmp/a b.png"])"));
}

}  // namespace
}  // namespace velkor::shell::window
