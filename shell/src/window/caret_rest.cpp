#include "src/window/caret_rest.hpp"

#include <glib.h>

#include <utility>

namespace velkor::shell::window {

// With a timeout of 10000 ms and a blink of 1200 ms the quarter is 300, the division rounds 9700 /
// 1200 up to 9 cycles, and the result is 9 * 1200 + 300 = 11100 ms; 8 cycles would give 9900,
// short of the timeout. A blink time of zero or less has no phase to meet and must not reach the
// division.
std::chrono::milliseconds caret_rest_delay(std::chrono::milliseconds timeout, std::chrono::milliseconds blink_time) {
  const auto quarter = blink_time / 4;
  if (blink_time <= std::chrono::milliseconds::zero()) return timeout;
  if (timeout <= quarter) return quarter;
  const auto cycles = (timeout - quarter + blink_time - std::chrono::milliseconds(1)) / blink_time;
  return cycles * blink_time + quarter;
}

struct CaretRest::Impl {
  std::chrono::milliseconds delay;
  std::function<void()> rest;
  std::function<void()> wake;
  gint64 last_input_us = 0;
  guint timer = 0;
  bool resting = false;

  // The timer is armed once per stretch of input rather than at every key: when it fires before the
  // delay has passed since the last input, it waits the rest of it.
  void arm(gint64 wait_us) {
    // Rounded up to whole milliseconds, so a remainder of 1 us waits 1 ms and not 0.
    const auto ms = static_cast<guint>((wait_us + 999) / 1000);
    timer = g_timeout_add(ms, &Impl::fired, this);
  }

  static gboolean fired(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // This source ends with the return below, so its id is dropped first; arm may then store a new
    // one.
    self->timer = 0;
    const gint64 due = self->last_input_us + std::chrono::microseconds(self->delay).count();
    const gint64 now = g_get_monotonic_time();
    if (now < due) {
      self->arm(due - now);
    } else {
      self->resting = true;
      self->rest();
    }
    return G_SOURCE_REMOVE;
  }
};

CaretRest::CaretRest(std::chrono::milliseconds timeout, std::chrono::milliseconds blink_time, std::function<void()> rest,
                     std::function<void()> wake)
    : impl_(std::make_unique<Impl>()) {
  impl_->delay = caret_rest_delay(timeout, blink_time);
  impl_->rest = std::move(rest);
  impl_->wake = std::move(wake);
}

CaretRest::~CaretRest() {
  // The timer holds a bare pointer to Impl and must go before it does.
  if (impl_->timer != 0) g_source_remove(impl_->timer);
  // Ending while at rest still runs wake, so each rest is paired with one.
  if (impl_->resting) impl_->wake();
}

void CaretRest::input() {
  impl_->last_input_us = g_get_monotonic_time();
  if (impl_->resting) {
    impl_->resting = false;
    impl_->wake();
  }
  if (impl_->timer == 0) impl_->arm(std::chrono::microseconds(impl_->delay).count());
}

bool CaretRest::resting() const { return impl_->resting; }

}  // namespace velkor::shell::window
