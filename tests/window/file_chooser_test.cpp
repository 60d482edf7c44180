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
#include "window/gtk_ui_thread.hpp"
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

// Choosers open on the working folder, where Ctrl+L shows the location entry; on "recent" (the default)
// typed keys go to the search entry instead. The settings live in this process alone.
void choosers_open_on_the_working_folder() {
  GSettings* settings = g_settings_new("org.gtk.Settings.FileChooser");
  g_settings_set_string(settings, "startup-mode", "cwd");
  g_object_unref(settings);
}

// The id of the shown window with that title, waiting for it as xdotool does (bounded by run_tool).
std::string shown_window(const std::string& title) {
  std::string out = run_tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  if (const auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// Whether a window with that title is still shown. A chooser that has answered is destroyed by GTK, but its
// window leaves the screen only once GTK's loop flushes the request to the X server: until then a search
// for the next chooser would find the old one and send every key to a window on its way out.
bool window_shown(const std::string& title) {
  auto r = velkor::run_capture("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, std::chrono::seconds(20));
  return r && r->status.success() && !r->out.empty();
}

// The text of the entry that has the keyboard focus in the shown window with that title, read on the UI
// thread; nothing while no entry of it has the focus.
std::optional<std::string> focused_entry_text(const std::string& title) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto text = answer->get_future();
  ui::post([title, answer] {
    std::optional<std::string> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWindow* window = GTK_WINDOW(w->data);
      const char* name = gtk_window_get_title(window);
      if (name == nullptr || title != name || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
      if (GtkWidget* focus = gtk_window_get_focus(window); focus != nullptr && GTK_IS_ENTRY(focus)) {
        found = gtk_entry_get_text(GTK_ENTRY(focus));
      }
    }
    g_list_free(windows);
    answer->set_value(std::move(found));
  });
  if (text.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return text.get();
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
      : gone_(velkor::testing::wait_until([] { return !window_shown(kTitle); })),
        answer_(std::async(std::launch::async,
                           [] { return semantic_desktop::desktop_register_application(pick_application_file); })),
        chooser_(shown_window(kTitle)) {}
  ~ChooserCall() {
    if (!answered({{"key", "Escape"}})) ADD_FAILURE() << "the chooser could not be closed";
  }
  ChooserCall(const ChooserCall&) = delete;
  ChooserCall& operator=(const ChooserCall&) = delete;

  // Whether the chooser of the call before had left the screen before this one opened.
  bool previous_gone() const { return gone_; }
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
  // Types `path` into the chooser's location entry and presses Return once the entry holds exactly that
  // text, until the command answers (up to 10 rounds). A loaded chooser drops keys while it reads the
  // folders the path names for its completion, so the path goes in one character at a time, each waited
  // for in the entry's text as GTK holds it, and sent again where it did not arrive. The entry may show a
  // completion after the typed part; only the typed part counts until the last character.
  bool answered_with_location(const std::string& path) {
    if (!answer_.valid()) return true;
    const auto holds = [](std::string_view typed) {
      const auto text = focused_entry_text(kTitle);
      return text && text->starts_with(typed);
    };
    for (int round = 0; round < 10; ++round) {
      if (answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      if (chooser_.empty()) chooser_ = shown_window(kTitle);
      if (chooser_.empty()) continue;
      try_xdotool({"windowactivate", "--sync", chooser_});
      try_xdotool({"windowfocus", "--sync", chooser_});
      try_xdotool({"key", "--clearmodifiers", "ctrl+l"});
      if (!velkor::testing::wait_until([] { return focused_entry_text(kTitle).has_value(); }, std::chrono::seconds(5))) continue;
      try_xdotool({"key", "--clearmodifiers", "ctrl+a"});
      try_xdotool({"key", "--clearmodifiers", "BackSpace"});
      if (!velkor::testing::wait_until([] { return focused_entry_text(kTitle) == ""; }, std::chrono::seconds(5))) continue;
      bool typed = true;
      for (std::size_t i = 0; typed && i < path.size(); ++i) {
        const std::string_view before(path.data(), i), through(path.data(), i + 1);
        typed = false;
        for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
          if (!holds(before)) break;  // the text went wrong elsewhere: the round starts again
          try_xdotool({"type", std::string(1, path[i])});
          typed = velkor::testing::wait_until([&] { return holds(through); }, std::chrono::seconds(2));
        }
      }
      if (!typed) continue;
      // A completion offered after the whole path is selected text, which Return would take too.
      if (!velkor::testing::wait_until([&] { return focused_entry_text(kTitle) == path; }, std::chrono::seconds(2))) {
        try_xdotool({"key", "Delete"});
        if (!velkor::testing::wait_until([&] { return focused_entry_text(kTitle) == path; }, std::chrono::seconds(2))) continue;
      }
      try_xdotool({"key", "Return"});
      if (answer_.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    }
    return false;
  }
  std::expected<void, std::string> get() { return answer_.get(); }

 private:
  bool gone_;
  std::future<std::expected<void, std::string>> answer_;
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
  testing::GtkUiThread ui_thread(choosers_open_on_the_working_folder);

  {
    // The location entry, its whole text replaced by the file's path, then Enter. The path is named from the
    // home, which is the test's own folder: through /tmp the chooser would read every entry there for its
    // completion (thousands on a busy machine) and drop keys while it does.
    ChooserCall call;
    ASSERT_TRUE(call.previous_gone());
    ASSERT_FALSE(call.chooser().empty());
    ASSERT_TRUE(call.answered_with_location("~/tool.exe"));
    const auto got = call.get();
    // The file reached the command, which refuses it: this platform registers no applications.
    ASSERT_FALSE(got) << "registered";
    EXPECT_EQ(got.error(), semantic_desktop::kRegisterNotAnApplication);
  }
  {
    ChooserCall call;
    ASSERT_TRUE(call.previous_gone());
    ASSERT_FALSE(call.chooser().empty());
    ASSERT_TRUE(call.answered({{"key", "Escape"}}));
    const auto cancelled = call.get();
    EXPECT_TRUE(cancelled) << "no choice is no failure: " << cancelled.error();
  }
}

}  // namespace
}  // namespace velkor::shell::window
