#pragma once
// Runs a browser coroutine to its end from a test thread, within a bound; a time-out fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "support/log_capture.hpp"
#include "utils/asio_runtime.hpp"

namespace velkor::browser::test {

template <typename Awaitable>
auto run(Runtime& rt, Awaitable task, std::chrono::milliseconds bound = std::chrono::seconds(90)) {
  auto r = rt.block_on(std::move(task), bound);
  if (!r) throw std::runtime_error("coroutine failed: " + r.error().to_string());
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// Messages logged so far that contain `needle`.
inline std::size_t count_logged(const testing::LogCapture& log, const std::string& needle) {
  return log.matching(needle).size();
}

// Waits (bounded) until `needle` has been logged at least `count` times; the pump logs on its own task.
inline bool wait_logged(const testing::LogCapture& log, const std::string& needle, std::size_t count = 1,
                        std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (count_logged(log, needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A started runtime for one test.
struct StartedRuntime {
  StartedRuntime() {
    if (!rt.start()) throw std::runtime_error("runtime did not start");
  }
  Runtime rt{2};
};

}  // namespace velkor::browser::test
