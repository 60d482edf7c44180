#pragma once
// Facts about start-up that the splash, the frontend's readiness command and the start-up watchdog share
// without locks. One per application, held by its services; tests build their own.

#include <atomic>
#include <cstdint>

namespace velkor::app {

struct StartupState {
  // Set once the frontend has reported the end of start-up.
  std::atomic<bool> finished{false};
  // Milliseconds since the Unix epoch of the latest start-up activity (splash progress, the watchdog's own
  // start); 0 when none was recorded.
  std::atomic<std::uint64_t> last_activity_ms{0};
};

}  // namespace velkor::app
