#pragma once
// Things an agent wants to tell the model on its next requests (a detected loop, a running-out budget,
// a filling context) without writing into the conversation: each reminder is shown in the prompt block of
// the next requests until its showings are spent or its sender clears it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::agent {

// Order in the block, most urgent first.
enum class ReminderPriority : std::uint8_t { Critical, High, Normal };

// The label that starts the reminder's line: "🚫", "[高优先级]", "▶".
std::string_view reminder_label(ReminderPriority priority);

struct Reminder {
  std::string id;  // a version-4 UUID
  std::string text;
  std::uint32_t max_shows = 0;
  std::uint32_t shown = 0;
  ReminderPriority priority = ReminderPriority::Normal;
  bool persistent = true;  // the sender's mark; the queue does not read it
};

// Owned by one agent and changed only through it; no lock of its own.
class ReminderQueue {
 public:
  void enqueue(std::string text, std::uint32_t max_shows, ReminderPriority priority, bool persistent);

  // Drops the spent reminders, sorts the rest by priority (stable, and the order is kept), counts one
  // showing for each and returns the block; nothing when no reminder is left.
  std::optional<std::string> format_for_prompt();

  // Removes reminders whose lower-cased text contains the lower-cased prefix, or every part of it split
  // at ":" and "_".
  void clear_by_prefix(std::string_view prefix);
  void clear_all() { reminders_.clear(); }

  const std::vector<Reminder>& reminders() const { return reminders_; }

 private:
  std::vector<Reminder> reminders_;
};

}  // namespace velkor::agent
