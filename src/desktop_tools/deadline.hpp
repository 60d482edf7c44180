#pragma once
// A time limit that stops work through its stop source: once `limit` has passed it requests the stop,
// unless it is dismissed first by going out of scope (which joins its thread at once).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velkor::desktop_tools {

class Deadline {
 public:
  Deadline(std::stop_source target, std::chrono::milliseconds limit)
      : thread_([this, target, limit](std::stop_token dismissed) mutable {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, dismissed, limit, [] { return false; }) && !dismissed.stop_requested()) {
            passed_ = true;
            target.request_stop();
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the limit passed (and the stop was requested by it).
  bool passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool passed_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace velkor::desktop_tools
