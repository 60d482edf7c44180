#include "utils/cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace velkor {

// ---- StopSource -------------------------------------------------------------------------------------------

struct StopSource::State {
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source;
  // Registered on the parent's token; deregistered when this state goes, so a parent outliving many
  // children does not collect their callbacks.
  std::optional<std::stop_callback<Forward>> link;
};

StopSource::StopSource() : state_(std::make_shared<State>()) {}

StopSource StopSource::linked_to(std::stop_token parent) {
  StopSource out;
  if (parent.stop_possible()) out.state_->link.emplace(std::move(parent), State::Forward{out.state_->source});
  return out;
}

bool StopSource::request_stop() const noexcept { return state_->source.request_stop(); }
bool StopSource::stop_requested() const noexcept { return state_->source.stop_requested(); }
std::stop_token StopSource::token() const noexcept { return state_->source.get_token(); }

bool wait_for_stop(const std::stop_token& token, std::chrono::nanoseconds timeout) {
  if (token.stop_requested()) return true;
  if (!token.stop_possible()) return false;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, token, timeout, [] { return false; }) || token.stop_requested();
}

// ---- CancelFlag -------------------------------------------------------------------------------------------

struct CancelFlag::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::stop_source generation;  // guarded by mutex
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
    state_->generation.request_stop();
  }
  state_->cv.notify_all();
}

void CancelFlag::reset() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled.store(false, std::memory_order_release);
  if (state_->generation.stop_requested()) state_->generation = std::stop_source();
}

bool CancelFlag::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelFlag::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

std::stop_token CancelFlag::token() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation.get_token();
}

}  // namespace velkor
