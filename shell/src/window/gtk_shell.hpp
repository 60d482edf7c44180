#pragma once
// The window shell on GTK 3 and WebKitGTK: the application's windows, each a web view over the app
// origin, the command bridge, event delivery, global shortcuts on X11 and the tray. GTK and WebKit stay in
// the .cpp; every public operation may be called from any thread (work is posted to the UI thread), except
// create(), which runs on the UI thread after gtk_init.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include "src/preview_protocol.hpp"
#include "src/window/render_policy.hpp"
#include "app/window_shell.hpp"
#include "utils/error.hpp"

namespace velkor {
class BlockingPool;
}

namespace velkor {
class CommandDispatcher;
}

namespace velkor::shell::window {

struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool resizable = true;
  bool visible = true;
  bool decorations = false;
  bool transparent = false;
  bool take_focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // The window exists from the start, its page loads once start-up has ended (or when first needed).
  bool page_after_startup = false;
};

// Every window's icon: the frontend's application icon, scaled to 32 × 32.
inline constexpr std::string_view kWindowIconAsset = "/icons/icon-192.png";
inline constexpr int kWindowIconSize = 32;

// splash, main and hud, in the order they are created.
const std::vector<WindowSpec>& startup_windows();
// Made on first use by the capture commands.
const WindowSpec& capture_overlay_window();

// A monitor's rectangle in physical pixels.
struct MonitorGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct GtkShellOptions {
  // Lets a WebDriver session drive the web views (test builds ask for it explicitly).
  bool automation = false;
  // Anything but Gpu: the web views do not composite (WebKit's acceleration policy "never").
  Rendering rendering = Rendering::NoGpu;
};

class GtkWindowShell final : public app::WindowShell {
 public:
  // Creates the web context, the schemes and the start-up windows. On the UI thread only.
  [[nodiscard]] static Result<std::shared_ptr<GtkWindowShell>> create(GtkShellOptions options);
  ~GtkWindowShell() override;

  // Commands from pages go here; until set, every call is answered with an error.
  void set_dispatcher(std::shared_ptr<const CommandDispatcher> dispatcher);
  // The phone server's ports (configured, held for its fallback, bound) that the pages' policy admits for
  // plugin frames, asked at each page load.
  void set_phone_ports(std::function<std::vector<std::uint16_t>()> ports);
  // Answers the `preview` scheme's requests on `pool` (the request path as the web view gives it); until
  // set, every request is refused.
  void set_preview_server(std::function<preview::PreviewResponse(std::string)> serve,
                          std::shared_ptr<BlockingPool> pool);
  // Called on the UI thread when the user asks to close "main" (the window stays; the callee decides).
  void on_main_close_request(std::function<void()> handler);
  // A later start of the program was answered (it asked for the main window): a close of the main window
  // asked for before it and arriving only now is not taken (later_start_close.hpp). UI thread only.
  void note_later_start();
  // Called on the UI thread with the shortcut text ("control+Digit1", "shift+control+KeyQ") on key press.
  void on_global_shortcut(std::function<void(std::string)> handler);
  // Grabs a shortcut given as modifiers and a key code name ("control+Digit1"); an error when the key is
  // taken by another program or there is no X11 display. UI thread only.
  [[nodiscard]] Status register_global_shortcut(std::string_view shortcut);
  // The tray icon with "显示主窗口" and "退出"; an error when it cannot be built. UI thread only.
  [[nodiscard]] Status create_tray(std::function<void()> show, std::function<void()> quit);
  // Opens the window these settings describe when none has its label. UI thread only.
  [[nodiscard]] Status ensure_window(const WindowSpec& spec);
  // Places the HUD window at the bottom right of the primary monitor's work area and follows the user's
  // drags of it from here on (a missing HUD window is logged). UI thread only.
  void anchor_hud();
  // Hides the window (nothing when there is none).
  void hide(std::string_view label);
  // Whether a window of this label is open. UI thread only.
  bool has_window(std::string_view label);
  // Whether it is on screen; nothing when there is no such window. UI thread only.
  std::optional<bool> is_visible(std::string_view label);
  // Moves and sizes the window to a rectangle given in physical pixels. UI thread only.
  void place(std::string_view label, const MonitorGeometry& area);
  // The primary monitor (else the first) in physical pixels; nothing without one. UI thread only.
  std::optional<MonitorGeometry> primary_monitor();
  // Called on the UI thread with the label of a window that has been destroyed.
  void on_window_destroyed(std::function<void(std::string)> handler);
  // Called once, on the UI thread, when the main window's first page has committed: from then on until
  // its scripts ask for anything the web process parses and runs them, and this process waits. UI thread
  // only, before the main loop runs.
  void on_main_page_committed(std::function<void()> handler);
  // The program has begun to quit: from here on a page whose web process ends is not loaded again. Any
  // thread.
  void begin_quit();
  // Ends the main loop (and begins the quit, if that was not said before).
  void quit();
  // Start-up has ended: the pages kept back load now. Any thread.
  void end_startup();

  std::shared_ptr<app::Window> get_window(std::string_view label) override;
  [[nodiscard]] Status emit_all(std::string_view event, std::string payload_json) override;
  [[nodiscard]] Status post_to_ui(std::function<void()> task) override;
  void hud_show(std::string text, std::string phase) override;
  void hud_hide() override;

  struct Impl;

 private:
  explicit GtkWindowShell(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::shell::window
