/*
 * Stores a copy of each emitted event under a mutex and builds the other views from a snapshot, so
 * visitors convert and filter events without holding the lock.
 */
#include "recording_emitter.hpp"

#include <utility>

namespace velkor::testing {

RecordingEmitter::RecordingEmitter() = default;

RecordingEmitter::RecordingEmitter(Reaction react) : react_(std::move(react)) {}

RecordingEmitter::~RecordingEmitter() = default;

void RecordingEmitter::emit(const VelkorEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Runs after the lock is released: a reaction that reads events() or emits again would otherwise
  // lock a mutex its own thread already holds.
  if (react_) react_(event);
}

std::vector<agent::VelkorEvent> RecordingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> RecordingEmitter::json() const {
  std::vector<Json> out;
  each([&out](const VelkorEvent& e) { out.push_back(agent::event_to_json(e).value()); });
  return out;
}

std::vector<std::string> RecordingEmitter::types() const {
  std::vector<std::string> out;
  each([&out](const VelkorEvent& e) { out.emplace_back(agent::event_type(e)); });
  return out;
}

void RecordingEmitter::each(const std::function<void(const VelkorEvent&)>& visit) const {
  for (const VelkorEvent& e : events()) visit(e);
}

}  // namespace velkor::testing
