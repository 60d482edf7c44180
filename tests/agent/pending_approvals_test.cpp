#include "agent/pending_approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/pause.hpp"
#include "core/signals.hpp"

#include "support/stop_on_exit.hpp"
#include "support/fake_clock.hpp"
#include "support/wait_until.hpp"

namespace velkor::agent {
namespace {

using velkor::testing::FakeClock;
using namespace std::chrono_literals;

TEST(SecurityAnswers, AreConsumedByTheirReader) {
  SharedSignals signals;
  FakeClock clock;
  EXPECT_EQ(check_security_result(signals, "a", clock), SecurityAnswer::NoAnswerYet);
  set_security_result(signals, "a", true, clock);
  set_security_result(signals, "b", false, clock);
  EXPECT_EQ(check_security_result(signals, "a", clock), SecurityAnswer::Approved);
  EXPECT_EQ(check_security_result(signals, "a", clock), SecurityAnswer::NoAnswerYet);
  EXPECT_EQ(check_security_result(signals, "b", clock), SecurityAnswer::Denied);
  // A second answer for the same id replaces the first.
  set_security_result(signals, "c", false, clock);
  set_security_result(signals, "c", true, clock);
  EXPECT_EQ(check_security_result(signals, "c", clock), SecurityAnswer::Approved);
}

TEST(SecurityAnswers, UnreadAnswersExpireAfter299WholeSeconds) {
  SharedSignals signals;
  FakeClock clock;
  set_security_result(signals, "kept", true, clock);
  set_security_result(signals, "dropped", true, clock);
  clock.advance(299s + 999ms);
  EXPECT_EQ(check_security_result(signals, "kept", clock), SecurityAnswer::Approved);
  clock.advance(1ms);
  // Any reader sweeps the old answers, not only the one asking for them.
  EXPECT_EQ(check_security_result(signals, "other", clock), SecurityAnswer::NoAnswerYet);
  set_security_result(signals, "dropped", true, clock);  // a fresh answer for the same id lives again
  EXPECT_EQ(check_security_result(signals, "dropped", clock), SecurityAnswer::Approved);
}

TEST(SessionApprovals, AreKeptPerConversation) {
  SharedSignals signals;
  EXPECT_FALSE(is_session_approved(signals, "c1", "Write"));
  approve_session_tool(signals, "c1", "Write");
  approve_session_tool(signals, "c1", "Write");
  EXPECT_TRUE(is_session_approved(signals, "c1", "Write"));
  EXPECT_FALSE(is_session_approved(signals, "c1", "Read"));
  EXPECT_FALSE(is_session_approved(signals, "c2", "Write"));
  // Copies of the handle share the cell, a new one does not.
  SharedSignals copy = signals;
  EXPECT_TRUE(is_session_approved(copy, "c1", "Write"));
  EXPECT_FALSE(is_session_approved(SharedSignals{}, "c1", "Write"));
  clear_session_approvals(signals, "c1");
  EXPECT_FALSE(is_session_approved(signals, "c1", "Write"));
}

TEST(UserInputs, AnswerOnlyOpenRequestsAndForgetOldOnes) {
  SharedSignals signals;
  FakeClock clock;
  EXPECT_FALSE(submit_user_input(signals, "nope", "x"));
  EXPECT_FALSE(cancel_user_input(signals, "nope"));

  open_user_input(signals, "r1", clock);
  EXPECT_EQ(poll_user_input_response(signals, "r1", clock), std::nullopt);
  EXPECT_TRUE(submit_user_input(signals, "r1", "hello"));
  EXPECT_EQ(poll_user_input_response(signals, "r1", clock), "hello");
  EXPECT_EQ(poll_user_input_response(signals, "r1", clock), std::nullopt);
  EXPECT_FALSE(submit_user_input(signals, "r1", "late"));  // closed with its answer

  open_user_input(signals, "r2", clock);
  EXPECT_TRUE(cancel_user_input(signals, "r2"));
  EXPECT_EQ(poll_user_input_response(signals, "r2", clock), std::string(kUserInputCancelled));

  open_user_input(signals, "old", clock);
  submit_user_input(signals, "old", "too late");
  clock.advance(600s + 1ms);
  EXPECT_EQ(poll_user_input_response(signals, "old", clock), std::nullopt);
}

// A prompt's wait looks at once and again only when an answer is recorded: with nobody answering it sleeps
// once, the whole of its life, and looks a last time at the end.
TEST(WaitForAnswer, EndsWithTheAnswerTheStopOrTheLifeNeverOnATimer) {
  SharedSignals answers;
  {
    FakeClock clock;
    int looks = 0;
    auto never = [&]() -> std::optional<int> {
      ++looks;
      return std::nullopt;
    };
    EXPECT_TRUE(std::holds_alternative<PollTimedOut>(wait_for_answer(answers, clock, {}, never)));
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(clock.sleeps(), 1);
    EXPECT_EQ(clock.total_slept(), kAnswerLife);
  }
  {
    FakeClock clock;
    auto there = [] { return std::optional(7); };
    auto answered = wait_for_answer(answers, clock, {}, there);
    ASSERT_TRUE(std::holds_alternative<int>(answered));
    EXPECT_EQ(std::get<int>(answered), 7);
    EXPECT_EQ(clock.sleeps(), 0);
  }
  {
    FakeClock clock;
    CancelFlag cancel;
    cancel.cancel();
    int looks = 0;
    auto never = [&]() -> std::optional<int> {
      ++looks;
      return std::nullopt;
    };
    EXPECT_TRUE(std::holds_alternative<PollCancelled>(wait_for_answer(answers, clock, cancel.token(), never)));
    EXPECT_EQ(looks, 0);
  }
}

// An answer to another prompt wakes the wait, which looks again and sleeps on: only the stop ends it.
TEST(WaitForAnswer, AForeignAnswerWakesTheWaitWithoutEndingIt) {
  SharedSignals signals;
  std::atomic<int> looks = 0;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return wait_for_answer(signals, system_clock(), stop.get_token(), [&]() -> std::optional<bool> {
      ++looks;
      return std::nullopt;
    }, std::chrono::hours(1));
  });
  const velkor::testing::StopOnExit stop_on_exit{stop};
  ASSERT_TRUE(velkor::testing::wait_until([&] { return looks.load() == 1; }));
  set_security_result(signals, "someone-else", true);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return looks.load() == 2; }));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<PollCancelled>(waiting.get()));
}

