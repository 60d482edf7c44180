#pragma once
// The watchdog of a background ledger.

#include <chrono>
#include <thread>

#include "tools/background_ledger.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace velkor::tools {

// How often the watchdog looks.
inline constexpr std::chrono::seconds kWatchdogInterval{60};

// Every kWatchdogInterval it kills the expired entries and drops the ended ones. Owns its thread
// ("bg-task-watchdog"); stop() wakes it and joins. A pass that throws is logged; the thread goes on.
class BackgroundTaskWatchdog {
 public:
  BackgroundTaskWatchdog(BackgroundTaskRegistry& ledger, const Clock& clock);
  ~BackgroundTaskWatchdog();
  BackgroundTaskWatchdog(const BackgroundTaskWatchdog&) = delete;
  BackgroundTaskWatchdog& operator=(const BackgroundTaskWatchdog&) = delete;

  // Starts the thread; a second start while it runs does nothing. Fails when no thread can be started
  // (listing still drops ended entries then).
  [[nodiscard]] Status start();
  void stop();
  bool running() const { return thread_.joinable(); }

  // One pass, as the thread runs it after each wait.
  void run_pass();

 private:
  void run(const std::stop_token& stop);

  BackgroundTaskRegistry& ledger_;
  const Clock& clock_;
  // Its stop ends the wait between passes at once.
  std::jthread thread_;
};

}  // namespace velkor::tools
