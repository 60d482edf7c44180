#include "src/window/later_start_close.hpp"

namespace velkor::shell::window {
namespace {

// X server times are 32-bit milliseconds that wrap about every 49 days; one is before another when the
// way forward from it is the shorter one.
bool x_time_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

}  // namespace

void LaterStartClose::started(std::uint32_t server_time, std::chrono::steady_clock::time_point at) {
  if (server_time == 0) {
    last_.reset();
    return;
  }
  last_ = Start{server_time, at};
}

bool LaterStartClose::predates_start(std::uint32_t user_time, std::chrono::steady_clock::time_point at) const {
  if (!last_ || user_time == 0) return false;
  if (at < last_->at || at - last_->at > kLaterStartCloseBound) return false;
  return x_time_before(user_time, last_->server_time);
}

}  // namespace velkor::shell::window
