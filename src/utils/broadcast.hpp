#pragma once
// One sender, many receivers, each seeing every value sent after it subscribed. The buffer keeps the
// last `capacity` values; a receiver that falls further behind is told how many it missed and goes on
// from the oldest value still kept, so a slow reader never slows the sender.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>

#include "utils/recv_error.hpp"

namespace velkor {

template <typename T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> buffer;     // the values with sequence numbers [next_seq - buffer.size(), next_seq)
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        next_ = o.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, waiting up to `timeout`. Lagged reports the values dropped for this receiver
    // (the next call returns the oldest kept one); Closed comes after every kept value was received.
    [[nodiscard]] std::expected<T, RecvError> recv(std::chrono::nanoseconds timeout) {
      std::unique_lock lock(state_->mutex);
      const bool ready =
          state_->arrived.wait_for(lock, timeout, [&] { return state_->closed || next_ < state_->next_seq; });
      if (!ready) return std::unexpected(RecvError::timeout());
      if (next_ >= state_->next_seq) return std::unexpected(RecvError::closed());
      const std::uint64_t oldest = state_->next_seq - state_->buffer.size();
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return std::unexpected(RecvError::lagged(missed));
      }
      return state_->buffer[static_cast<std::size_t>(next_++ - oldest)];
    }

    [[nodiscard]] std::expected<T, RecvError> try_recv() { return recv(std::chrono::nanoseconds::zero()); }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}
    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Receivers see Closed once they have drained the kept values.
  ~Broadcast() { close(); }

  // Never blocks. Answers how many receivers will see the value; with none it is dropped.
  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return 0;
      receivers = state_->receivers;
      state_->buffer.push_back(std::move(value));
      if (state_->buffer.size() > state_->capacity) state_->buffer.pop_front();
      ++state_->next_seq;
    }
    state_->arrived.notify_all();
    return receivers;
  }

  // A receiver of the values sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->arrived.notify_all();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor
