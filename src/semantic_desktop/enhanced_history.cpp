/*
 * Keeps the history of enhanced steps for one goal, with a count of how often the same action in a
 * row changed nothing. A step first continues or restarts this history, then records its result
 * under the goal key it was handed. Both run under the lock of the shared state.
 */
#include <limits>

#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/goal_keys.hpp"

namespace velkor::semantic_desktop {

namespace da = desktop_automation;

EnhancedStepStart SemanticBackend::begin_enhanced_step(const std::optional<std::string>& owner,
                                                       std::string_view goal) const {
  std::string key = normalize_goal_key(goal);
  auto state = handles_->enhanced_state().lock();
  // For the same owner the goals are not compared, so a reworded goal continues under its first
  // key. Without an owner on either side the goals must match; an owner on one side only restarts
  // the history.
  const bool same_owner = state->owner && owner && *state->owner == *owner;
  const bool same_goal_outside_runs = !state->owner && !owner && same_bounded_goal(state->goal_key, key);
  if (state->goal_key.empty() || !(same_owner || same_goal_outside_runs)) {
    *state = EnhancedStepState{.goal_key = std::move(key), .recent_actions = {}, .owner = owner, .no_progress_count = 0};
  }
  return EnhancedStepStart{.goal_key = state->goal_key, .recent_actions = state->recent_actions};
}

void SemanticBackend::record_enhanced_result(std::string_view goal_key, const da::ActionCandidate& candidate,
                                             da::Verification verification) const {
  const da::ActionClass cls = da::action_class(candidate);
  auto state = handles_->enhanced_state().lock();
  // A result whose episode has since been replaced by another goal is dropped.
  if (state->goal_key != goal_key) return;
  auto& recent = state->recent_actions;
  // NoChange on A, A, B counts 1, 2, 1; any other verification sets 0.
  if (verification != da::Verification::NoChange) {
    state->no_progress_count = 0;
  } else if (!recent.empty() && recent.back().target == candidate.public_description &&
             recent.back().action_class == cls && recent.back().verification == da::Verification::NoChange) {
    if (state->no_progress_count < std::numeric_limits<std::uint32_t>::max()) ++state->no_progress_count;
  } else {
    state->no_progress_count = 1;
  }
  // Leaves one place free, so the push below ends at the limit at most.
  if (recent.size() >= kMaxRecentActions) recent.erase(recent.begin(), recent.end() - (kMaxRecentActions - 1));
  recent.push_back(RecentAction{.action_class = cls, .target = candidate.public_description, .verification = verification});
}

}  // namespace velkor::semantic_desktop
