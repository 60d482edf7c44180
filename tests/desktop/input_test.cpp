// Keyboard and mouse input through the real injection service, read back from the test window's input log
// and from a GTK 3 text entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "desktop/input.hpp"
#include "desktop/linux_window.hpp"
#include "support/x_display.hpp"

// libxdo keeps one keyboard description it reads at start-up (72 bytes) after it is freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

namespace velkor::desktop {
namespace {

using testing::shared_x_display;
using testing::TestWindow;

class Input : public ::testing::Test {
 protected:
  void SetUp() override { shared_x_display(); }

  // The log lines from `from` on that start with one of the prefixes.
  static std::vector<std::string> lines_from(TestWindow& w, std::size_t from, std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    const auto all = w.log().lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      for (const char* p : prefixes) {
        if (all[i].starts_with(p)) out.push_back(all[i]);
      }
    }
    return out;
  }

  // The window's record once the window manager is done placing it: two reads in a row agree, and with the
  // last position the window itself was told of. A loaded window manager may still move a window that has
  // already been shown, and a click at the first position read would then miss it.
  static Json settled_info(TestWindow& w) {
    Json info, previous;
    EXPECT_TRUE(testing::wait_until([&] {
      auto read = window_info(w.id());
      if (!read) return false;
      previous = std::exchange(info, *read);
      if (previous != info) return false;
      const auto lines = w.log().lines();
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->starts_with("configure ")) {
          return it->starts_with("configure " + std::to_string(info["x"].get<int>()) + " " +
                                 std::to_string(info["y"].get<int>()) + " ");
        }
      }
      return true;
    })) << "the window did not settle: " << info.dump();
    return info;
  }

  static bool has_line(TestWindow& w, const std::string& line, std::size_t from) {
    if (w.log().wait_line([&](const std::string& l) { return l == line; }, from)) return true;
    std::string seen;
    const auto all = w.log().lines();
    for (std::size_t i = from; i < all.size(); ++i) seen += " | " + all[i];
    ADD_FAILURE() << "no \"" << line << "\" in the window's log since the action:" << seen;
    return false;
  }
};

TEST_F(Input, ClicksScrollsAndPointerPosition) {
  TestWindow w("clicks", 100, 100, 400, 300);
  ASSERT_TRUE(window_activate(w.id()));
  const auto info = settled_info(w);
  const int x = info["x"].get<int>() + 50, y = info["y"].get<int>() + 60;
  std::size_t mark = w.log().line_count();
  ASSERT_TRUE(click(x, y));
  const std::string at = " " + std::to_string(x) + " " + std::to_string(y);
  ASSERT_TRUE(has_line(w, "button_release 1" + at, mark));
  EXPECT_EQ(lines_from(w, mark, {"button_"}), (std::vector<std::string>{"button_press 1" + at, "button_release 1" + at}));
  mark = w.log().line_count();
  ASSERT_TRUE(right_click(x, y));
  ASSERT_TRUE(has_line(w, "button_release 3" + at, mark));

  mark = w.log().line_count();
  ASSERT_TRUE(scroll("down", 3));
  ASSERT_TRUE(scroll("left", 2));
  ASSERT_TRUE(testing::wait_until([&] { return lines_from(w, mark, {"button_release"}).size() == 5; }));
  EXPECT_EQ(lines_from(w, mark, {"button_press"}),
            (std::vector<std::string>{"button_press 5" + at, "button_press 5" + at, "button_press 5" + at,
                                      "button_press 6" + at, "button_press 6" + at}));

  ASSERT_TRUE(move_to(321, 234));
  EXPECT_EQ(position().value(), (Point{321, 234}));
}

TEST_F(Input, ChordsPressInOrderAndReleaseInReverse) {
  TestWindow w("keys", 100, 100, 300, 200);
  ASSERT_TRUE(window_activate(w.id()));
  ASSERT_TRUE(testing::wait_until([&] { return (*window_is_foreground(w.id()))["result"]["foreground"] == true; }));
  const std::size_t mark = w.log().line_count();
  ASSERT_TRUE(hotkey({"ctrl", "Shift", "T"}));
  ASSERT_TRUE(has_line(w, "key_release 0xffe3", mark));
  EXPECT_EQ(lines_from(w, mark, {"key_"}),
            (std::vector<std::string>{"key_press 0xffe3", "key_press 0xffe1", "key_press 0x74", "key_release 0x74",
                                      "key_release 0xffe1", "key_release 0xffe3"}));
  const std::size_t mark2 = w.log().line_count();
  ASSERT_TRUE(press_key("F5"));
  ASSERT_TRUE(has_line(w, "key_release 0xffc2", mark2));
  EXPECT_EQ(lines_from(w, mark2, {"key_"}), (std::vector<std::string>{"key_press 0xffc2", "key_release 0xffc2"}));
}

TEST_F(Input, DragFollowsItsPathWithTheButtonHeldAndEndsExactly) {
  TestWindow w("drag", 50, 50, 700, 500);
  ASSERT_TRUE(window_activate(w.id()));
  const auto info = settled_info(w);
  const Point start{info["x"].get<int>() + 20, info["y"].get<int>() + 30};
  const Point end{start.x + 400, start.y + 250};
  ASSERT_TRUE(move_to(start.x + 1, start.y + 1));
  const std::size_t mark = w.log().line_count();
  ASSERT_TRUE(drag(start, end));
  const std::string end_text = std::to_string(end.x) + " " + std::to_string(end.y);
  ASSERT_TRUE(has_line(w, "button_release 1 " + end_text, mark));
  // Each of the 20 points of the path shows as one motion with the button held, in order.
  std::vector<std::string> expected;
  for (const Point& p : drag_path(start.x, start.y, end.x, end.y, kDragSteps)) {
    expected.push_back("motion " + std::to_string(p.x) + " " + std::to_string(p.y) + " 1");
  }
  EXPECT_EQ(expected.size(), 20u);
  EXPECT_EQ(lines_from(w, mark, {"button"}).front(),
            "button_press 1 " + std::to_string(start.x) + " " + std::to_string(start.y));
  auto held = lines_from(w, mark, {"motion"});
  // The move to the start is the one motion before the press.
  std::erase_if(held, [](const std::string& l) { return l.ends_with(" 0"); });
  // The window manager takes the press with a synchronous grab; until it replays the press, the server
  // freezes the pointer and merges queued motions into the newest, so on a slow machine the first points of
  // the path can reach the window as one. Every motion that arrives is a point of the path, in order, with
  // the button held, and the path's tail from the first one seen arrives whole.
  ASSERT_FALSE(held.empty());
  ASSERT_LE(held.size(), expected.size());
  EXPECT_TRUE(std::equal(held.rbegin(), held.rend(), expected.rbegin()))
      << ::testing::PrintToString(held) << " is not the end of " << ::testing::PrintToString(expected);
  EXPECT_EQ(held.back(), "motion " + end_text + " 1");
}

TEST_F(Input, ChineseTextReachesAGtkEntry) {
  testing::GtkEntryWindow entry;
  ASSERT_TRUE(entry.log().wait_line([](const std::string& l) { return l == "ready"; }));
  const std::string text = "你好，世界 Velkor 测试";
  ASSERT_TRUE(type_text(text));
  ASSERT_TRUE(press_key("enter"));
  auto line = entry.log().wait_line([](const std::string& l) { return l.starts_with("text "); });
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "text " + text);
}

}  // namespace
}  // namespace velkor::desktop
