// The local input of an action, the interactive grant and the rule by which a node is found again.

#include <gtest/gtest.h>

#include "desktop_automation/local_policy.hpp"
#include "desktop_automation/record_readers.hpp"
#include "semantic_desktop/execution_input.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;

// Most rows pin the refusal text of a single bad member. The third has two, a bad delivery_mode
// and a bad checked, and expects the delivery_mode text, so delivery_mode has to be judged first.
// An empty array is read just like an empty object.
TEST(ExecutionInput, ReadsEachOptionAndRefusesInOrder) {
  const std::string chars_16384(16384, 'x');
  std::string wide_16384;
  // Each 界 takes three bytes in UTF-8, so this string has 16384 characters but 49152 bytes. The
  // row that accepts it fails if the limit on value is ever counted in bytes.
  for (int i = 0; i < 16384; ++i) wide_16384 += "界";
  const struct {
    Json arguments;
    std::string error;  // empty: read
  } cases[] = {
      {Json::object(), ""},
      {Json::array(), ""},
      {{{"delivery_mode", "sideways"}, {"checked", "true"}}, std::string(da::kDeliveryModeInvalid)},
      {{{"checked", "true"}}, "checked 必须为布尔值"},
      {{{"checked", nullptr}}, "checked 必须为布尔值"},
      {{{"checked", true}, {"direction", "Up"}}, "direction 无效"},
      {{{"direction", nullptr}}, "direction 无效"},
      {{{"direction", {{"up", nullptr}}}}, ""},
      {{{"amount", "large"}}, "amount 必须为 small/page"},
      {{{"amount", "page"}, {"value", 5}}, "value 必须是字符串"},
      {{{"value", chars_16384}}, ""},
      {{{"value", chars_16384 + "x"}}, "value 不得超过 16384 个字符"},
      {{{"value", wide_16384}}, ""},
      {{{"value", wide_16384 + "界"}}, "value 不得超过 16384 个字符"},
      {{{"value", std::string("a\0b", 3)}}, "value 不得包含 NUL 字符"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto read = execution_input(cases[i].arguments);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      // A row that reads where an error is expected must stop here, because error() may not be
      // called on an expected that holds a value. The fatal assertion also ends the test, so later
      // rows are not tried.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), cases[i].error);
    }
  }

  const auto full = execution_input({{"delivery_mode", "background"}, {"checked", false}, {"direction", "left"},
                                     {"amount", "small"}, {"value", "  kept as is "}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->delivery_mode, da::DeliveryMode::Background);
  EXPECT_EQ(full->checked, false);
  EXPECT_EQ(full->direction, da::ScrollDirection::Left);
  EXPECT_EQ(full->amount, da::ScrollAmount::Small);
  EXPECT_EQ(full->value, "  kept as is ");
  const auto empty = execution_input({{"value", ""}});
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(empty->delivery_mode, da::DeliveryMode::Foreground);
  // For value, null means that nothing was given, while the empty string above stays a value. The
  // table shows that checked and direction refuse null instead.
  EXPECT_EQ(execution_input({{"value", nullptr}})->value, std::nullopt);
}

TEST(GrantFor, EveryClassOfTheObservationsApplicationAndNoSecret) {
  const Observation read{.app = {.id = "gedit"}, .revision = 4};
  const da::ExecutionGrant grant = grant_for(read);
  EXPECT_EQ(grant.session_id, "interactive-workflow-session");
  EXPECT_EQ(grant.run_id, "current");
  EXPECT_EQ(grant.purpose, "interactive-semantic-desktop");
  EXPECT_EQ(grant.apps, std::vector<std::string>{"gedit"});
  EXPECT_EQ(grant.action_classes.size(), 7u);
  EXPECT_TRUE(grant.secret_slots.empty());
  EXPECT_FALSE(grant.revoked);

  // Judges one candidate against the same observation and grant. Its revision 4 equals that of the
  // observation, so the answers below differ only through the risk and the kind passed in.
  auto judged = [&](da::RiskClass risk, da::CandidateKind kind = da::kind::Invoke{}) {
    return da::LocalPolicy().evaluate(read, ActionCandidate{.id = "c", .observation_revision = 4, .kind = std::move(kind),
                                                            .public_description = "Delete all", .local_risk = risk},
                                      grant);
  };
  for (auto risk : {da::RiskClass::ReadOnly, da::RiskClass::Reversible, da::RiskClass::BoundedWrite,
                    da::RiskClass::ExternalCommit})
    EXPECT_EQ(judged(risk), da::PolicyDecision(da::policy::Allow{}));
  // The approval request carries the candidate's public_description, which is why that text
  // appears here.
  EXPECT_EQ(judged(da::RiskClass::DestructiveCritical), da::PolicyDecision(da::policy::RequireApproval{"Delete all"}));
  EXPECT_EQ(judged(da::RiskClass::Restricted), da::PolicyDecision(da::policy::Deny{"restricted actions cannot be authorized"}));
  // ReadOnly is allowed for an invoke in the loop above, so it is the kind that causes this
  // refusal: the grant lists no secret slots, hence pin is outside it.
  EXPECT_EQ(judged(da::RiskClass::ReadOnly, da::kind::SetSecret{"pin"}),
            da::PolicyDecision(da::policy::Deny{"secret slot 'pin' is outside the execution grant"}));
}

TEST(SamePublicSemantics, Table) {
  const UiNode base{.id = "uie:42.7:3", .role = da::UiRole::Button};
  auto with = [&](auto change) {
    UiNode n = base;
    n.accessible_name = "Save";
    change(n);
    return n;
  };
  // The stem is the part of an id between the uie prefix and the next colon: 42.7 here, so
  // uie:42.7:9 agrees with it and uie:42.8:3 does not. When either id yields no stem, the ids are
  // left out of the comparison and the other properties decide.
  const UiNode named = with([](UiNode&) {});
  const struct {
    const char* name;
    UiNode a, b;
    bool same;
  } cases[] = {
      {"same stem, other suffix", named, with([](UiNode& n) { n.id = "uie:42.7:9"; }), true},
      {"other stem", named, with([](UiNode& n) { n.id = "uie:42.8:3"; }), false},
      {"empty stem imposes nothing", with([](UiNode& n) { n.id = "uie::3"; }), with([](UiNode& n) { n.id = "uie:99:1"; }),
       true},
      {"an id without the prefix imposes nothing", with([](UiNode& n) { n.id = "node-1"; }),
       with([](UiNode& n) { n.id = "uie:99:1"; }), true},
      {"no colon in the remainder: no stem", with([](UiNode& n) { n.id = "uie:abc"; }),
       with([](UiNode& n) { n.id = "uie:xyz:1"; }), true},
      {"stems are exact", with([](UiNode& n) { n.id = "uie:A:1"; }), with([](UiNode& n) { n.id = "uie:a:1"; }), false},
      {"equal automation ids, ids unrelated", with([](UiNode& n) { n.automation_id = "save"; }),
       with([](UiNode& n) {
         n.automation_id = "save";
         // The stems are 42.7 and other, which alone would tell the nodes apart. Equal automation
         // ids outweigh that.
         n.id = "uie:other:1";
       }),
       true},
      {"automation ids differ", with([](UiNode& n) { n.automation_id = "save"; }),
       with([](UiNode& n) { n.automation_id = "Save"; }), false},
      {"one automation id against none", with([](UiNode& n) { n.automation_id = "save"; }), named, false},
      {"none against one", named, with([](UiNode& n) { n.automation_id = "save"; }), false},
      {"other role", named, with([](UiNode& n) { n.role = da::UiRole::MenuItem; }), false},
      {"name absent against present", base, named, false},
      {"names differ by a space", named, with([](UiNode& n) { n.accessible_name = "Save "; }), false},
      {"protected flag differs", named, with([](UiNode& n) { n.value_protected = true; }), false},
      {"states and values take no part", named, with([](UiNode& n) {
         // The node on the other side has none of these set and the row still expects a match, so
         // a node can be found again after it was checked, focused or edited.
         n.checked = true;
         n.focused = true;
         n.value = "value:1";
         n.supported_actions = {da::NativeAction::Invoke};
       }),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_public_semantics(c.a, c.b), c.same) << c.name;
}

TEST(TargetIsUnique, ExactlyOneMatch) {
  const UiNode save{.id = "uie:1:1", .accessible_name = "Save", .role = da::UiRole::Button};
  const UiNode open{.id = "uie:2:1", .accessible_name = "Open", .role = da::UiRole::Button};
  UiNode save_again = save;
  save_again.id = "uie:3:1";
  EXPECT_TRUE(target_is_unique(Observation{.nodes = {open, save}}, save));
  EXPECT_FALSE(target_is_unique(Observation{.nodes = {open}}, save)) << "none";
  UiNode unstemmed = save;
  // Without the uie prefix the id has no stem to disagree with, so this node matches save through
  // its role and name alone. Together with save itself that makes two matches, and the target no
  // longer counts as unique.
  unstemmed.id = "n7";
  EXPECT_FALSE(target_is_unique(Observation{.nodes = {save, open, unstemmed}}, save)) << "two";
}

}  // namespace
}  // namespace velkor::semantic_desktop
