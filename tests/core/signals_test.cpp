#include "core/signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../support/fake_clock.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(ExecutionStage, TransitionsStampAndClearOnlyWhereTheyShould) {
  FakeClock clock;
  SharedSignals s = new_shared_signals();
  const auto t0 = static_cast<std::uint64_t>(now_unix_ms(clock));

  EXPECT_EQ(s.set_execution_stage(kStageRunning, clock), kStageIdle);
  EXPECT_EQ(s.execution_started_at_ms(), t0);
  s.inc_execution_tool_calls();
  s.inc_execution_tool_calls();
  clock.advance(5s);

  struct Step {
    std::uint8_t to;
    std::uint8_t returned;
    std::optional<std::uint64_t> started;
    std::uint64_t calls;
  };
  const Step steps[] = {
      {kStageRunning, kStageRunning, t0, 2},        // running -> running keeps the first stamp and count
      {kStageFinalizing, kStageRunning, t0, 2},     // running -> finalizing touches nothing
      {kStageRunning, kStageFinalizing, t0, 2},     // finalizing -> running is not a new start
      {kStageIdle, kStageRunning, std::nullopt, 0}, // any -> idle clears
      {kStageFinalizing, kStageIdle, std::nullopt, 0},
      {kStageIdle, kStageFinalizing, std::nullopt, 0},
      {kStageIdle, kStageIdle, std::nullopt, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(s.set_execution_stage(step.to, clock), step.returned);
    EXPECT_EQ(s.execution_stage(), step.to);
    EXPECT_EQ(s.execution_started_at_ms(), step.started);
    EXPECT_EQ(s.execution_tool_calls(), step.calls);
  }

  // A new start stamps the new time.
  EXPECT_EQ(s.set_execution_stage(kStageRunning, clock), kStageIdle);
  EXPECT_EQ(s.execution_started_at_ms(), t0 + 5000);
}

TEST(ExecutionStage, EveryChangeIsToldOnceWithTheLockFree) {
  SharedSignals s;
  SharedSignals copy = s;
  std::vector<std::uint8_t> told;
  std::vector<std::uint8_t> read_back;
  // A listener may read the signals: it is told outside the lock.
  copy.on_stage_change([&](std::uint8_t stage, std::uint64_t) {
    told.push_back(stage);
    read_back.push_back(s.execution_stage());
  });

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::uint8_t> told_after;
  };
  const Step steps[] = {
      {"a start", [&] { s.set_execution_stage(kStageRunning); }, {kStageRunning}},
      {"running again", [&] { s.set_execution_stage(kStageRunning); }, {kStageRunning}},
      {"a claim while running", [&] { EXPECT_FALSE(s.claim_running()); }, {kStageRunning}},
      {"finishing", [&] { s.set_execution_stage(kStageFinalizing); }, {kStageRunning, kStageFinalizing}},
      {"the end", [&] { s.set_execution_stage(kStageIdle); }, {kStageRunning, kStageFinalizing, kStageIdle}},
      {"idle again", [&] { s.set_execution_stage(kStageIdle); }, {kStageRunning, kStageFinalizing, kStageIdle}},
      {"a claim while idle", [&] { EXPECT_TRUE(s.claim_running()); },
       {kStageRunning, kStageFinalizing, kStageIdle, kStageRunning}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(told, step.told_after);
    EXPECT_EQ(read_back, step.told_after);
  }
}

TEST(ExecutionStage, OfTwoRacingClaimsOneWinsAndIsToldOnce) {
  for (int round = 0; round < 50; ++round) {
    SharedSignals s;
    std::atomic<int> told{0};
    s.on_stage_change([&](std::uint8_t stage, std::uint64_t) {
      if (stage == kStageRunning) ++told;
    });
    std::atomic<int> won{0};
    std::thread a([&] { won += s.claim_running() ? 1 : 0; });
    std::thread b([&] { won += s.claim_running() ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(s.execution_started_at_ms().has_value());
  }
}

// What a listener heard: the stage and its number, and which thread made the change.
struct Told {
  std::thread::id by;
  std::uint8_t stage;
  std::uint64_t seq;
};

// The stage of the highest number heard, as a page keeps it.
std::uint8_t newest(const std::vector<Told>& heard) {
  const auto it = std::max_element(heard.begin(), heard.end(), [](const Told& a, const Told& b) { return a.seq < b.seq; });
  return it == heard.end() ? kStageIdle : it->stage;
}

// Two changes told reversed: the first change's listener is held until the second change has been told, so
// the last word heard is the older stage. The numbers still name the newer one.
TEST(ExecutionStage, ChangesToldReversedAreOrderedByTheirNumbers) {
  SharedSignals s;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Told> heard;
  bool first_made = false;
  bool second_told = false;
  s.on_stage_change([&](std::uint8_t stage, std::uint64_t seq) {
    std::unique_lock lock(mutex);
    if (stage == kStageRunning) {
      first_made = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return second_told; }));
    }
    heard.push_back({std::this_thread::get_id(), stage, seq});
    if (stage == kStageFinalizing) second_told = true;
    cv.notify_all();
  });
  std::thread first([&] { EXPECT_TRUE(s.claim_running()); });
  {
    // The second change is made once the first has been made (and is being told).
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return first_made; }));
  }
  std::thread second([&] { EXPECT_EQ(s.set_execution_stage(kStageFinalizing), kStageRunning); });
  second.join();
  first.join();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard.back().stage, kStageRunning);  // told last, made first
  EXPECT_EQ(heard.front().seq, heard.back().seq + 1);
  EXPECT_EQ(newest(heard), kStageFinalizing);
  EXPECT_EQ(s.execution_stage(), kStageFinalizing);
  EXPECT_EQ(s.read()->execution_stage_seq, heard.front().seq);
}

