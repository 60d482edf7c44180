#pragma once
// What the user sees of a session refine run: the summary as it is written, and whatever the run does that
// must never go unseen — a tool call (its start and end), a security prompt or its withdrawal, a request
// for input, a pause waiting for the user's decision. Everything else of the run (progress, warnings,
// completion, usage) is dropped; the refine's own events go out through the command's emitter, not through
// this filter.

#include <memory>

#include "agent/events.hpp"

namespace velkor::app::interaction {

class RefineStreamFilter final : public agent::EventEmitter {
 public:
  explicit RefineStreamFilter(std::shared_ptr<agent::EventEmitter> inner) : inner_(std::move(inner)) {}
  void emit(const agent::VelkorEvent& event) override;
  static bool passes(const agent::VelkorEvent& event);

 private:
  std::shared_ptr<agent::EventEmitter> inner_;
};

}  // namespace velkor::app::interaction
