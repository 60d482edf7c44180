#pragma once
// The start-up watchdog. The main window stays hidden behind the splash until the frontend reports that
// it has finished starting; if the frontend hangs the user would see nothing at all. The watchdog waits
// for that report and, once the splash has shown no progress for the time-out, forces the main window
// open and tells the user through the HUD. It fires at most once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "app/startup_state.hpp"
#include "app/window_shell.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor::shell {

inline constexpr const char* kStartupTimeoutEnv = "VELKOR_STARTUP_TIMEOUT_SECS";
inline constexpr std::uint64_t kDefaultStartupTimeoutSecs = 45;
inline constexpr std::chrono::seconds kStartupGuardTick{3};

// The time-out from the variable's raw value: absent, not UTF-8, or not an unsigned decimal (after
// trimming white space; one leading "+" allowed) gives the default. 0 turns the watchdog off.
std::uint64_t parse_startup_timeout(std::optional<std::string_view> raw);
std::uint64_t startup_timeout_from_env();

namespace startup_guard {
// The forced opening: reload, show and focus the main window, close the splash, and show the HUD notice.
void fire(app::WindowShell& shell, std::uint64_t idle_ms, std::uint64_t timeout_secs);
}  // namespace startup_guard

class StartupGuard {
 public:
  StartupGuard(std::shared_ptr<app::WindowShell> shell, std::shared_ptr<app::StartupState> startup,
               const Clock& clock = system_clock(), std::chrono::nanoseconds tick = kStartupGuardTick);
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  ~StartupGuard();

  // Reads the time-out from the environment and starts the "startup-guard" thread (nothing with a
  // time-out of 0). Silence is counted from this call. A second start while running does nothing.
  void start();
  void start(std::uint64_t timeout_secs);
  // Ends the thread if it still waits, and joins it.
  void stop();
  bool running() const { return thread_.joinable(); }
  // The thread has ended by itself or by stop(): the frontend became ready, the watchdog fired, or it
  // failed (logged).
  bool done() const { return done_.load(); }

 private:
  void run(std::uint64_t timeout_secs);

  std::shared_ptr<app::WindowShell> shell_;
  std::shared_ptr<app::StartupState> startup_;
  const Clock& clock_;
  std::chrono::nanoseconds tick_;
  CancelFlag stop_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace velkor::shell
