#include "utils/clock.hpp"

#include <thread>

#include "utils/cancel.hpp"

namespace velkor {
namespace {

class RealClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !wait_for_stop(stop, d);
  }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

std::int64_t now_unix_ms(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace velkor
