#include "agent/pause.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/pending_approvals.hpp"
#include "core/signals.hpp"
#include "recording_emitter.hpp"
#include "scripted_clock.hpp"
#include "support/fake_clock.hpp"
#include "support/stop_on_exit.hpp"
#include "support/wait_until.hpp"

namespace velkor::agent {
namespace {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;
using velkor::testing::RecordingEmitter;
using velkor::testing::ScriptedClock;
using velkor::testing::wait_until;
using Kind = PauseDecision::Kind;

TEST(PauseDecisions, MergeRules) {
  struct Case {
    const char* name;
    std::vector<PauseDecision> answers;
    PauseDecision pending;
  };
  const std::vector<Case> cases = {
      {"two appends joined", {PauseDecision::append("first"), PauseDecision::append("second")},
       PauseDecision::append("first\nsecond")},
      {"append after terminate dropped", {PauseDecision::terminate(), PauseDecision::append("x")},
       PauseDecision::terminate()},
      {"append after continue dropped", {PauseDecision::resume(), PauseDecision::append("x")}, PauseDecision::resume()},
      {"continue replaces append", {PauseDecision::append("lost"), PauseDecision::resume()}, PauseDecision::resume()},
      {"terminate replaces continue", {PauseDecision::resume(), PauseDecision::terminate()}, PauseDecision::terminate()},
      {"empty append text kept", {PauseDecision::append(""), PauseDecision::append("b")}, PauseDecision::append("\nb")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSignals signals;
    for (const PauseDecision& d : c.answers) set_pause_decision(signals, "p1", d);
    EXPECT_EQ(peek_pause_decision(signals, "p1"), c.pending);
    EXPECT_EQ(peek_pause_decision(signals, "p1"), c.pending);
    EXPECT_EQ(check_pause_decision(signals, "p1"), c.pending);
    EXPECT_EQ(check_pause_decision(signals, "p1"), std::nullopt);
  }
}

TEST(PauseActionId, ClearingLeavesPendingDecisions) {
  SharedSignals signals;
  EXPECT_EQ(get_pause_action_id(signals), std::nullopt);
  set_pause_action_id(signals, "a");
  set_pause_action_id(signals, "b");
  EXPECT_EQ(get_pause_action_id(signals), "b");
  set_pause_decision(signals, "b", PauseDecision::append("go left"));
  clear_pause_action_id(signals);
  EXPECT_EQ(get_pause_action_id(signals), std::nullopt);
  CancelFlag cancel;
  ScriptedClock clock;
  EXPECT_EQ(wait_for_pause_decision_global(signals, "b", cancel.token(), clock), PauseDecision::append("go left"));
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST(PauseStore, WorksOnAPoisonedLock) {
  SharedSignals signals;
  try {
    auto guard = signals.write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  set_pause_action_id(signals, "x");
  set_pause_decision(signals, "x", PauseDecision::resume());
  EXPECT_EQ(get_pause_action_id(signals), "x");
  EXPECT_EQ(check_pause_decision(signals, "x"), PauseDecision::resume());
}

// A waiting pause on a clock that never moves (its sleeps end only at their end or at a wake): the wait
// goes to sleep once for the whole of its life, an answer to another pause wakes it without ending it,
// and its own answer ends it, with the clock where it was: no timer ended any sleep.
TEST(WaitForPauseDecision, EndsAtItsAnswerWithoutATimer) {
  SharedSignals signals;
  std::stop_source stop;
  FakeClock clock;
  clock.hold_sleepers();
  const auto started = clock.now();
  auto waiting = std::async(std::launch::async,
                            [&] { return wait_for_pause_decision_global(signals, "p", stop.get_token(), clock); });
  // Stopped before the wait is joined, however the test leaves.
  const velkor::testing::StopOnExit stop_on_exit{stop};
  ASSERT_TRUE(wait_until([&] { return clock.sleeps() == 1; }));
  set_pause_decision(signals, "other", PauseDecision::resume());
  ASSERT_TRUE(wait_until([&] { return clock.sleeps() == 2; }));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "an answer to another pause ended the wait";
  set_pause_decision(signals, "p", PauseDecision::append("also check logs"));
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), PauseDecision::append("also check logs"));
  EXPECT_EQ(clock.sleeps(), 2);
  EXPECT_EQ(clock.now(), started);
  EXPECT_EQ(clock.total_slept(), 0ns);
  EXPECT_EQ(peek_pause_decision(signals, "p"), std::nullopt) << "the answer is consumed";
  EXPECT_EQ(peek_pause_decision(signals, "other"), PauseDecision::resume()) << "another pause's answer stays";
}

// The run's stop ends the wait as Terminate and leaves a pending answer in place; nobody answering ends
// it at its bound as Continue, after one sleep of the whole life.
TEST(WaitForPauseDecision, EndsAtTheStopOrAtItsBound) {
  {
    SCOPED_TRACE("stopped while asleep");
    SharedSignals signals;
    std::stop_source stop;
    FakeClock clock;
    clock.hold_sleepers();
    auto waiting = std::async(std::launch::async,
                              [&] { return wait_for_pause_decision_global(signals, "p", stop.get_token(), clock); });
    const velkor::testing::StopOnExit stop_on_exit{stop};
    ASSERT_TRUE(wait_until([&] { return clock.sleeps() == 1; }));
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), PauseDecision::terminate());
    EXPECT_EQ(clock.total_slept(), 0ns);
  }
  {
    SCOPED_TRACE("stopped as the answer is recorded");
    SharedSignals signals;
    CancelFlag cancel;
    ScriptedClock clock;
    clock.on_sleep = [&](int) {
      set_pause_decision(signals, "p", PauseDecision::resume());
      cancel.cancel();
    };
    // The stop is seen before the answer recorded with it, which stays for whoever asks next.
    EXPECT_EQ(wait_for_pause_decision_global(signals, "p", cancel.token(), clock), PauseDecision::terminate());
    EXPECT_EQ(peek_pause_decision(signals, "p"), PauseDecision::resume());
  }
  {
    SCOPED_TRACE("nobody answers");
    SharedSignals signals;
    CancelFlag cancel;
    FakeClock clock;
    EXPECT_EQ(wait_for_pause_decision_global(signals, "p", cancel.token(), clock), PauseDecision::resume());
    EXPECT_EQ(clock.sleeps(), 1);
    EXPECT_EQ(clock.total_slept(), kAnswerLife);
  }
}

TEST(PauseCheckpoint, PauseAnsweredByTheController) {
  SharedSignals signals;
  std::atomic<bool> pause_flag{false};
  CancelFlag cancel;
  ScriptedClock clock;
  RecordingEmitter loop_events;
  RecordingEmitter ui_events;
  EXPECT_EQ(pause_checkpoint(signals, pause_flag, cancel.token(), &loop_events, clock), std::nullopt);

  const std::string id = request_pause(signals, pause_flag, &ui_events);
  EXPECT_TRUE(pause_flag.load());
  EXPECT_EQ(get_pause_action_id(signals), id);
  clock.on_sleep = [&](int n) {
    if (n == 1) set_pause_decision(signals, id, PauseDecision::append("use the staging server"));
  };
  EXPECT_EQ(pause_checkpoint(signals, pause_flag, cancel.token(), &loop_events, clock),
            PauseDecision::append("use the staging server"));
  EXPECT_FALSE(pause_flag.load());
  // The request says it is one: the run goes on until the loop, at its checkpoint, announces the pause.
  const Json asked{{"type", "execution_paused"}, {"action_id", id}, {"requested", true}};
  const Json announced{{"type", "execution_paused"}, {"action_id", id}};
  EXPECT_EQ(ui_events.json(), std::vector<Json>{asked});
  EXPECT_EQ(loop_events.json(), std::vector<Json>{announced});
  // The pause id stays set after its pause was answered.
  EXPECT_EQ(get_pause_action_id(signals), id);
}

TEST(PauseCheckpoint, GracefulStopIsNotAnnounced) {
  SharedSignals signals;
  std::atomic<bool> pause_flag{false};
  CancelFlag cancel;
  ScriptedClock clock;
  RecordingEmitter loop_events;
  const std::string id = request_graceful_stop(signals, pause_flag);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(pause_checkpoint(signals, pause_flag, cancel.token(), &loop_events, clock), PauseDecision::terminate());
  EXPECT_TRUE(loop_events.events().empty());
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_FALSE(pause_flag.load());
}

TEST(PauseCheckpoint, LoopMakesItsOwnIdWhenNoneIsAnnounced) {
  SharedSignals signals;
  std::atomic<bool> pause_flag{true};
  CancelFlag cancel;
  ScriptedClock clock;
  RecordingEmitter loop_events([&](const VelkorEvent& e) {
    if (const auto* p = std::get_if<events::ExecutionPaused>(&e)) set_pause_decision(signals, p->action_id, PauseDecision::resume());
  });
  EXPECT_EQ(pause_checkpoint(signals, pause_flag, cancel.token(), &loop_events, clock), PauseDecision::resume());
  ASSERT_EQ(loop_events.of<events::ExecutionPaused>().size(), 1u);
  EXPECT_EQ(loop_events.of<events::ExecutionPaused>()[0].action_id.size(), 36u);
  EXPECT_EQ(get_pause_action_id(signals), std::nullopt);  // not stored as the pause id
}

// A controller on another thread answers while the loop waits on the real clock.
TEST(PauseCheckpoint, ControllerOnAnotherThread) {
  SharedSignals signals;
  std::atomic<bool> pause_flag{false};
  CancelFlag cancel;
  const std::string id = request_pause(signals, pause_flag, nullptr);
  std::thread controller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set_pause_decision(signals, id, PauseDecision::terminate());
  });
  const auto decision = pause_checkpoint(signals, pause_flag, cancel.token(), nullptr);
  controller.join();
  EXPECT_EQ(decision, PauseDecision::terminate());
}

}  // namespace
}  // namespace velkor::agent
