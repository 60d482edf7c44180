#pragma once
// A fake clock that lets a test act between the polls of a wait: `on_sleep` runs at every sleep, with
// the number of that sleep (from 1), before the time moves on.

#include <functional>

#include "support/fake_clock.hpp"

namespace velkor::testing {

class ScriptedClock final : public Clock {
 public:
  std::function<void(int sleep_number)> on_sleep;

  Steady::time_point now() const override { return fake.now(); }
  Wall::time_point wall_now() const override { return fake.wall_now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) const override {
    if (on_sleep) on_sleep(fake.sleeps() + 1);
    return fake.sleep_for(d, stop);
  }
  int sleeps() const { return fake.sleeps(); }

  FakeClock fake;
};

}  // namespace velkor::testing
