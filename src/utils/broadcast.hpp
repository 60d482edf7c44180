#pragma once
// One sender, many receivers, each seeing every value sent after it subscribed. The buffer keeps the
// last `capacity` values; a receiver that falls further behind is told how many it missed and goes on
// from the oldest value still kept, so a slow reader never slows the sender.
//
// A receiver either waits in `recv`, or is given a wake-up call when it subscribes and reads with
// `try_recv` or `take` when called: the call comes when a value arrives for a receiver that had read everything,
// when the receiver falls more than the buffer behind (once per fall), and on close. It runs on the
// sender's thread under the channel's lock, so it must only signal (post to the reader's executor) and
// never call back into the channel; once the receiver is destroyed it is not called any more.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/recv_error.hpp"

namespace velkor {

template <typename T>
class Broadcast {
  // A receiver's place, kept by the channel so that a send can tell whom to wake; under the lock.
  struct Slot {
    std::uint64_t next = 0;
    std::function<void()> wake;
    bool armed = true;      // it has read everything: the next value wakes it
    bool lag_told = false;  // woken for its current fall behind
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> buffer;     // the values with sequence numbers [next_seq - buffer.size(), next_seq)
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    std::vector<Slot*> woken;  // the receivers with a wake-up call
    bool closed = false;

    std::uint64_t oldest() const { return next_seq - buffer.size(); }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), slot_(std::move(o.slot_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        slot_ = std::move(o.slot_);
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
      auto& next = slot_->next;
      const bool ready =
          state_->arrived.wait_for(lock, timeout, [&] { return state_->closed || next < state_->next_seq; });
      if (!ready) {
        slot_->armed = true;
        return std::unexpected(RecvError::timeout());
      }
      if (next >= state_->next_seq) return std::unexpected(RecvError::closed());
      if (auto lag = catch_up()) return std::unexpected(*lag);
      return state_->buffer[static_cast<std::size_t>(next++ - state_->oldest())];
    }

    [[nodiscard]] std::expected<T, RecvError> try_recv() { return recv(std::chrono::nanoseconds::zero()); }

    // Up to `max` of the values waiting, appended to `out` in order, without waiting and under one lock:
    // how many were taken. Once it has taken everything sent so far (none waiting included), the next value
    // sent wakes this receiver. Lagged as recv reports it, before anything is taken; Closed once nothing is
    // left to take.
    [[nodiscard]] std::expected<std::size_t, RecvError> take(std::vector<T>& out, std::size_t max) {
      std::lock_guard lock(state_->mutex);
      auto& next = slot_->next;
      if (auto lag = catch_up()) return std::unexpected(*lag);
      const std::uint64_t oldest = state_->oldest();
      std::size_t taken = 0;
      for (; taken < max && next < state_->next_seq; ++taken) {
        out.push_back(state_->buffer[static_cast<std::size_t>(next++ - oldest)]);
      }
      if (next == state_->next_seq) {
        if (taken == 0 && state_->closed) return std::unexpected(RecvError::closed());
        slot_->armed = true;
      }
      return taken;
    }

    // How many values this receiver has lost so far (its next receive reports them), without taking
    // anything; nothing while it is within the buffer.
    [[nodiscard]] std::optional<std::uint64_t> missed() const {
      std::lock_guard lock(state_->mutex);
      const std::uint64_t oldest = state_->oldest();
      if (slot_->next >= oldest) return std::nullopt;
      return oldest - slot_->next;
    }

   private:
    friend class Broadcast;
    // Under the lock: when values were dropped before this receiver took them, moves it to the oldest kept
    // one and answers how many it lost.
    std::optional<RecvError> catch_up() {
      const std::uint64_t oldest = state_->oldest();
      if (slot_->next >= oldest) return std::nullopt;
      const std::uint64_t lost = oldest - slot_->next;
      slot_->next = oldest;
      slot_->lag_told = false;
      return RecvError::lagged(lost);
    }
    Receiver(std::shared_ptr<State> state, std::unique_ptr<Slot> slot)
        : state_(std::move(state)), slot_(std::move(slot)) {}
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        std::erase(state_->woken, slot_.get());
      }
      state_.reset();
      slot_.reset();
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<Slot> slot_;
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
      const std::uint64_t oldest = state_->oldest();
      for (Slot* slot : state_->woken) {
        if (slot->armed) {
          slot->armed = false;
          slot->wake();
        } else if (slot->next < oldest && !slot->lag_told) {
          slot->lag_told = true;
          slot->wake();
        }
      }
    }
    state_->arrived.notify_all();
    return receivers;
  }

  // A receiver of the values sent from now on; `wake`, when given, is its wake-up call (see above).
  Receiver subscribe(std::function<void()> wake = {}) {
    auto slot = std::make_unique<Slot>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    slot->next = state_->next_seq;
    slot->wake = std::move(wake);
    if (slot->wake) state_->woken.push_back(slot.get());
    return Receiver(state_, std::move(slot));
  }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) {
        state_->closed = true;
        for (Slot* slot : state_->woken) slot->wake();
      }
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

// A text shared by every receiver: sent once, handed to each by reference instead of copied.
using SharedText = std::shared_ptr<const std::string>;

class TextBroadcast : public Broadcast<SharedText> {
 public:
  using Broadcast<SharedText>::Broadcast;
  std::size_t send(std::string text) { return send(std::make_shared<const std::string>(std::move(text))); }
  std::size_t send(SharedText text) { return Broadcast<SharedText>::send(std::move(text)); }
};

}  // namespace velkor
