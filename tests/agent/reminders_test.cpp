/*
 * Pins how a ReminderQueue orders, shows and forgets its reminders. Rendering is not a pure read:
 * format_for_prompt sorts the queue, uses up one showing of each reminder it prints and removes
 * those already spent, so the result depends on the calls before it. The texts helper shows what
 * is still queued, which can differ from what was last printed.
 */
#include "agent/reminders.hpp"

#include <gtest/gtest.h>

namespace velkor::agent {
namespace {

std::vector<std::string> texts(const ReminderQueue& q) {
  std::vector<std::string> out;
  for (const Reminder& r : q.reminders()) out.push_back(r.text);
  return out;
}

TEST(ReminderQueue, RendersByPriorityKeepingEnqueueOrderAmongEquals) {
  ReminderQueue q;
  // Each reminder gets two showings, so all four are still queued for the order check after the
  // first rendering.
  q.enqueue("keep answers short", 2, ReminderPriority::Normal, true);
  q.enqueue("budget low", 2, ReminderPriority::High, true);
  q.enqueue("stop calling tools", 2, ReminderPriority::Critical, true);
  q.enqueue("context filling", 2, ReminderPriority::High, true);
  EXPECT_EQ(q.format_for_prompt(),
            "### ACTIVE REMINDERS (persist until resolved)\n"
            "\n"
            "🚫 [REMINDER] stop calling tools\n"
            "[高优先级] [REMINDER] budget low\n"
            "[高优先级] [REMINDER] context filling\n"
            "▶ [REMINDER] keep answers short");
  // The sorted order stays in the queue.
  EXPECT_EQ(texts(q), (std::vector<std::string>{"stop calling tools", "budget low", "context filling",
                                                 "keep answers short"}));
  const std::string id = q.reminders()[0].id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, q.reminders()[1].id);
}

TEST(ReminderQueue, ShowsEachReminderItsNumberOfTimes) {
  ReminderQueue q;
  EXPECT_EQ(q.format_for_prompt(), std::nullopt);
  q.enqueue("once", 1, ReminderPriority::Normal, true);
  q.enqueue("twice", 2, ReminderPriority::Normal, true);
  q.enqueue("never", 0, ReminderPriority::Critical, true);
  q.enqueue("once", 1, ReminderPriority::Normal, true);  // no de-duplication

  const auto first = q.format_for_prompt();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("never"), std::string::npos);
  // Both "once" reminders have no showing left but stay queued until the next rendering, which
  // removes them before it prints. "never" came with a count of zero and was removed by this first
  // rendering, despite its critical priority.
  EXPECT_EQ(texts(q), (std::vector<std::string>{"once", "twice", "once"}));
  EXPECT_EQ(q.format_for_prompt(), "### ACTIVE REMINDERS (persist until resolved)\n\n▶ [REMINDER] twice");
  EXPECT_EQ(q.format_for_prompt(), std::nullopt);
  EXPECT_TRUE(q.reminders().empty());  // spent reminders are removed, not just hidden
}

// Despite the name, the match is found anywhere in the text and ignores case, for Ü as well.
// "dead_loop" also removes "Dead loop detected", written with a space, and an empty prefix matches
// every reminder.
TEST(ReminderQueue, ClearByPrefix) {
  struct Case {
    const char* prefix;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all = {"Dead loop detected", "loop detected", "saw DEAD_LOOP twice", "a:b",
                                        "Ärger mit ÜBER"};
  const std::vector<Case> cases = {
      {"dead_loop", {"loop detected", "a:b", "Ärger mit ÜBER"}},
      {"", {}},
      {":", {"Dead loop detected", "loop detected", "saw DEAD_LOOP twice", "Ärger mit ÜBER"}},
      {"über", {"Dead loop detected", "loop detected", "saw DEAD_LOOP twice", "a:b"}},
      {"LOOP", {"a:b", "Ärger mit ÜBER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ReminderQueue q;
    for (const std::string& t : all) q.enqueue(t, 3, ReminderPriority::Normal, true);
    q.clear_by_prefix(c.prefix);
    EXPECT_EQ(texts(q), c.kept);
  }
  ReminderQueue q;
  q.enqueue("x", 1, ReminderPriority::High, false);
  q.clear_all();
  EXPECT_EQ(q.format_for_prompt(), std::nullopt);
}

}  // namespace
}  // namespace velkor::agent
