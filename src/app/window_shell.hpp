#pragma once
// What the application core needs of the window shell: find a window by its label and ask it to show,
// un-minimize, focus, reload or close; send a named event with a JSON payload to every window; run a task
// on the user-interface thread; and drive the HUD window. Requests are carried out asynchronously on the
// user-interface thread, and every operation may be called from any thread. The Status they answer only
// reports a request that could not even be queued (the shell is gone); callers that have nothing better
// to do ignore it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splash";

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual Status show() = 0;
  virtual Status unminimize() = 0;
  [[nodiscard]] virtual Status set_focus() = 0;
  // Shows the window above the others without giving it the keyboard focus. A shell that cannot raise
  // without focus shows and un-minimizes it.
  virtual Status raise_without_focus() {
    (void)show();
    return unminimize();
  }
  virtual Status reload() = 0;
  [[nodiscard]] virtual Status close() = 0;
  // Queues a script for the window's page and returns; a page still loading gets it once its document is
  // there. Only the application's own pages run it. An error when this shell runs no scripts.
  [[nodiscard]] virtual Status evaluate_script(std::string script) {
    (void)script;
    return fail(VelkorError::tool("this window runs no scripts"));
  }
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // The window with this label; null when there is none.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Sends `event` to every window; `payload_json` is the payload's JSON text.
  [[nodiscard]] virtual Status emit_all(std::string_view event, std::string payload_json) = 0;

  // Queues `task` for the user-interface thread. A task the shell discards (it is shutting down) is
  // destroyed without running.
  [[nodiscard]] virtual Status post_to_ui(std::function<void()> task) = 0;

  // Shows the HUD window (recreating it when it is missing) and pushes the text and phase to it.
  virtual void hud_show(std::string text, std::string phase) = 0;
  virtual void hud_hide() = 0;
};

// The HUD's show operation with owned texts, as events and guards call it.
inline void hud_update(WindowShell& shell, std::string text, std::string phase) {
  shell.hud_show(std::move(text), std::move(phase));
}

// Brings the window to the front without giving it the keyboard focus, so an approval prompt surfaces
// without stealing the user's typing.
void bring_to_front_no_activate(Window& window);

}  // namespace velkor::app
