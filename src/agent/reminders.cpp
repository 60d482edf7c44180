/*
 * Holds an agent's reminders and renders them as one text block for the prompt. Rendering also
 * changes the queue: it drops, reorders and counts, so it should run once per request that carries
 * the block. Senders get no id back from enqueue and withdraw a reminder by matching its text.
 */
#include "agent/reminders.hpp"

#include <algorithm>

#include "text/unicode.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent {

std::string_view reminder_label(ReminderPriority priority) {
  switch (priority) {
    case ReminderPriority::Critical: return "🚫";
    case ReminderPriority::High: return "[高优先级]";
    case ReminderPriority::Normal: break;
  }
  return "▶";
}

void ReminderQueue::enqueue(std::string text, std::uint32_t max_shows, ReminderPriority priority, bool persistent) {
  reminders_.push_back(Reminder{.id = new_uuid_v4(), .text = std::move(text), .max_shows = max_shows, .shown = 0,
                                .priority = priority, .persistent = persistent});
}

std::optional<std::string> ReminderQueue::format_for_prompt() {
  // Spent entries go before the counting, so one with max_shows 2 appears in two blocks and is
  // removed by the third call; max_shows 0 never appears.
  std::erase_if(reminders_, [](const Reminder& r) { return r.shown >= r.max_shows; });
  if (reminders_.empty()) return std::nullopt;
  // Compares the enum's values, so the declaration order of ReminderPriority is the display order.
  std::stable_sort(reminders_.begin(), reminders_.end(),
                   [](const Reminder& a, const Reminder& b) { return a.priority < b.priority; });
  std::string block = "### ACTIVE REMINDERS (persist until resolved)\n";
  for (Reminder& r : reminders_) {
    ++r.shown;
    block.append("\n").append(reminder_label(r.priority)).append(" [REMINDER] ").append(r.text);
  }
  return block;
}

void ReminderQueue::clear_by_prefix(std::string_view prefix) {
  const std::string lowered = text::to_lower(prefix);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the end so the last part is closed too: "loop:a_b" gives "loop", "a", "b".
  // Empty parts are skipped.
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    if (i == lowered.size() || lowered[i] == ':' || lowered[i] == '_') {
      if (i > start) parts.push_back(lowered.substr(start, i - start));
      start = i + 1;
    }
  }
  std::erase_if(reminders_, [&](const Reminder& r) {
    const std::string text = text::to_lower(r.text);
    // An empty prefix is found in any text and so clears the queue.
    if (text.find(lowered) != std::string::npos) return true;
    // all_of is true for an empty list; without the first test, a prefix of only separators would
    // remove everything.
    return !parts.empty() && std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
      return text.find(part) != std::string::npos;
    });
  });
}

}  // namespace velkor::agent
