#include "agent/prompt_desk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/signals.hpp"

namespace velkor::agent {
namespace {

using namespace std::chrono_literals;

TEST(PromptDesk, IsSharedByTheCopiesOfOneHandleOnly) {
  SharedSignals signals;
  SharedSignals copy = signals;
  SharedSignals other;
  record_security_prompt(signals, "a-1", SecurityPrompt{.conversation_id = "c", .tool = "run_shell", .grant = ""});
  EXPECT_EQ(&prompt_desk(signals), &prompt_desk(copy));
  EXPECT_NE(&prompt_desk(signals), &prompt_desk(other));
  ASSERT_TRUE(find_security_prompt(copy, "a-1"));
  EXPECT_EQ(find_security_prompt(copy, "a-1")->tool, "run_shell");
  EXPECT_FALSE(find_security_prompt(other, "a-1"));
}

// Copies used for the first time on many threads at once still reach one desk: an approval given
// through a desk made twice would be lost to the others.
TEST(PromptDesk, IsMadeOnceWhenFirstReachedFromManyThreads) {
  SharedSignals signals;
  std::vector<std::string> tools;
  for (int i = 0; i < 8; ++i) tools.push_back("tool-" + std::to_string(i));
  {
    std::vector<std::jthread> threads;
    for (const auto& tool : tools) {
      threads.emplace_back([copy = signals, tool] { approve_session_tool(copy, "c", tool); });
    }
  }
  for (const auto& tool : tools) EXPECT_TRUE(is_session_approved(signals, "c", tool)) << tool;
}

// A prompt is asked and answered while the run signals' lock is held elsewhere (a window reading the
// append queue, a stage change): the desk never waits on that lock.
TEST(PromptDesk, AnswersDoNotWaitOnTheRunSignalsLock) {
  SharedSignals signals;
  std::promise<void> locked;
  std::promise<void> release;
  auto held = std::async(std::launch::async, [&, gate = release.get_future()]() mutable {
    auto guard = signals.write();
    locked.set_value();
    gate.wait();
  });
  locked.get_future().wait();
  auto answered = std::async(std::launch::async, [&] {
    set_pause_action_id(signals, "p-1");
    set_pause_decision(signals, "p-1", PauseDecision::terminate());
    const auto id = user_input::add(signals, PendingInput{.title = "t", .prompt = "p", .input_type = "text"});
    (void)user_input::submit(signals, id, "yes");
    set_security_result(signals, "s-1", true);
    return check_pause_decision(signals, "p-1") == PauseDecision::terminate() &&
           user_input::poll_response(signals, id) == std::optional<std::string>("yes") &&
           check_security_result(signals, "s-1") == SecurityAnswer::Approved;
  });
  const bool in_time = answered.wait_for(20s) == std::future_status::ready;
  release.set_value();
  held.get();
  ASSERT_TRUE(in_time) << "a prompt waited on the run signals' lock";
  EXPECT_TRUE(answered.get());
}

}  // namespace
}  // namespace velkor::agent
