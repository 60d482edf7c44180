#pragma once
// Enhanced mode's view of goals and choices: the key a goal text is known by (so that goals differing only
// in case, punctuation or spacing are one goal), whether two keys still name the same bounded goal, and the
// bounded, varied list of candidates a decision service is offered, ending with the one by which it hands
// the choice back to the primary model.

#include <string>
#include <string_view>
#include <vector>

#include "desktop_automation/types.hpp"
#include "semantic_desktop/backend.hpp"

namespace velkor::semantic_desktop {

inline constexpr std::string_view kNonsemanticGoal = "__nonsemantic_goal__";
inline constexpr std::string_view kPrimaryDecisionId = "control:primary-decision";
inline constexpr std::size_t kVariedDecisionCandidates = 24;
inline constexpr std::size_t kActionableDecisionCandidates = 36;
inline constexpr std::size_t kControlDecisionCandidates = 3;

// The goal's characters lowercased one by one (full mappings, no context), letters and numbers of every
// script kept, each run of anything else turned into one space between words; "__nonsemantic_goal__" when
// nothing is kept.
std::string normalize_goal_key(std::string_view goal);

// Equal keys; or one contains the other and the shorter has at least three quarters of the longer's
// characters; or their edit distance is within max(3, longer / 10). Symmetric.
bool same_bounded_goal(std::string_view a, std::string_view b);

// At most 36 actionable candidates (first one per target up to 24, then filled in the space's order), at
// most 3 control candidates, then the primary-decision hand-back.
std::vector<desktop_automation::ActionCandidate> decision_candidates(const ActionSpace& space);

}  // namespace velkor::semantic_desktop