// Answers recorded from other threads while readers poll: every answer is read exactly once.
TEST(SecurityAnswers, ConcurrentWritersAndReaders) {
  SharedSignals signals;
  constexpr int kIds = 200;
  std::thread writer([&] {
    for (int i = 0; i < kIds; ++i) set_security_result(signals, "id-" + std::to_string(i), i % 2 == 0);
  });
  int approved = 0;
  int denied = 0;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "id-" + std::to_string(i);
    for (int tries = 0; tries < 100000; ++tries) {
      const SecurityAnswer a = check_security_result(signals, id);
      if (a == SecurityAnswer::NoAnswerYet) {
        std::this_thread::yield();
        continue;
      }
      (a == SecurityAnswer::Approved ? approved : denied)++;
      break;
    }
  }
  writer.join();
  EXPECT_EQ(approved, kIds / 2);
  EXPECT_EQ(denied, kIds / 2);
}

// Each way of answering wakes the run waiting for that answer. The wait would look again only an hour
// after its first look, so only the answer's own wake ends it within the test's bound.
TEST(AnswerWakes, EveryAnswerWakesItsWaitingRun) {
  struct Case {
    const char* name;
    std::function<bool(const SharedSignals&, std::stop_token)> wait;  // true when the answer arrived
    std::function<void(const SharedSignals&)> answer;
  };
  const auto hour = std::chrono::hours(1);
  const std::vector<Case> cases = {
      {"security approval",
       [&](const SharedSignals& s, std::stop_token stop) {
         auto out = wait_for_security_answer(s, "sec", system_clock(), stop, hour);
         return std::holds_alternative<bool>(out) && std::get<bool>(out);
       },
       [](const SharedSignals& s) { set_security_result(s, "sec", true); }},
      {"input answer",
       [&](const SharedSignals& s, std::stop_token stop) {
         auto out = wait_for_answer(s, system_clock(), stop, [&] { return poll_user_input_reply(s, "in"); }, hour);
         return std::holds_alternative<UserInputReply>(out) && std::get<UserInputReply>(out).answer == "blue";
       },
       [](const SharedSignals& s) { EXPECT_TRUE(submit_user_input(s, "in", "blue")); }},
      {"input refusal",
       [&](const SharedSignals& s, std::stop_token stop) {
         auto out = wait_for_answer(s, system_clock(), stop, [&] { return poll_user_input_reply(s, "in"); }, hour);
         return std::holds_alternative<UserInputReply>(out) && std::get<UserInputReply>(out).cancelled;
       },
       [](const SharedSignals& s) { EXPECT_TRUE(cancel_user_input(s, "in")); }},
      {"pause decision",
       [&](const SharedSignals& s, std::stop_token stop) {
         // The pause's own wait, whose life is the whole of kAnswerLife: only the answer's wake can end it.
         return wait_for_pause_decision_global(s, "pause", stop) == PauseDecision::append("go on");
       },
       [](const SharedSignals& s) { set_pause_decision(s, "pause", PauseDecision::append("go on")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSignals signals;
    open_user_input(signals, "in");
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return c.wait(signals, stop.get_token()); });
    // Stopped before the wait is joined, however the test leaves.
    const velkor::testing::StopOnExit stop_on_exit{stop};
    c.answer(signals);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
  }
}

}  // namespace
}  // namespace velkor::agent