// Two threads change the stage many times at once. Each change is numbered where it is made: the numbers a
// thread is told for its own changes rise in the order it made them, no number is told twice, laid out by
// number the changes chain (each one's old stage is the one before's new), and the highest number carries
// the stage the signals hold.
TEST(ExecutionStage, RacingChangesAreNumberedInTheOrderTheyWereMade) {
  constexpr int kRounds = 2000;
  SharedSignals s;
  std::mutex mutex;
  std::vector<Told> heard;
  s.on_stage_change([&](std::uint8_t stage, std::uint64_t seq) {
    std::lock_guard lock(mutex);
    heard.push_back({std::this_thread::get_id(), stage, seq});
  });
  struct Made {
    std::uint8_t old;
    std::uint8_t now;
  };
  // A thread's changes, in the order it made them, that were told (the stage moved).
  const auto changes = [&](std::vector<std::uint8_t> cycle, std::vector<Made>& made, std::thread::id& id) {
    id = std::this_thread::get_id();
    for (int i = 0; i < kRounds; ++i) {
      for (const auto stage : cycle) {
        if (stage == kStageRunning && (i % 2) == 0) {
          if (s.claim_running()) made.push_back({kStageIdle, kStageRunning});
          continue;
        }
        const auto old = s.set_execution_stage(stage);
        if (old != stage) made.push_back({old, stage});
      }
    }
  };
  std::vector<Made> made_a, made_b;
  std::thread::id id_a, id_b;
  std::thread a([&] { changes({kStageRunning, kStageFinalizing, kStageIdle}, made_a, id_a); });
  std::thread b([&] { changes({kStageIdle, kStageRunning, kStageFinalizing}, made_b, id_b); });
  a.join();
  b.join();

  ASSERT_EQ(heard.size(), made_a.size() + made_b.size());
  std::map<std::uint64_t, Made> by_number;
  for (const auto& [id, made] : {std::pair{id_a, &made_a}, std::pair{id_b, &made_b}}) {
    std::size_t next = 0;
    std::uint64_t last = 0;
    for (const auto& t : heard) {
      if (t.by != id) continue;
      ASSERT_LT(next, made->size());
      EXPECT_EQ(t.stage, (*made)[next].now);
      EXPECT_GT(t.seq, last) << "change " << next;
      last = t.seq;
      EXPECT_TRUE(by_number.emplace(t.seq, (*made)[next]).second) << "number " << t.seq << " told twice";
      ++next;
    }
    EXPECT_EQ(next, made->size());
  }
  std::uint8_t before = kStageIdle;
  for (const auto& [seq, change] : by_number) {
    EXPECT_EQ(change.old, before) << "change " << seq;
    before = change.now;
  }
  EXPECT_EQ(by_number.rbegin()->first, s.read()->execution_stage_seq);
  EXPECT_EQ(newest(heard), s.execution_stage());
}

TEST(ExecutionStage, ToolCallCounterSaturates) {
  SharedSignals s;
  EXPECT_EQ(s.inc_execution_tool_calls(), 1u);
  s.write()->execution_tool_calls = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(s.inc_execution_tool_calls(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.inc_execution_tool_calls(), std::numeric_limits<std::uint64_t>::max());
}

TEST(SharedSignalsCell, CopiesShareOneCellAndNewCellsAreApart) {
  SharedSignals a = new_shared_signals();
  SharedSignals b = a;
  EXPECT_EQ(b.inc_execution_tool_calls(), 1u);
  EXPECT_EQ(a.inc_execution_tool_calls(), 2u);
  b.set_execution_stage(kStageRunning);
  EXPECT_EQ(a.execution_stage(), kStageRunning);
  EXPECT_TRUE(a.same_cell(b));
  SharedSignals c = new_shared_signals();
  EXPECT_FALSE(a.same_cell(c));
  EXPECT_EQ(c.execution_stage(), kStageIdle);
  EXPECT_EQ(c.execution_tool_calls(), 0u);
}

TEST(WaitUntilIdle, ChecksBeforeSleepingAndGivesUpAtTheLimit) {
  FakeClock clock;
  SharedSignals s;
  EXPECT_TRUE(s.wait_until_idle(10s, 50ms, clock));
  EXPECT_EQ(clock.sleeps(), 0);

  s.set_execution_stage(kStageRunning, clock);
  EXPECT_FALSE(s.wait_until_idle(0s, 50ms, clock));
  EXPECT_EQ(clock.sleeps(), 0);

  EXPECT_FALSE(s.wait_until_idle(10s, 50ms, clock));
  EXPECT_EQ(clock.sleeps(), 200);
}

TEST(WaitUntilIdle, SeesAnotherThreadFinishTheRun) {
  SharedSignals s;
  s.set_execution_stage(kStageRunning);
  std::thread finisher([s] {
    std::this_thread::sleep_for(20ms);
    s.set_execution_stage(kStageIdle);
  });
  EXPECT_TRUE(s.wait_until_idle(30s, 1ms));
  finisher.join();
}

TEST(SharedSignalsCell, AFailedHolderDoesNotLockOthersOut) {
  SharedSignals s;
  try {
    auto g = s.write();
    g->execution_tool_calls = 5;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(s.execution_tool_calls(), 5u);
  EXPECT_EQ(s.set_execution_stage(kStageRunning), kStageIdle);
  EXPECT_EQ(s.inc_execution_tool_calls(), 1u);
}

}  // namespace
}  // namespace velkor
