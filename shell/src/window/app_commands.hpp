#pragma once
// The commands of the application shell itself: its identity, the end of start-up (the splash closes and
// the main window shows), splash progress, the HUD and the process controls. Other areas register theirs
// with register_<area>_commands next to their handlers; the window shell routes every page call through the
// same registry.

#include <functional>
#include <memory>
#include <string_view>

#include "core/command_registry.hpp"
#include "app/startup_state.hpp"
#include "app/window_shell.hpp"

namespace velkor::shell {

inline constexpr std::string_view kProductName = "Velkor";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kAppIdentifier = "com.velkor.app";

struct AppControls {
  // Runs once, when start-up first ends (the page's finish_startup or the splash's skip), on the command's
  // thread: the work kept back from start-up may begin.
  std::function<void()> startup_ended;
  // Ends the program as closing the main window does (the exit flush).
  std::function<void()> quit;
  // Starts a new copy of the program and ends this one.
  std::function<void()> restart;
};

void register_app_commands(CommandRegistry& registry, std::shared_ptr<app::WindowShell> shell,
                           std::shared_ptr<app::StartupState> startup, AppControls controls);

}  // namespace velkor::shell
