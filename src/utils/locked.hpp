#pragma once
// A value guarded by its own lock: the only way to reach the value is through a guard.
// A holder that leaves by an exception marks the value poisoned; tolerant users carry on with lock(),
// strict users ask lock_checked() and get the poisoned-lock error instead.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "utils/error.hpp"

namespace velkor {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

inline VelkorError poisoned_lock_error() { return VelkorError::agent(kPoisonedLockText); }

template <typename T, typename Mutex = std::mutex>
class Locked {
 public:
  template <typename Lock, typename Ref>
  class Guard {
   public:
    Guard(Lock lock, Ref value, bool* poisoned)
        : lock_(std::move(lock)), value_(&value), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept
        : lock_(std::move(o.lock_)), value_(o.value_), poisoned_(o.poisoned_), exceptions_(o.exceptions_) {
      o.poisoned_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (poisoned_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
    }
    auto* operator->() const { return value_; }
    auto& operator*() const { return *value_; }
    // Marks the value poisoned explicitly (a holder that failed without throwing).
    void poison() { if (poisoned_ != nullptr) *poisoned_ = true; }

   private:
    Lock lock_;
    std::remove_reference_t<Ref>* value_;
    bool* poisoned_;
    int exceptions_;
  };

  using WriteGuard = Guard<std::unique_lock<Mutex>, T&>;

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Tolerant: takes the lock even when poisoned.
  WriteGuard lock() { return WriteGuard(std::unique_lock<Mutex>(mutex_), value_, &poisoned_); }

  // Strict: fails with the poisoned-lock error when an earlier holder failed inside.
  [[nodiscard]] std::expected<WriteGuard, VelkorError> lock_checked() {
    std::unique_lock<Mutex> l(mutex_);
    if (poisoned_) return std::unexpected(poisoned_lock_error());
    return WriteGuard(std::move(l), value_, &poisoned_);
  }

  // Shared access, only for shared mutexes.
  auto read() const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    return Guard<std::shared_lock<Mutex>, const T&>(std::shared_lock<Mutex>(mutex_), value_, nullptr);
  }

  auto read_checked() const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    using G = Guard<std::shared_lock<Mutex>, const T&>;
    std::shared_lock<Mutex> l(mutex_);
    if (poisoned_) return std::expected<G, VelkorError>(std::unexpected(poisoned_lock_error()));
    return std::expected<G, VelkorError>(G(std::move(l), value_, nullptr));
  }

  // As read_checked(), without waiting: nothing while a writer holds the lock.
  auto try_read_checked() const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    using G = Guard<std::shared_lock<Mutex>, const T&>;
    using Read = std::expected<G, VelkorError>;
    std::shared_lock<Mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::optional<Read>();
    if (poisoned_) return std::optional<Read>(std::unexpected(poisoned_lock_error()));
    return std::optional<Read>(G(std::move(l), value_, nullptr));
  }

  bool is_poisoned() const {
    std::unique_lock<Mutex> l(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::unique_lock<Mutex> l(mutex_);
    poisoned_ = false;
  }

 private:
  mutable Mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

template <typename T>
using RwLocked = Locked<T, std::shared_mutex>;

// Whether the value held (a pointer) is set, found without waiting: while a writer holds the lock this very
// moment, as the last look that got in found it. A poisoned value is not set.
template <typename T>
bool is_set_without_waiting(const RwLocked<T>& locked, std::atomic<bool>& last_found) {
  if (auto read = locked.try_read_checked()) {
    const bool set = *read && static_cast<bool>(***read);
    last_found.store(set, std::memory_order_relaxed);
    return set;
  }
  return last_found.load(std::memory_order_relaxed);
}

}  // namespace velkor
