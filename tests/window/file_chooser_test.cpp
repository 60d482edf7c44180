// The desktop registration command through the real GTK file chooser: the chooser is shown on a UI thread
// that runs the GTK main loop, found by its title and answered with xdotool (a typed location, or Escape).

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "semantic_desktop/desktop_commands.hpp"
#include "semantic_desktop/registered_apps.hpp"
#include "src/window/file_dialog.hpp"
#include "src/window/ui.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "utils/process.hpp"

// What GTK keeps past the end of its loop: fontconfig's configuration, loaded once by Pango's font thread,
// and the strings the chooser's file model is still building when its dialog goes. GLib is built without
// frame pointers, so the stacks of its allocations end at g_malloc itself; the chooser and the location it
// answers are freed by our code through GObject and g_free, whose leaks would still show.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:^g_malloc$\n"; }

namespace velkor::shell::window {
namespace {

using velkor::testing::run_tool;

// The GTK main loop on a thread of its own, which is the UI thread while it runs; ended and joined when
// the test ends, so no loop outlives it.
class UiThread {
 public:
  UiThread() {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([&started] {
      const bool ok = gtk_init_check(nullptr, nullptr) != 0;
      if (ok) {
        // Choosers open on the working folder, where Ctrl+L shows the location entry; on "recent" (the
        // default) typed keys go to the search entry instead. The settings live in this process alone.
        GSettings* settings = g_settings_new("org.gtk.Settings.FileChooser");
        g_settings_set_string(settings, "startup-mode", "cwd");
        g_object_unref(settings);
      }
      ui::bind_to_current_thread();
      started.set_value(ok);
      if (ok) gtk_main();
    });
    if (!ready.get()) {
      thread_.join();
      throw std::runtime_error("GTK could not open the display");
    }
  }
  ~UiThread() {
    ui::post([] { gtk_main_quit(); });
    thread_.join();
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

 private:
  std::thread thread_;
};

// The id of the shown window with that title, waiting for it as xdotool does (bounded by run_tool).
std::string shown_window(const std::string& title) {
  std::string out = run_tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  if (const auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// xdotool for a window that may close at any moment (the chooser goes once it has its answer): a failure
// is no test failure.
void try_xdotool(const std::vector<std::string>& args) {
  (void)velkor::run_capture("xdotool", args, std::chrono::seconds(20));
}

// One command with its chooser open: the command runs on a thread of its own while the test answers the
// chooser. On the way out the chooser is cancelled until the command has answered, so neither the command
// nor the dialog's own loop outlives the test, whatever failed before.
class ChooserCall {
 public:
  static constexpr const char* kTitle = "登记桌面应用";

  ChooserCall()
      : answer_(std::async(std::launch::async,
                           [] { return semantic_desktop::desktop_register_application(pick_application_file); })),
        chooser_(shown_window(kTitle)) {}
  ~ChooserCall() {
    if (!answered({{"key", "Escape"}})) ADD_FAILURE() << "the chooser could not be closed";
  }
  ChooserCall(const ChooserCall&) = delete;
  ChooserCall& operator=(const ChooserCall&) = delete;

  const std::string& chooser() const { return chooser_; }
  // Sends the keys of `press` to the chooser until the command answers (up to 10 rounds, each followed by
  // up to 2 s of waiting): the chooser drops keys that arrive while it is still building the widget they
  // are meant for, so a round that was not taken is sent again.
  bool answered(const std::vector<std::vector<std::string>>& press) {
    if (!answer_.valid()) return true;  // taken already
    for (int round = 0; round < 10; ++round) {
      if (answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      if (chooser_.empty()) chooser_ = shown_window(kTitle);
      if (!chooser_.empty()) {
        try_xdotool({"windowactivate", "--sync", chooser_});
        // The keyboard's focus itself, not only the window manager's idea of the active window: a window
        // raised while the manager is slow can be active and still not take the keys.
        try_xdotool({"windowfocus", "--sync", chooser_});
        for (const auto& args : press) try_xdotool(args);
      }
      if (answer_.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
    }
    return false;
  }
  semantic_desktop::CommandAnswer get() { return answer_.get(); }

 private:
  std::future<semantic_desktop::CommandAnswer> answer_;
  std::string chooser_;
};

TEST(FileChooser, TheRegistrationCommandTakesTheFileTypedIntoTheChooserOrNothingWhenItIsCancelled) {
  velkor::testing::shared_x_display();
  velkor::testing::TempDir dir;
  // The chooser's recent files and settings stay in the test's own folders.
  velkor::testing::ScopedEnv env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.set(name, dir.path().string());
  const auto program = dir.path() / "tool.exe";
  std::ofstream(program) << "MZ";
  UiThread ui_thread;

  {
    // The location entry, its whole text replaced by the file's path, then Enter. On a loaded machine the
    // chooser can drop typed keys while it builds its widgets and then open what was typed so far; such a
    // round is made again, at most three times.
    const semantic_desktop::CommandAnswer refused(std::unexpected(std::string(semantic_desktop::kRegisterNotAnApplication)));
    semantic_desktop::CommandAnswer got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ChooserCall call;
      ASSERT_FALSE(call.chooser().empty());
      ASSERT_TRUE(call.answered({{"key", "--clearmodifiers", "ctrl+l"},
                                 {"key", "--clearmodifiers", "ctrl+a"},
                                 {"type", "--delay", "40", program.string()},
                                 {"key", "Return"}}));
      got = call.get();
      if (got == refused) break;
    }
    // The file reached the command, which refuses it: this platform registers no applications.
    EXPECT_EQ(got, refused) << (got ? got->dump() : got.error());
  }
  {
    ChooserCall call;
    ASSERT_FALSE(call.chooser().empty());
    ASSERT_TRUE(call.answered({{"key", "Escape"}}));
    EXPECT_EQ(call.get(), semantic_desktop::CommandAnswer(Json(nullptr)));
  }
}

}  // namespace
}  // namespace velkor::shell::window
