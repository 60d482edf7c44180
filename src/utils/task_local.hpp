#pragma once
// A value bound to the current thread for the extent of a scope, such as the owner of the execution a
// run belongs to. Scopes nest: the inner binding hides the outer one until it ends. The binding does
// not follow work handed to another thread; that work opens its own Scope with the value.

#include <optional>
#include <unordered_map>

namespace velkor {

template <typename T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  class Scope {
   public:
    Scope(const TaskLocal& local, T value) : local_(local), value_(std::move(value)), previous_(local.get()) {
      local_.bind(&value_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { local_.bind(previous_); }

   private:
    const TaskLocal& local_;
    T value_;
    const T* previous_;
  };

  // The value bound on this thread, or nullptr.
  const T* get() const {
    const auto& slots = thread_slots();
    const auto it = slots.find(this);
    return it == slots.end() ? nullptr : it->second;
  }

  std::optional<T> value() const {
    const T* v = get();
    return v ? std::optional<T>(*v) : std::nullopt;
  }

 private:
  void bind(const T* value) const {
    auto& slots = thread_slots();
    if (value) slots[this] = value;
    else slots.erase(this);  // no entry outlives the scopes, so a later object at this address starts empty
  }

  static std::unordered_map<const TaskLocal*, const T*>& thread_slots() {
    thread_local std::unordered_map<const TaskLocal*, const T*> slots;
    return slots;
  }
};

}  // namespace velkor
