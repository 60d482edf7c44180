#include "app/conversations.hpp"

#include "app/interaction/refine.hpp"
#include "app/shelf/shelf.hpp"

namespace velkor::app {

Conversations::Conversations(shelf::ShelfDeps deps)
    : shelf_(std::make_shared<shelf::Shelf>(std::move(deps))),
      refine_runner_(std::make_shared<interaction::RefineRunnerSlot>()) {}

Conversations::~Conversations() = default;

void Conversations::start(std::shared_ptr<agent::EventEmitter> events) {
  shelf_->set_event_sinks(std::move(events), nullptr);
  shelf_->start_up();
}

void Conversations::stop() {
  shelf_->set_event_sinks(nullptr, nullptr);
  shelf_->set_change_listener(nullptr);
}

}  // namespace velkor::app
