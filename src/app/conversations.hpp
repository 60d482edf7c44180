#pragma once
// The conversation shelf (shelf/shelf.hpp: mirrors, the in-memory shelf and the conversation list), the
// workflow conversations' enhanced-mode choices (enhanced_mode.hpp), which the shelf brings back with the
// conversation it makes active, and the slot the session refine's agent runner is installed in while the
// run service exists.

#include <memory>

namespace velkor::agent {
class EventEmitter;
}

namespace velkor::app {

namespace shelf {
class Shelf;
struct ShelfDeps;
}  // namespace shelf
namespace interaction {
class RefineRunnerSlot;
class RefineTurns;
}  // namespace interaction
namespace enhanced {
class EnhancedModes;
}

class Conversations {
 public:
  explicit Conversations(shelf::ShelfDeps deps);
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;
  ~Conversations();

  const std::shared_ptr<shelf::Shelf>& shelf() const { return shelf_; }
  const std::shared_ptr<interaction::RefineRunnerSlot>& refine_runner() const { return refine_runner_; }
  // The turns the session refines take, started from the window or from a phone.
  const std::shared_ptr<interaction::RefineTurns>& refine_turns() const { return refine_turns_; }
  // The run service binds a new workflow agent's choice and the commands read and set it.
  const std::shared_ptr<enhanced::EnhancedModes>& enhanced() const { return enhanced_; }

  // Older mirror files imported, the shelf warmed, the latest conversation's mode; its events go to
  // `events` from here on, and what only the phones are told to `phones`.
  void start(std::shared_ptr<agent::EventEmitter> events, std::shared_ptr<agent::EventEmitter> phones);
  // The shelf lets go of the windows' emitter and of its change listener (it outlives the windows).
  void stop();

 private:
  std::shared_ptr<enhanced::EnhancedModes> enhanced_;
  std::shared_ptr<shelf::Shelf> shelf_;
  std::shared_ptr<interaction::RefineRunnerSlot> refine_runner_;
  std::shared_ptr<interaction::RefineTurns> refine_turns_;
};

}  // namespace velkor::app
