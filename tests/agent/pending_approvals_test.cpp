#include "agent/pending_approvals.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.hpp"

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

TEST(PollForAnswer, ChecksTheBoundThenTheCancelFlagBeforeEachPoll) {
  FakeClock clock;
  CancelFlag cancel;
  int looks = 0;
  auto never = [&]() -> std::optional<int> {
    ++looks;
    return std::nullopt;
  };
  EXPECT_TRUE(std::holds_alternative<PollTimedOut>(poll_for_answer(clock, cancel.token(), never, 500ms, 3)));
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(clock.sleeps(), 3);

  looks = 0;
  auto third = [&]() -> std::optional<int> { return ++looks == 3 ? std::optional(7) : std::nullopt; };
  auto answered = poll_for_answer(clock, cancel.token(), third);
  ASSERT_TRUE(std::holds_alternative<int>(answered));
  EXPECT_EQ(std::get<int>(answered), 7);

  cancel.cancel();
  looks = 0;
  EXPECT_TRUE(std::holds_alternative<PollCancelled>(poll_for_answer(clock, cancel.token(), never)));
  EXPECT_EQ(looks, 0);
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

}  // namespace
}  // namespace velkor::agent
