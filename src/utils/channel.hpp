#pragma once
// A multi-producer, multi-consumer queue with an optional capacity and timed operations.
// Closing it stops senders at once; receivers still drain what was sent, then see Closed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "utils/recv_error.hpp"

namespace velkor {

enum class SendError : std::uint8_t {
  Full,    // a bounded channel had no room in time
  Closed,  // the channel is closed; the value was not sent
};

template <typename T>
class Channel {
 public:
  // nullopt: unbounded.
  explicit Channel(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {
    if (capacity_ && *capacity_ == 0) capacity_ = 1;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends `value`, waiting up to `timeout` for room in a bounded channel (an unbounded one never waits).
  [[nodiscard]] std::expected<void, SendError> send(T value, std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero()) {
    std::unique_lock lock(mutex_);
    const bool ready = not_full_.wait_for(lock, timeout, [&] { return closed_ || has_room(); });
    if (closed_) return std::unexpected(SendError::Closed);
    if (!ready) return std::unexpected(SendError::Full);
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  [[nodiscard]] std::expected<void, SendError> try_send(T value) { return send(std::move(value), std::chrono::nanoseconds::zero()); }

  // The oldest value, waiting up to `timeout` for one.
  [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); })) {
      return std::unexpected(RecvError::timeout());
    }
    if (items_.empty()) return std::unexpected(RecvError::closed());
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  [[nodiscard]] std::expected<T, RecvError> try_recv() { return recv_for(std::chrono::nanoseconds::zero()); }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  bool has_room() const { return !capacity_ || items_.size() < *capacity_; }

  std::optional<std::size_t> capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velkor
