/*
 * Keeps a steady and a wall time that move only when told to, so code that sleeps runs without
 * real waiting. With holding_ off, a sleep moves both times itself and returns at once. With it
 * on, the sleeper blocks on moved_ until another thread's advance or set_wall brings the time it
 * needs, or a stop is requested. The times and slept_ are touched under mutex_.
 */
#include "fake_clock.hpp"

#include <algorithm>

namespace velkor::testing {

FakeClock::FakeClock(Wall::time_point wall_start) : steady_(Steady::time_point(std::chrono::hours(1))), wall_(wall_start) {}

Clock::Steady::time_point FakeClock::now() const {
  std::lock_guard l(mutex_);
  return steady_;
}

Clock::Wall::time_point FakeClock::wall_now() const {
  std::lock_guard l(mutex_);
  return wall_;
}

// A held sleep is counted once its end is fixed: a test that waits for the count and then advances the
// clock always moves it past that end.
bool FakeClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const {
  if (stop.stop_requested()) {
    ++sleeps_;
    return false;
  }
  if (holding_) {
    std::unique_lock l(mutex_);
    const auto until = steady_ + d;
    ++sleeps_;
    // False means the stop came before the end was reached; slept_ then stays as it was.
    if (!moved_.wait(l, stop, [&] { return steady_ >= until; })) return false;
    slept_ += d;
    return true;
  }
  ++sleeps_;
  std::lock_guard l(mutex_);
  auto* self = const_cast<FakeClock*>(this);
  self->steady_ += d;
  self->wall_ += std::chrono::duration_cast<Wall::duration>(d);
  slept_ += d;
  return true;
}

bool FakeClock::sleep_until(Wall::time_point deadline, std::stop_token stop) const {
  if (stop.stop_requested()) {
    ++sleeps_;
    return false;
  }
  if (holding_) {
    std::unique_lock l(mutex_);
    const auto from = wall_;
    ++sleeps_;
    if (!moved_.wait(l, stop, [&] { return wall_ >= deadline; })) return false;
    // Counts the span asked for, not how far the clock went: from 10 s to a deadline of 15 s adds
    // 5 s, even after an advance of 60 s.
    slept_ += std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - from));
    return true;
  }
  ++sleeps_;
  std::lock_guard l(mutex_);
  // A deadline already past gives zero, so neither time runs backwards.
  const auto d = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - wall_));
  auto* self = const_cast<FakeClock*>(this);
  self->steady_ += d;
  self->wall_ += std::chrono::duration_cast<Wall::duration>(d);
  slept_ += d;
  return true;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard l(mutex_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  moved_.notify_all();
}

void FakeClock::set_wall(Wall::time_point t) {
  {
    std::lock_guard l(mutex_);
    // steady_ stays put, so this can release a held sleep_until but not a held sleep_for.
    wall_ = t;
  }
  moved_.notify_all();
}

std::chrono::nanoseconds FakeClock::total_slept() const {
  std::lock_guard l(mutex_);
  return slept_;
}

}  // namespace velkor::testing
