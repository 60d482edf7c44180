#pragma once
// The saveable form of a semantic action: a call of desktop_semantic_action that names its element by the
// candidate's recorded locator, so that a saved workflow can replay it without anything short-lived (no
// observation token, no candidate id, no coordinates, no text value). And the rule by which a node of a
// fresh read answers to a saved or expected locator.

#include "desktop_automation/types.hpp"
#include "semantic_desktop/backend.hpp"
#include "utils/json.hpp"

namespace velkor::semantic_desktop {

// {"tool": "desktop_semantic_action", "params": {locator, action, delivery_mode "auto", launch_ref?,
// checked? | direction? amount?}}, or null when the space recorded no locator with an action for the
// candidate.
Json workflow_step(const ActionSpace& space, const desktop_automation::ActionCandidate& candidate);

// Whether `node` (a locator built for a node of a fresh read) satisfies `wanted`: the same application, and
// the role, automation id, name and ancestor chain where `wanted` has them. Window, action and ordinal take
// no part; texts are compared byte for byte.
bool locator_matches(const SemanticLocator& wanted, const SemanticLocator& node);

}  // namespace velkor::semantic_desktop
