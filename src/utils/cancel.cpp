#include "utils/cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velkor {

struct CancelFlag::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
}

void CancelFlag::reset() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled.store(false, std::memory_order_release);
}

bool CancelFlag::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelFlag::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

}  // namespace velkor
