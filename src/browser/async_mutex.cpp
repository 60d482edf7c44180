#include "browser/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace velkor::browser {

namespace asio = boost::asio;

// One suspended lock call. Its channel carries the verdict (true: the mutex is its own now), sent once,
// either by unlock() or by the waiter's bound; which of the two is decided under the state's lock.
struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : verdict(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> verdict;
};

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

namespace {

// Ends a bounded wait that is still queued when its bound runs out. Holds the state, not the mutex, so a
// timer that outlives a granted wait touches nothing that is gone.
template <typename State, typename Waiter>
asio::awaitable<void> expire(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter,
                             std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard guard(state->mutex);
  const auto it = std::find(state->waiters.begin(), state->waiters.end(), waiter);
  if (it == state->waiters.end()) co_return;  // already handed the mutex
  state->waiters.erase(it);
  (void)waiter->verdict.try_send(boost::system::error_code{}, false);
}

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncLock& AsyncLock::operator=(AsyncLock&& o) noexcept {
  if (this != &o) {
    release();
    mutex_ = std::exchange(o.mutex_, nullptr);
  }
  return *this;
}

void AsyncLock::release() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

asio::awaitable<AsyncLock> AsyncMutex::lock(std::optional<std::chrono::milliseconds> bound) {
  const auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      co_return AsyncLock(this);
    }
    state_->waiters.push_back(waiter);
  }
  if (bound) {
    auto timeout = expire(state_, waiter, *bound);
    asio::co_spawn(ex, std::move(timeout), asio::detached);
  }
  boost::system::error_code ec;
  const bool granted = co_await waiter->verdict.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return granted ? AsyncLock(this) : AsyncLock();
  // The wait itself was cancelled. A verdict sent meanwhile is in the channel: a mutex handed over is
  // passed on, never kept by a caller that has gone.
  bool pass_on = false;
  {
    std::lock_guard guard(state_->mutex);
    if (std::erase(state_->waiters, waiter) == 0) {
      (void)waiter->verdict.try_receive([&](boost::system::error_code, bool handed) { pass_on = handed; });
    }
  }
  if (pass_on) unlock();
  co_return AsyncLock();
}

AsyncLock AsyncMutex::try_lock() {
  std::lock_guard guard(state_->mutex);
  if (state_->locked) return AsyncLock();
  state_->locked = true;
  return AsyncLock(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard guard(state_->mutex);
  return state_->locked;
}

void AsyncMutex::unlock() {
  std::lock_guard guard(state_->mutex);
  if (state_->waiters.empty()) {
    state_->locked = false;
    return;
  }
  auto next = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  // The mutex stays locked: it passes to `next`. The channel buffers the verdict, so a waiter that has not
  // started to receive yet still gets it.
  (void)next->verdict.try_send(boost::system::error_code{}, true);
}

}  // namespace velkor::browser
