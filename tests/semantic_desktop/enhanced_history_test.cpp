// The enhanced step history: when an episode goes on, the ring of recent actions and the count of steps
// that changed nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_adapter.hpp"
#include "semantic_desktop/backend.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::Verification;

// Drives the history calls directly. Nothing is read or executed here: the tests begin steps and
// record verdicts themselves, and the fakes are there because the backend cannot be built without
// them.
class History : public ::testing::Test {
 protected:
  // pool_ is declared before backend_ and so is built first. The backend gets no run signals, as
  // recording needs no approval.
  History()
      : pool_(std::make_shared<BlockingPool>(1, 4)),
        backend_(make_semantic_desktop_backend(std::make_shared<testing::FakeSource>(),
                                               std::make_shared<testing::FakeAdapter>(),
                                               std::make_shared<testing::RefusingExecutor>(),
                                               BackendOptions{.pool = pool_})
                     .handles,
                 std::nullopt) {}
  // Stops the pool before the backend that shares it is destroyed.
  ~History() override { pool_->stop(); }

  // The id is the same for each action, so the history can tell entries apart only by their class
  // and description.
  static ActionCandidate action(std::string description, da::CandidateKind kind = da::kind::Invoke{}) {
    return ActionCandidate{.id = "c", .observation_revision = 1, .target = std::nullopt, .kind = std::move(kind),
                           .public_description = std::move(description), .local_risk = da::RiskClass::Reversible,
                           .preconditions = {}, .expected_effects = {}};
  }
  std::uint32_t no_progress() const { return backend_.handles().enhanced_state().lock()->no_progress_count; }

  std::shared_ptr<BlockingPool> pool_;
  SemanticBackend backend_;
};

// The count measures being stuck on one action. It goes up while the same action changes nothing,
// starts again at 1 when a different one does nothing, and drops to 0 on any other verdict shown
// here.
TEST_F(History, TheSameActionDoingNothingCountsUpAndProgressResetsIt) {
  const std::string key = backend_.begin_enhanced_step(std::nullopt, "Save the file").goal_key;
  // The key is the goal in lower case, so a change of case does not start a new episode.
  ASSERT_EQ(key, "save the file");
  std::vector<std::uint32_t> counts;
  // Traced through: three presses without change give 1, 2, 3; progress gives 0; the next press
  // gives 1. Setting a value under the same description is a different action, so it gives 1 and
  // not 2. The unknown verdict gives 0, and the last one 1 again.
  for (auto [description, kind, verdict] : std::vector<std::tuple<std::string, da::CandidateKind, Verification>>{
           {"press Save", da::kind::Invoke{}, Verification::NoChange},
           {"press Save", da::kind::Invoke{}, Verification::NoChange},
           {"press Save", da::kind::Invoke{}, Verification::NoChange},
           {"press Save", da::kind::Invoke{}, Verification::Progress},
           {"press Save", da::kind::Invoke{}, Verification::NoChange},
           {"press Save", da::kind::SetValue{"s"}, Verification::NoChange},  // another class: a different action
           {"press Save", da::kind::SetValue{"s"}, Verification::Unknown},
           {"press Save", da::kind::SetValue{"s"}, Verification::NoChange},
       }) {
    backend_.record_enhanced_result(key, action(description, kind), verdict);
    counts.push_back(no_progress());
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 3, 0, 1, 1, 0, 1}));
}

// Two limits at once. Each description is new, so the count never passes 1, and the ring keeps the
// latest eight of the nine entries, field 1 to field 8.
TEST_F(History, EightDifferentActionsKeepTheCountAtOneAndTheRingAtEight) {
  const std::string key = backend_.begin_enhanced_step(std::nullopt, "fill the form").goal_key;
  for (int i = 0; i < 9; ++i) {
    backend_.record_enhanced_result(key, action(fmt::format("field {}", i)), Verification::NoChange);
    EXPECT_EQ(no_progress(), 1u);
  }
  // The capital letter and the exclamation mark are dropped when the key is made, so this goal
  // continues the same episode.
  const auto start = backend_.begin_enhanced_step(std::nullopt, "Fill the form!");
  EXPECT_EQ(start.goal_key, key);
  ASSERT_EQ(start.recent_actions.size(), 8u) << "the ninth pushed out the first";
  EXPECT_EQ(start.recent_actions.front().target, "field 1");
  // The entry's target is the public description, because these candidates have no target node.
  EXPECT_EQ(start.recent_actions.back(),
            (RecentAction{.action_class = da::ActionClass::NativeAction, .target = "field 8",
                          .verification = Verification::NoChange}));

  // The record needs the exact key. A near match such as one extra letter is ignored, so a late
  // result from another episode cannot get into this one.
  backend_.record_enhanced_result("fill the forms", action("other"), Verification::Achieved);
  EXPECT_EQ(backend_.begin_enhanced_step(std::nullopt, "fill the form").recent_actions, start.recent_actions)
      << "another key changes nothing";
}

// The owner is checked before the goal. Within one run, any goal continues the episode; a change
// of owner ends it, even with identical words; and with no owner on either side the goals are
// compared.
TEST_F(History, OwnersDecideWhetherAnEpisodeGoesOn) {
  // Leaves an entry in the episode, without which a continued episode and a new one would look the
  // same.
  auto recorded = [&](const EnhancedStepStart& start) {
    backend_.record_enhanced_result(start.goal_key, action("step"), Verification::Progress);
  };
  // Inside one run any goal goes on with the episode, under its first key.
  const auto first = backend_.begin_enhanced_step("run-1", "open settings");
  recorded(first);
  // The goals have nothing in common, yet the run is the same, so the episode and its first key
  // stay.
  const auto same_run = backend_.begin_enhanced_step("run-1", "write a letter to grandma");
  EXPECT_EQ(same_run.goal_key, "open settings");
  EXPECT_EQ(same_run.recent_actions.size(), 1u);
  // Another run, or none, starts over.
  const auto other_run = backend_.begin_enhanced_step("run-2", "open settings");
  EXPECT_TRUE(other_run.recent_actions.empty());
  recorded(other_run);
  // Leaving a run counts as a change of owner too, so the same goal starts with an empty history.
  const auto outside = backend_.begin_enhanced_step(std::nullopt, "open settings");
  EXPECT_TRUE(outside.recent_actions.empty());
  recorded(outside);
  // Outside runs the bounded-goal rule decides.
  const auto close_goal = backend_.begin_enhanced_step(std::nullopt, "open settings now");
  EXPECT_EQ(close_goal.goal_key, "open settings");
  EXPECT_EQ(close_goal.recent_actions.size(), 1u);
  // Two added words are too far: the new goal gets its own key and an empty history.
  const auto far_goal = backend_.begin_enhanced_step(std::nullopt, "open settings and save");
  EXPECT_EQ(far_goal.goal_key, "open settings and save");
  EXPECT_TRUE(far_goal.recent_actions.empty());
  EXPECT_EQ(backend_.handles().enhanced_state().lock()->owner, std::nullopt);
  EXPECT_TRUE(backend_.begin_enhanced_step("run-1", "open settings and save").recent_actions.empty())
      << "a run after an episode outside runs starts over";
}

}  // namespace
}  // namespace velkor::semantic_desktop
