#pragma once
// The threads tool handlers run on. A handler whose call timed out or was cancelled keeps its thread until
// it returns (nothing can stop a blocking handler from outside), so a fixed set of threads would let a few
// hung handlers starve every later call. The pool therefore starts threads on demand up to a generous cap,
// and warns once each time its load climbs near that cap, which points at handlers that never return.

#include <atomic>
#include <cstddef>
#include <memory>

#include "utils/blocking_pool.hpp"

namespace velkor::tools {

inline constexpr std::size_t kToolHandlerThreads = 64;
inline constexpr std::size_t kToolHandlerQueue = 256;

class ToolHandlerPool {
 public:
  explicit ToolHandlerPool(std::size_t max_threads = kToolHandlerThreads, std::size_t max_queue = kToolHandlerQueue);

  template <typename F>
  auto submit(F&& fn) {
    auto handle = pool_.submit(std::forward<F>(fn));
    if (handle) note_load();
    return handle;
  }

  // The load (tasks running or waiting) at which the warning is logged: three quarters of the cap.
  std::size_t warn_threshold() const { return warn_at_; }
  BlockingPool& pool() { return pool_; }

 private:
  void note_load();

  BlockingPool pool_;
  std::size_t warn_at_;
  std::atomic<bool> warned_{false};
};

}  // namespace velkor::tools
