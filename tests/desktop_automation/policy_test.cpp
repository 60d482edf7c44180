/*
 * Checks which answer the local policy gives for a proposed action, and which rule answers when
 * several are broken. A table pairs a candidate and a grant with the exact text expected; the rows
 * share one observation, and the returned variant is flattened to a string so that all outcomes
 * compare alike. The changed grants are copies of the interactive grant with one field altered,
 * and a second test pins what that grant holds.
 */
#include <gtest/gtest.h>

#include "desktop_automation/local_policy.hpp"
#include "utils/overloaded.hpp"

namespace velkor::desktop_automation {
namespace {

// std::visit needs a handler for each alternative, so a new kind of decision stops this compiling
// until it gets a text.
std::string shown(const PolicyDecision& d) {
  return std::visit(Overloaded{[](const policy::Allow&) { return std::string("allow"); },
                               [](const policy::Deny& x) { return "deny: " + x.reason; },
                               [](const policy::RequireApproval& x) { return "approve: " + x.summary; }},
                    d);
}

// The checks in their order; several cases break two rules at once, and the earlier rule must win.
TEST(LocalPolicy, DecisionTableInStepOrder) {
  Observation obs;
  obs.app = {"gedit", "Text Editor"};
  obs.revision = 5;
  // Revision 5 matches the observation above, so a row is stale only where it passes 4. The
  // description is the text an approval carries, as row 7 expects.
  auto candidate = [](CandidateKind k, RiskClass risk, std::uint64_t revision = 5) {
    ActionCandidate c;
    c.id = "c";
    c.observation_revision = revision;
    c.kind = std::move(k);
    c.public_description = "Delete the file";
    c.local_risk = risk;
    return c;
  };
  const ExecutionGrant interactive = interactive_grant("gedit");
  ExecutionGrant revoked = interactive;
  revoked.revoked = true;
  ExecutionGrant other_app = interactive;
  // Differs from the observed "gedit" only in case, so the app check must not fold case.
  other_app.apps = {"Gedit"};
  ExecutionGrant no_keys = interactive;
  std::erase(no_keys.action_classes, ActionClass::PressKey);
  ExecutionGrant with_slot = interactive;
  with_slot.secret_slots = {"pw"};

  struct Case {
    const char* what;
    ActionCandidate candidate;
    // Points at the grants above, which outlive the table; several rows share one grant.
    const ExecutionGrant* grant;
    const char* expected;
  };
  const Case cases[] = {
      {"1 revoked before stale", candidate(kind::Invoke{}, RiskClass::ReadOnly, 4), &revoked,
       "deny: execution grant was revoked"},
      {"2 stale before restricted", candidate(kind::Invoke{}, RiskClass::Restricted, 4), &interactive,
       "deny: candidate belongs to a stale observation"},
      {"3 restricted before the app scope", candidate(kind::Invoke{}, RiskClass::Restricted), &other_app,
       "deny: restricted actions cannot be authorized"},
      {"4 app compared exactly", candidate(kind::Invoke{}, RiskClass::ReadOnly), &other_app,
       "deny: application 'gedit' is outside the execution grant"},
      {"5 action class", candidate(kind::PressKey{AllowedKey::Enter}, RiskClass::ReadOnly), &no_keys,
       "deny: action class 'PressKey' is outside the execution grant"},
      {"5 before the destructive approval", candidate(kind::PressKey{}, RiskClass::DestructiveCritical), &no_keys,
       "deny: action class 'PressKey' is outside the execution grant"},
      {"6 secret slot under the interactive grant", candidate(kind::SetSecret{"pw"}, RiskClass::BoundedWrite),
       &interactive, "deny: secret slot 'pw' is outside the execution grant"},
      {"6 listed slot", candidate(kind::SetSecret{"pw"}, RiskClass::BoundedWrite), &with_slot, "allow"},
      {"6 only for secrets", candidate(kind::SetValue{"pw"}, RiskClass::BoundedWrite), &interactive, "allow"},
      {"7 destructive asks", candidate(kind::Invoke{}, RiskClass::DestructiveCritical), &interactive,
       "approve: Delete the file"},
      {"6 before 7", candidate(kind::SetSecret{"x"}, RiskClass::DestructiveCritical), &with_slot,
       "deny: secret slot 'x' is outside the execution grant"},
      {"8 external commit passes", candidate(kind::Invoke{}, RiskClass::ExternalCommit), &interactive, "allow"},
      {"8 control kinds pass", candidate(kind::Done{}, RiskClass::ReadOnly), &interactive, "allow"},
  };
  const LocalPolicy policy;
  // The label is printed on failure; its leading number is the step under test.
  for (const auto& c : cases) EXPECT_EQ(shown(policy.evaluate(obs, c.candidate, *c.grant)), c.expected) << c.what;
}

TEST(LocalPolicy, InteractiveGrant) {
  const ExecutionGrant g = interactive_grant("app");
  EXPECT_EQ(g.session_id, "interactive-workflow-session");
  EXPECT_EQ(g.run_id, "current");
  EXPECT_EQ(g.purpose, "interactive-semantic-desktop");
  EXPECT_EQ(g.apps, std::vector<std::string>{"app"});
  EXPECT_EQ(g.action_classes.size(), 7u);
  EXPECT_EQ(g.action_classes.front(), ActionClass::NativeAction);
  EXPECT_EQ(g.action_classes.back(), ActionClass::Control);
  // SetSecret is among the seven classes while no slot is listed, so entering a secret passes the
  // class check and is stopped at the slot check, as a row of the table above shows.
  EXPECT_TRUE(g.secret_slots.empty());
  EXPECT_FALSE(g.revoked);
}

}  // namespace
}  // namespace velkor::desktop_automation
