#pragma once
// An event sink for agent tests: keeps every event in order and can react to one as it arrives, the way
// a user interface answers a prompt.
//
// Its members that copy or move events live in recording_emitter.cpp, compiled once for every test program
// that records events: the event variant's copy and move, some 4-5 s of compile under the sanitizers, were
// otherwise made again in each unit that included this header.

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

  RecordingEmitter();
  explicit RecordingEmitter(Reaction react);
  ~RecordingEmitter() override;

  void emit(const VelkorEvent& event) override;

  std::vector<VelkorEvent> events() const;

  // The JSON form of every event, as the frontend would receive it.
  std::vector<Json> json() const;

  std::vector<std::string> types() const;

  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    each([&out](const VelkorEvent& e) {
      if (const T* v = std::get_if<T>(&e)) out.push_back(*v);
    });
    return out;
  }

 private:
  // Calls `visit` for every event recorded so far, in order, on a copy taken under the lock.
  void each(const std::function<void(const VelkorEvent&)>& visit) const;

  Reaction react_;
  mutable std::mutex mutex_;
  std::vector<VelkorEvent> events_;
};

}  // namespace velkor::testing
