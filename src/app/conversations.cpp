#include "app/conversations.hpp"

#include "app/enhanced_mode.hpp"
#include "app/interaction/refine.hpp"
#include "app/shelf/shelf.hpp"

namespace velkor::app {

namespace {

// The conversation a switch or resume makes active brings its own enhanced choice; a pending one is void.
shelf::ShelfDeps with_choices(shelf::ShelfDeps deps, const std::shared_ptr<enhanced::EnhancedModes>& choices) {
  deps.workflow_enhanced_for = [choices](const std::string& id) { return choices->chosen_for(id).value_or(false); };
  deps.set_workflow_enhanced_mode = [choices](bool on) {
    choices->set_effective(on);
    choices->keep_pending(std::nullopt);
  };
  return deps;
}

}  // namespace

Conversations::Conversations(shelf::ShelfDeps deps)
    : enhanced_(std::make_shared<enhanced::EnhancedModes>()),
      shelf_(std::make_shared<shelf::Shelf>(with_choices(std::move(deps), enhanced_))),
      refine_runner_(std::make_shared<interaction::RefineRunnerSlot>()),
      refine_turns_(std::make_shared<interaction::RefineTurns>()) {}

Conversations::~Conversations() = default;

void Conversations::start(std::shared_ptr<agent::EventEmitter> events, std::shared_ptr<agent::EventEmitter> phones) {
  shelf_->set_event_sinks(std::move(events), std::move(phones));
  shelf_->start_up();
}

void Conversations::stop() {
  shelf_->set_event_sinks(nullptr, nullptr);
  shelf_->set_change_listener(nullptr);
}

}  // namespace velkor::app
