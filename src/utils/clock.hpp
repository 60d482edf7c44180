#pragma once
// Time source that code with timers and time-outs takes by reference, so tests can drive it.

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace velkor {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  virtual ~Clock() = default;

  virtual Steady::time_point now() const = 0;
  virtual Wall::time_point wall_now() const = 0;
  // Sleeps for `d` or until `stop` is requested (woken by the request, not by polling); false when
  // stopped. A fake clock advances itself instead.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) const = 0;
};

// The real clock.
const Clock& system_clock();

// Milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t now_unix_ms(const Clock& clock = system_clock());

}  // namespace velkor
