// The global shortcuts on a real X server: the program's grabs on the root window, real key presses sent by
// xdotool, and the texts the handler receives, which the tool and workflow shortcuts are told apart by.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/hotkey.hpp"
#include "window/gtk_ui_thread.hpp"
#include "src/window/x11_hotkeys.hpp"
#include "support/x_display.hpp"

namespace velkor::shell::window {
namespace {

using namespace std::chrono_literals;
using velkor::testing::run_tool;

TEST(GlobalHotkeys, RealKeyPressesReachTheHandlerAsTheShortcutTexts) {
  velkor::testing::shared_x_display();
  testing::GtkUiThread loop;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;
  auto keys = loop.on_ui([&] {
    auto k = std::make_unique<X11Hotkeys>();
    k->set_handler([&](std::string text) {
      std::lock_guard lock(mutex);
      heard.push_back(std::move(text));
      changed.notify_all();
    });
    return k;
  });
  for (const char* shortcut : {"control+KeyQ", "shift+control+KeyQ", "control+Digit2"}) {
    const auto refused = loop.on_ui([&] { return keys->grab(shortcut); });
    ASSERT_FALSE(refused) << shortcut << ": " << *refused;
  }
  const auto press = [&](const char* keys_pressed, std::size_t count) {
    run_tool("xdotool", {"key", "--clearmodifiers", keys_pressed});
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return heard.size() >= count; });
  };
  ASSERT_TRUE(press("ctrl+q", 1));
  ASSERT_TRUE(press("ctrl+shift+q", 2));
  ASSERT_TRUE(press("ctrl+2", 3));
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mutex);
    texts = heard;
  }
  // One text per press (a release is no second one), in the form the handlers read.
  EXPECT_EQ(texts, (std::vector<std::string>{"control+KeyQ", "shift+control+KeyQ", "control+Digit2"}));
  EXPECT_EQ(desktop_tool_for_hotkey(texts.at(2)), "picker");
  EXPECT_FALSE(desktop_tool_for_hotkey(texts.at(0))) << "the workflow keys are no tool";
  EXPECT_FALSE(desktop_tool_for_hotkey(texts.at(1)));
  loop.on_ui([&] {
    keys.reset();
    return true;
  });
}

}  // namespace
}  // namespace velkor::shell::window
