#pragma once
// A clock that only moves when told to. sleep_for advances it instead of sleeping, so loops with
// waits run instantly and deterministically; other threads can wait for a sleeper to arrive. A clock
// that holds its sleepers (hold_sleepers) lets a sleep end only when advance() reaches its end or its
// stop is requested, so a test can act while a wait is asleep.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "utils/clock.hpp"

namespace velkor::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Wall::time_point wall_start = Wall::time_point(std::chrono::seconds(1'700'000'000)));

  Steady::time_point now() const override;
  Wall::time_point wall_now() const override;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) const override;
  // Until the wall clock reads `deadline`: advances both clocks to it, or, while holding its sleepers,
  // waits for advance() or set_wall() to bring the wall clock there (set_wall alone moves the wall clock
  // as a suspend of the machine does, the steady clock standing still).
  bool sleep_until(Wall::time_point deadline, std::stop_token stop = {}) const override;

  void advance(std::chrono::nanoseconds d);
  // From now on each sleep waits for advance() to reach its end (true) or for its stop (false).
  void hold_sleepers() { holding_ = true; }
  void set_wall(Wall::time_point t);
  // Number of sleep_for calls so far.
  int sleeps() const { return sleeps_.load(); }
  std::chrono::nanoseconds total_slept() const;

 private:
  mutable std::mutex mutex_;
  Steady::time_point steady_;
  Wall::time_point wall_;
  mutable std::atomic<int> sleeps_{0};
  std::atomic<bool> holding_{false};
  mutable std::condition_variable_any moved_;
  mutable std::chrono::nanoseconds slept_{0};
};

}  // namespace velkor::testing
