/*
 * Checks the shared cell that holds a run's notices and its queue of appended texts. Copies of an
 * inbox act on one state, each take empties just its own list, and an exception in a lock holder
 * leaves the cell usable. Texts enter the queue through mobile_append::enqueue and leave by a take
 * or a clear. The last test sets two threads against the announcement hold to fix the order in
 * which a take and an acceptance are told.
 */
#include "core/run_inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/append_queue.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(RunInboxCell, CopiesShareOneCellAndNewCellsAreApart) {
  RunInbox a;
  RunInbox b = a;
  b.push_notice("n1");
  a.push_notice("n2");
  ASSERT_TRUE(mobile_append::enqueue(b, "do this"));
  EXPECT_EQ(a.read()->notices, (Strings{"n1", "n2"}));
  EXPECT_EQ(a.append_queue(), (Strings{"do this"}));
  EXPECT_TRUE(a.same_cell(b));
  RunInbox c;
  EXPECT_FALSE(a.same_cell(c));
  EXPECT_TRUE(c.read()->notices.empty());
  EXPECT_TRUE(c.append_queue_empty());
}

TEST(RunInboxCell, TakingEmptiesEachListAndLeavesTheOtherAlone) {
  RunInbox inbox;
  inbox.push_notice("first");
  inbox.push_notice("second");
  ASSERT_TRUE(mobile_append::enqueue(inbox, "a"));
  ASSERT_TRUE(mobile_append::enqueue(inbox, "b"));

  EXPECT_EQ(inbox.take_notices(), (Strings{"first", "second"}));
  EXPECT_TRUE(inbox.take_notices().empty());
  EXPECT_EQ(inbox.append_queue(), (Strings{"a", "b"})) << "taking the notices leaves the queue";

  EXPECT_EQ(inbox.take_append_queue(), (Strings{"a", "b"}));
  EXPECT_TRUE(inbox.append_queue_empty());
  ASSERT_TRUE(mobile_append::enqueue(inbox, "c"));
  // The clear answers how many texts it dropped: the take above left the queue empty, so "c" alone
  // gives 1, and a second clear finds 0.
  EXPECT_EQ(inbox.clear_append_queue(), 1u);
  EXPECT_EQ(inbox.clear_append_queue(), 0u);
}

TEST(RunInboxCell, AFailedHolderDoesNotLockOthersOut) {
  RunInbox inbox;
  try {
    // Unwinding destroys this guard before the catch is entered, which frees the lock. Nothing is
    // rolled back: "half-done" stays, so the notice pushed afterwards makes two.
    auto g = inbox.write();
    g->notices.push_back("half-done");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  inbox.push_notice("after");
  EXPECT_EQ(inbox.read()->notices.size(), 2u);
  EXPECT_TRUE(mobile_append::enqueue(inbox, "still taken"));
  EXPECT_EQ(inbox.take_append_queue(), (Strings{"still taken"}));
}

// The queue taken into the task is told while the announcement is held, so an acceptance announced from
// another thread cannot come between the take and its telling.
TEST(RunInboxAnnouncement, ATakeIsToldBeforeAnAcceptanceWaitingOnTheHold) {
  RunInbox inbox;
  ASSERT_TRUE(mobile_append::enqueue(inbox, "early"));
  std::promise<void> telling;
  std::promise<void> release;
  std::vector<std::string> told;
  std::mutex told_mutex;
  std::thread taker([&] {
    (void)mobile_append::take_queue(inbox, [&](const Strings& queued) {
      // Signals that the take is now inside its callback; the wait below keeps it there, hold
      // included, until the main thread releases it.
      telling.set_value();
      release.get_future().wait();
      std::lock_guard lock(told_mutex);
      told.push_back("taken " + queued.front());
    });
  });
  ASSERT_EQ(telling.get_future().wait_for(30s), std::future_status::ready);
  std::atomic<bool> accepted{false};
  std::thread acceptor([&] {
    // The hold is taken before the enqueue, so "late" is queued only after the take has emptied
    // the queue and told of "early". That is why "late" is still queued at the end.
    const auto announcing = inbox.hold_append_announcement();
    (void)mobile_append::enqueue(inbox, "late");
    std::lock_guard lock(told_mutex);
    told.push_back("accepted late");
    accepted = true;
  });
  EXPECT_FALSE(accepted.load()) << "the acceptance waits on the hold the take has";
  release.set_value();
  taker.join();
  acceptor.join();
  EXPECT_EQ(told, (Strings{"taken early", "accepted late"}));
  EXPECT_EQ(inbox.append_queue(), (Strings{"late"}));
}

}  // namespace
}  // namespace velkor
