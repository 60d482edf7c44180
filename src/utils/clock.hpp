#pragma once
// Time source that code with timers and time-outs takes by reference, so tests can drive it.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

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
  // Sleeps until the wall clock reads `deadline` or until `stop` is requested; false when stopped. The
  // deadline is the wall clock's: a suspend of the machine, which `sleep_for` does not count, or a change
  // of its clock still ends the sleep when the wall clock reaches it. Without an override it is
  // `sleep_for` of the time left.
  virtual bool sleep_until(Wall::time_point deadline, std::stop_token stop = {}) const {
    const std::chrono::nanoseconds left = deadline - wall_now();
    return sleep_for(left.count() > 0 ? left : std::chrono::nanoseconds(0), std::move(stop));
  }
};

// The real clock.
const Clock& system_clock();

// `secs` whole seconds as a time span; a count too large for one (some 292 years) gives the longest span,
// which a sleep or wait takes as "until stopped".
std::chrono::nanoseconds seconds_span(std::uint64_t secs);

// Milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t now_unix_ms(const Clock& clock = system_clock());

// Local time as RFC 3339 with the numeric offset (+hh:mm, never Z) and 0, 3, 6 or 9 fraction digits, the
// fewest that show the instant exactly: 2025-03-01T14:05:09.123+08:00.
std::string local_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace velkor
