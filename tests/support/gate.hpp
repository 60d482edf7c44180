#pragma once
// A one-shot gate a thread of the code under test waits at until the test opens it. Every wait is bounded,
// so a test that fails never leaves a thread waiting for ever.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velkor::testing {

class Gate {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Tells that a thread has come to the gate, then waits until it is opened; false when it was not within
  // `bound`.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, bound, [&] { return open_; });
  }
  // Whether a thread came to the gate within `bound`.
  bool wait_arrived(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return arrived_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool arrived_ = false;
};

}  // namespace velkor::testing
