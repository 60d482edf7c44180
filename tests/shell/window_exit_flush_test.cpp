// Quitting while a run is under way: the run is cancelled first and given a bounded time to hand back its
// session before the conversations are written, and the application exits even when nothing ends.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/window/exit_flush.hpp"
#include "support/wait_until.hpp"

namespace velkor::shell {
namespace {

// Drives ExitFlush with an exit that only counts its calls, so the test process outlives its own
// quitting. The CancelFlag carries the request to stop to the run, and the execution stage in
// SharedSignals carries back that the run has ended. After start() the test thread polls
// finished() and joins before its last checks.
constexpr std::uint8_t kRunning = 1;
constexpr std::uint8_t kIdle = 0;

struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(mutex);
    lines.push_back(std::move(s));
  }
  // Hands out a copy made under the lock, so the caller compares it without holding the mutex.
  std::vector<std::string> get() {
    std::lock_guard l(mutex);
    return lines;
  }
};

TEST(ExitFlush, CancelsTheRunWaitsForItsSessionThenFlushesThenExits) {
  Journal journal;
  SharedSignals signals;
  CancelFlag cancel;
  signals.set_execution_stage(kRunning);
  // The run: ends when cancelled, handing its session back before it goes idle.
  std::thread run([&] {
    cancel.wait_for(std::chrono::seconds(30));
    journal.add("run handed back");
    // Set only after the journal line: the other way round, the flush could write its own line
    // first and the expected order would fail by chance.
    signals.set_execution_stage(kIdle);
  });
  std::atomic<int> exits{0};
  {
    ExitFlush flush({.cancel = cancel,
                     .signals = signals,
                     .flush = [&] { journal.add(signals.execution_stage() == kIdle ? "flush after run" : "flush early"); },
                     .exit = [&] { exits++; },
                     .hand_back_bound = std::chrono::seconds(30)});
    EXPECT_TRUE(flush.start());
    // A second start() while the first is under way is refused; the single exit counted below
    // shows that it set nothing more going.
    EXPECT_FALSE(flush.start());
    ASSERT_TRUE(velkor::testing::wait_until([&] { return flush.finished(); }));
    flush.join();
  }
  run.join();
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"run handed back", "flush after run"}));
  EXPECT_EQ(exits.load(), 1);
}

TEST(ExitFlush, ARunThatNeverEndsDelaysTheFlushOnlyUpToTheBound) {
  Journal journal;
  SharedSignals signals;
  // Nothing here watches the flag or resets the stage, so only the 50 ms bound can let the flush
  // begin.
  signals.set_execution_stage(kRunning);
  CancelFlag cancel;
  std::atomic<int> exits{0};
  ExitFlush flush({.cancel = cancel,
                   .signals = signals,
                   .flush = [&] { journal.add("flush"); },
                   .exit = [&] { exits++; },
                   .hand_back_bound = std::chrono::milliseconds(50)});
  ASSERT_TRUE(flush.start());
  ASSERT_TRUE(velkor::testing::wait_until([&] { return flush.finished(); }));
  flush.join();
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_EQ(journal.get(), std::vector<std::string>{"flush"});
  EXPECT_EQ(exits.load(), 1);
}

TEST(ExitFlush, AHangingFlushIsOvertakenByTheForcedExit) {
  SharedSignals signals;
  CancelFlag release;
  std::atomic<int> exits{0};
  ExitFlush flush({.cancel = CancelFlag{},
                   .signals = signals,
                   .flush = [&] { release.wait_for(std::chrono::seconds(30)); },
                   .exit = [&] { exits++; },
                   .forced_exit_after = std::chrono::milliseconds(20)});
  ASSERT_TRUE(flush.start());
  ASSERT_TRUE(velkor::testing::wait_until([&] { return exits.load() == 1; }));
  EXPECT_FALSE(flush.finished());
  // Lets the held flush return. The counting exit did not end the process, so the ordinary path
  // still reaches its own exit, which makes two.
  release.cancel();
  ASSERT_TRUE(velkor::testing::wait_until([&] { return flush.finished(); }));
  flush.join();
  EXPECT_EQ(exits.load(), 2);
}

}  // namespace
}  // namespace velkor::shell
