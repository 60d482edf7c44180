#pragma once
// When the latest run started and ended, as the run service stamps them and the interrupt and retry
// answers read them: ms since the Unix epoch, 0 = never.

#include <atomic>
#include <cstdint>

#include "utils/clock.hpp"

namespace velkor::app {

// Whole seconds from `stamp_ms` to now; -1 for 0 (never). A stamp in the future counts as 0.
inline std::int64_t seconds_since_stamp(std::uint64_t stamp_ms, const Clock& clock) {
  if (stamp_ms == 0) return -1;
  const auto now = static_cast<std::uint64_t>(now_unix_ms(clock));
  const std::uint64_t diff = now > stamp_ms ? now - stamp_ms : 0;
  return static_cast<std::int64_t>(diff / 1000);
}

struct RunStamps {
  std::atomic<std::uint64_t>& started_at_ms;
  std::atomic<std::uint64_t>& completed_at_ms;
  const Clock* clock = &system_clock();

  void record_start() const { started_at_ms.store(static_cast<std::uint64_t>(now_unix_ms(*clock))); }
  std::int64_t since_start() const { return seconds_since_stamp(started_at_ms.load(), *clock); }
  std::int64_t since_completion() const { return seconds_since_stamp(completed_at_ms.load(), *clock); }
};

}  // namespace velkor::app
