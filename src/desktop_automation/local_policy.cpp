/*
 * Decides whether one candidate action may run, by testing it against the given observation and
 * the lists in the grant. The tests are a chain of early returns, so a denial names the first rule
 * that failed, and approval comes up after the denials have been ruled out.
 */
#include "desktop_automation/local_policy.hpp"

#include <algorithm>

namespace velkor::desktop_automation {

PolicyDecision LocalPolicy::evaluate(const Observation& observation, const ActionCandidate& candidate,
                                     const ExecutionGrant& grant) const {
  auto listed = [](const auto& list, const auto& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  if (grant.revoked) return policy::Deny{"execution grant was revoked"};
  if (candidate.observation_revision != observation.revision)
    return policy::Deny{"candidate belongs to a stale observation"};
  if (candidate.local_risk == RiskClass::Restricted) return policy::Deny{"restricted actions cannot be authorized"};
  if (!listed(grant.apps, observation.app.id))
    return policy::Deny{"application '" + observation.app.id + "' is outside the execution grant"};
  const ActionClass cls = action_class(candidate.kind);
  if (!listed(grant.action_classes, cls))
    return policy::Deny{"action class '" + std::string(display_name(cls)) + "' is outside the execution grant"};
  // A secret needs two entries in the grant: its action class, tested above, and its slot, tested
  // here.
  if (const auto* secret = std::get_if<kind::SetSecret>(&candidate.kind); secret && !listed(grant.secret_slots, secret->slot_id))
    return policy::Deny{"secret slot '" + secret->slot_id + "' is outside the execution grant"};
  // Sits last so that nobody is asked to approve an action the grant excludes.
  if (candidate.local_risk == RiskClass::DestructiveCritical) return policy::RequireApproval{candidate.public_description};
  return policy::Allow{};
}

}  // namespace velkor::desktop_automation
