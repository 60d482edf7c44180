#pragma once
// Process-wide facts about start-up that the splash, the frontend's readiness command and the start-up
// watchdog share without locks.

#include <atomic>
#include <cstdint>

namespace velkor::shell {

// Set once the frontend has reported the end of start-up.
inline std::atomic<bool> STARTUP_FINISHED{false};

// Milliseconds since the Unix epoch of the latest start-up activity (splash progress, the watchdog's own
// start); 0 when none was recorded.
inline std::atomic<std::uint64_t> LAST_ACTIVITY_MS{0};

}  // namespace velkor::shell
