#pragma once
// Waiting for a state another thread or process reaches: polled, bounded, never a fixed sleep.

#include <chrono>
#include <thread>

namespace velkor::testing {

// Polls `done` until it holds or `limit` has passed; the last answer.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velkor::testing
