#pragma once
// An event sink for agent tests: keeps every event in order and can react to one as it arrives, the way
// a user interface answers a prompt.

#include <functional>
#include <mutex>
#include <vector>

#include "agent/events.hpp"
#include "utils/json.hpp"

namespace velkor::testing {

class RecordingEmitter final : public agent::EventEmitter {
  using VelkorEvent = agent::VelkorEvent;

 public:
  using Reaction = std::function<void(const VelkorEvent&)>;

  RecordingEmitter() = default;
  explicit RecordingEmitter(Reaction react) : react_(std::move(react)) {}

  void emit(const VelkorEvent& event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    if (react_) react_(event);
  }

  std::vector<VelkorEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The JSON form of every event, as the frontend would receive it.
  std::vector<Json> json() const {
    std::vector<Json> out;
    for (const VelkorEvent& e : events()) out.push_back(agent::event_to_json(e).value());
    return out;
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const VelkorEvent& e : events()) out.emplace_back(agent::event_type(e));
    return out;
  }

  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const VelkorEvent& e : events()) {
      if (const T* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }

 private:
  Reaction react_;
  mutable std::mutex mutex_;
  std::vector<VelkorEvent> events_;
};

}  // namespace velkor::testing
