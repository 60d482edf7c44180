// The global shortcuts on a real X server: the program's grabs on the root window, real key presses sent by
// xdotool, and the texts the handler receives, which the tool and workflow shortcuts are told apart by.

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/hotkey.hpp"
#include "window/gtk_ui_thread.hpp"
#include "src/window/x11_hotkeys.hpp"
#include "support/log_capture.hpp"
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

// Another program holds Ctrl+Q: the start-up names it as the user presses it, grabs the other four all the
// same, and still lists the five.
TEST(GlobalHotkeys, AShortcutAnotherProgramHoldsIsNamedAndTheRestAreGrabbed) {
  velkor::testing::shared_x_display();
  testing::GtkUiThread loop;
  // The key Q on this server's keyboard, and another client that holds Ctrl+Q.
  const std::uint8_t q = loop.on_ui([] {
    GdkKeymapKey* found = nullptr;
    gint count = 0;
    std::uint8_t code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_q, &found, &count) &&
        count > 0) {
      code = static_cast<std::uint8_t>(found[0].keycode);
    }
    g_free(found);
    return code;
  });
  ASSERT_NE(q, 0);
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_generic_error_t* error = xcb_request_check(
      other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL, q, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);

  velkor::testing::LogCapture logs;
  auto keys = loop.on_ui([] { return std::make_unique<X11Hotkeys>(); });
  std::vector<std::string> grabbed;
  loop.on_ui([&] {
    register_program_shortcuts([&](std::string_view shortcut) {
      auto refused = keys->grab(shortcut);
      if (!refused) grabbed.emplace_back(shortcut);
      return refused;
    });
    return true;
  });
  EXPECT_EQ(grabbed, (std::vector<std::string>{"shift+control+KeyQ", "control+Digit1", "control+Digit2", "control+Digit3"}));
  const auto refused = logs.matching("Failed to register global shortcut Ctrl+Q: ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("WARN ", 0), 0u) << refused[0];
  EXPECT_TRUE(logs.matching("Failed to register desktop tool shortcut").empty());
  EXPECT_EQ(logs.matching("Global shortcuts: Ctrl+Q(pause/resume) Ctrl+Shift+Q(stop) Ctrl+1(截图) Ctrl+2(选区) Ctrl+3(取色)").size(), 1u);
  loop.on_ui([&] {
    keys.reset();
    return true;
  });
  xcb_disconnect(other);
}

}  // namespace
}  // namespace velkor::shell::window
