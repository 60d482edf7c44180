/*
 * Implements the real clock on the standard steady and system clocks, along with helpers that turn
 * times into spans, milliseconds and text. One stateless RealClock serves the whole process
 * through system_clock(). Its interruptible sleeps go to the stop-aware waits, whose result is
 * negated because they report a stop as true.
 */
#include "utils/clock.hpp"

#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "utils/cancel.hpp"

namespace velkor {
namespace {

class RealClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    // A token without a stop state can never be signalled, so a plain sleep is enough.
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !wait_for_stop(stop, d);
  }
  bool sleep_until(Wall::time_point deadline, std::stop_token stop) const override {
    return !wait_for_stop_until(stop, deadline);
  }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

std::chrono::nanoseconds seconds_span(std::uint64_t secs) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  // Converting more than 9'223'372'036 seconds would overflow 64-bit nanoseconds.
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::int64_t now_unix_ms(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  // Flooring keeps nanos non-negative before the epoch: -0.25 s splits into -1 s and 750'000'000
  // ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const auto nanos = (ns - secs).count();
  std::string frac;
  if (nanos != 0) {
    frac = nanos % 1'000'000 == 0 ? fmt::format(".{:03}", nanos / 1'000'000)
           : nanos % 1'000 == 0   ? fmt::format(".{:06}", nanos / 1'000)
                                  : fmt::format(".{:09}", nanos);
  }
  // The sign is split off before dividing, so -12600 s prints as -03:30.
  const long off = tm.tm_gmtoff;
  const long abs_off = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
}

}  // namespace velkor
