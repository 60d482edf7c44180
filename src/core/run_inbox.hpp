#pragma once
// What the controlling side hands the running agent loops while a run is under way: the instructions the
// user appends to the running instruction (see append_queue.hpp) and the notices queued for the leader. The
// window commands, phone routes, hand-off and preference commands put them in; the loops take them at their
// next step. Behind a read-write lock of its own, taken even after a holder failed inside it: these are small
// lists a failed run must not lock everyone out of.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/locked.hpp"

namespace velkor {

struct InboxState {
  // Instructions appended to the running instruction, oldest first.
  std::vector<std::string> append_queue;
  // Notices queued for the leader, oldest first; the loops take them all at once.
  std::vector<std::string> notices;
  // Another custom agent card was made active while a run held the leader runtime: the leader loop, in the
  // custom mode, applies the card the store names now at its next step.
  bool custom_card_switched = false;
};

// A handle on one shared InboxState cell. Copies share the cell; a default-made handle has a fresh one.
class RunInbox {
 public:
  using Cell = RwLocked<InboxState>;

  RunInbox()
      : cell_(std::make_shared<Cell>()),
        append_announcement_(std::make_shared<std::mutex>()),
        leader_messages_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // Guards for callers that need both lists, or a check and a change, under one lock.
  auto read() const { return cell_->read(); }
  Cell::WriteGuard write() const { return cell_->lock(); }

  void push_notice(std::string notice) const;
  // Every queued notice, oldest first, leaving none.
  std::vector<std::string> take_notices() const;

  void note_custom_card_switch() const;
  // Whether a switch was noted since the last call, leaving none noted.
  bool take_custom_card_switch() const;

  // A copy of the queued instructions, oldest first.
  std::vector<std::string> append_queue() const;
  bool append_queue_empty() const;
  // Every queued instruction, oldest first, leaving none.
  std::vector<std::string> take_append_queue() const;
  // Drops every queued instruction and returns how many there were.
  std::size_t clear_append_queue() const;

  // Held from a change of the append queue through the event that tells of it (an instruction accepted
  // into the queue, the queue taken into the task), so that those events reach the windows in the order of
  // the changes. A window told "taken" before "accepted" would put the answer to the instruction above it.
  // Emitting only queues the event for delivery, so holding this while emitting waits on no window.
  [[nodiscard]] std::unique_lock<std::mutex> hold_append_announcement() const {
    return std::unique_lock<std::mutex>(*append_announcement_);
  }

  // How many messages the leader's conversation holds, as its loop tells it while a turn runs (the last
  // figure told otherwise): what an instruction taken back out of the queue was taken back after, where
  // the time alone cannot say (a message of the same millisecond).
  std::shared_ptr<std::atomic<std::size_t>> leader_messages_watch() const { return leader_messages_; }
  std::size_t leader_messages() const { return leader_messages_->load(std::memory_order_acquire); }

  bool same_cell(const RunInbox& other) const noexcept { return cell_ == other.cell_; }

 private:
  std::shared_ptr<Cell> cell_;
  std::shared_ptr<std::mutex> append_announcement_;
  std::shared_ptr<std::atomic<std::size_t>> leader_messages_;
};

}  // namespace velkor
