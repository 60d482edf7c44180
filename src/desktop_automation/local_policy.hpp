#pragma once
// The local risk check every semantic candidate passes before dispatch: a pure function of the observation,
// the candidate and the execution grant.

#include "desktop_automation/types.hpp"

namespace velkor::desktop_automation {

// Scope checks of the grant in a fixed order (the first that fires decides), then approval for destructive
// actions.
class LocalPolicy final : public Policy {
 public:
  PolicyDecision evaluate(const Observation& observation, const ActionCandidate& candidate,
                          const ExecutionGrant& grant) const override;
};

}  // namespace velkor::desktop_automation
