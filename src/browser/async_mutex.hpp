#pragma once
// A mutex for coroutines: a waiter suspends instead of blocking its thread, waits in arrival order, and may
// give up after a bound. Hand-over is decided under one lock, so a waiter whose bound runs out at the moment
// the mutex is handed to it still takes it: the mutex is never lost. Locks must not outlive the mutex.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace velkor::browser {

class AsyncMutex;

// Holds an AsyncMutex until it goes (or release() is called).
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncLock(AsyncLock&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { release(); }

  bool owns() const { return mutex_ != nullptr; }
  void release();

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the mutex is free and takes it; with a bound, an empty lock when it ran out first.
  boost::asio::awaitable<AsyncLock> lock(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // Takes the mutex when it is free now.
  AsyncLock try_lock();
  bool is_locked() const;

 private:
  friend class AsyncLock;
  struct Waiter;
  void unlock();

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkor::browser
