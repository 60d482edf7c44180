// The read after an action and the per-kind judgement of its effect.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_adapter.hpp"
#include "semantic_desktop/readback.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::Verification;
using testing::tree;

ActionCandidate acting(da::CandidateKind kind, std::optional<std::string> target = "n1",
                       std::vector<da::Predicate> effects = {}) {
  return ActionCandidate{.id = "c1", .observation_revision = 1, .target = std::move(target), .kind = std::move(kind),
                         .public_description = "d", .local_risk = da::RiskClass::Reversible, .preconditions = {},
                         .expected_effects = std::move(effects)};
}

// One element (ids renumbered between reads) beside an unrelated one.
Observation read(std::string_view element, std::string_view id = "n1", bool incomplete = false,
                 std::string_view app = "a", std::string_view window = "w") {
  return tree(fmt::format(
      R"({{"app": {{"id": "{}"}}, "window": {{"id": "{}"}}, "incomplete": {},
          "nodes": [{{"id": "other", "role": "button", "name": "Other"}}{}{}]}})",
      app, window, incomplete ? "true" : "false", element.empty() ? "" : ",",
      element.empty() ? std::string() : fmt::format(R"({{"id": "{}", "automation_id": "el", {}}})", id, element)));
}

TEST(Verify, PerKindTable) {
  const std::vector<da::Predicate> invoke_effect = {{.name = std::string(kInvokeEffect), .arguments = {}}};
  const std::vector<da::Predicate> web = {{.name = "value_set", .arguments = {{"readback_trust", "web_content"}}}};
  const struct {
    const char* name;
    ActionCandidate candidate;
    Observation before, after;
    std::optional<std::string> value;
    Verification verdict;
  } cases[] = {
      {"another application, whatever the kind", acting(da::kind::Focus{}), read(R"("role": "text_field")"),
       read(R"("role": "text_field", "focused": true)", "n9", false, "b"), std::nullopt, Verification::Unexpected},
      {"another window", acting(da::kind::Focus{}), read(R"("role": "text_field")"),
       read(R"("role": "text_field", "focused": true)", "n9", false, "a", "w2"), std::nullopt, Verification::Unknown},
      {"no target", acting(da::kind::Focus{}, std::nullopt), read(R"("role": "text_field")"),
       read(R"("role": "text_field", "focused": true)"), std::nullopt, Verification::Unknown},
      {"focus", acting(da::kind::Focus{}), read(R"("role": "text_field")"),
       read(R"("role": "text_field", "focused": true)", "n9"), std::nullopt, Verification::Achieved},
      {"focus not taken", acting(da::kind::Focus{}), read(R"("role": "text_field")"), read(R"("role": "text_field")", "n9"),
       std::nullopt, Verification::NoChange},
      {"two equivalent nodes after", acting(da::kind::Focus{}), read(R"("role": "text_field")"),
       [] {
         auto o = read(R"("role": "text_field", "focused": true)", "n9");
         o.nodes.push_back(o.nodes.back());
         o.nodes.back().id = "n10";
         return o;
       }(),
       std::nullopt, Verification::Unknown},
      {"invoke with the effect, target gone from a whole tree", acting(da::kind::Invoke{}, "n1", invoke_effect),
       read(R"("role": "button")"), read(""), std::nullopt, Verification::Achieved},
      {"invoke with the effect, target gone from a cut tree", acting(da::kind::Invoke{}, "n1", invoke_effect),
       read(R"("role": "button")"), read("", "n1", true), std::nullopt, Verification::Unknown},
      {"invoke without the effect, state changed", acting(da::kind::Invoke{}), read(R"("role": "button")"),
       read(R"("role": "button", "enabled": false)", "n9"), std::nullopt, Verification::Unknown},
      {"invoke with the effect, state changed", acting(da::kind::Invoke{}, "n1", invoke_effect), read(R"("role": "button")"),
       read(R"("role": "button", "enabled": false)", "n9"), std::nullopt, Verification::Achieved},
      {"invoke with the effect, nothing changed", acting(da::kind::Invoke{}, "n1", invoke_effect),
       read(R"("role": "button")"), read(R"("role": "button")", "n9"), std::nullopt, Verification::Unknown},
      {"toggle", acting(da::kind::Toggle{}), read(R"("role": "check_box", "checked": false)"),
       read(R"("role": "check_box", "checked": true)"), std::nullopt, Verification::Achieved},
      {"toggle unchanged", acting(da::kind::Toggle{}), read(R"("role": "check_box", "checked": false)"),
       read(R"("role": "check_box", "checked": false)"), std::nullopt, Verification::NoChange},
      {"toggle from an unreported state", acting(da::kind::Toggle{}), read(R"("role": "check_box")"),
       read(R"("role": "check_box", "checked": true)"), std::nullopt, Verification::Unknown},
      {"set_checked reached", acting(da::kind::SetChecked{true}), read(R"("role": "check_box", "checked": false)"),
       read(R"("role": "check_box", "checked": true)"), std::nullopt, Verification::Achieved},
      {"set_checked not reached", acting(da::kind::SetChecked{true}), read(R"("role": "check_box", "checked": false)"),
       read(R"("role": "check_box", "checked": false)"), std::nullopt, Verification::NoChange},
      {"set_checked unreported", acting(da::kind::SetChecked{true}), read(R"("role": "check_box", "checked": false)"),
       read(R"("role": "check_box")"), std::nullopt, Verification::Unknown},
      {"scroll_into_view", acting(da::kind::ScrollIntoView{}), read(R"("role": "list_item", "visible": false)"),
       read(R"("role": "list_item")"), std::nullopt, Verification::Achieved},
      {"scroll_into_view still hidden", acting(da::kind::ScrollIntoView{}), read(R"("role": "list_item", "visible": false)"),
       read(R"("role": "list_item", "visible": false)"), std::nullopt, Verification::NoChange},
      {"range 5", acting(da::kind::SetRangeValue{"s"}), read(R"("role": "other", "value": "1")"),
       read(R"("role": "other", "value": "5")"), "5", Verification::Achieved},
      {"range 5.0", acting(da::kind::SetRangeValue{"s"}), read(R"("role": "other", "value": "1")"),
       read(R"("role": "other", "value": "5")"), "5.0", Verification::Achieved},
      {"range abc against a value", acting(da::kind::SetRangeValue{"s"}), read(R"("role": "other", "value": "1")"),
       read(R"("role": "other", "value": "5")"), "abc", Verification::NoChange},
      {"range abc without a value", acting(da::kind::SetRangeValue{"s"}), read(R"("role": "other")"),
       read(R"("role": "other")"), "abc", Verification::Unknown},
      {"range without a local value", acting(da::kind::SetRangeValue{"s"}), read(R"("role": "other", "value": "1")"),
       read(R"("role": "other", "value": "5")"), std::nullopt, Verification::Unknown},
      {"select", acting(da::kind::Select{}), read(R"("role": "list_item", "selected": false)"),
       read(R"("role": "list_item", "selected": true)"), std::nullopt, Verification::Achieved},
      {"select not taken", acting(da::kind::Select{}), read(R"("role": "list_item")"),
       read(R"("role": "list_item", "selected": false)"), std::nullopt, Verification::NoChange},
      {"select unreported", acting(da::kind::Select{}), read(R"("role": "list_item")"), read(R"("role": "list_item")"),
       std::nullopt, Verification::Unknown},
      {"expand", acting(da::kind::Expand{}), read(R"("role": "menu", "expanded": false)"),
       read(R"("role": "menu", "expanded": true)"), std::nullopt, Verification::Achieved},
      {"collapse", acting(da::kind::Collapse{}), read(R"("role": "menu", "expanded": true)"),
       read(R"("role": "menu", "expanded": false)"), std::nullopt, Verification::Achieved},
      {"collapse still open", acting(da::kind::Collapse{}), read(R"("role": "menu", "expanded": true)"),
       read(R"("role": "menu", "expanded": true)"), std::nullopt, Verification::NoChange},
      {"collapse unreported", acting(da::kind::Collapse{}), read(R"("role": "menu", "expanded": true)"),
       read(R"("role": "menu")"), std::nullopt, Verification::Unknown},
      {"set_value", acting(da::kind::SetValue{"s"}), read(R"("role": "text_field", "value": "")"),
       read(R"("role": "text_field", "value": "hello")"), "hello", Verification::Achieved},
      {"set_value, another value", acting(da::kind::SetValue{"s"}), read(R"("role": "text_field", "value": "")"),
       read(R"("role": "text_field", "value": "hell")"), "hello", Verification::NoChange},
      {"set_value, nothing read back", acting(da::kind::SetValue{"s"}), read(R"("role": "text_field")"),
       read(R"("role": "text_field")"), "hello", Verification::Unknown},
      {"set_value of web content", acting(da::kind::SetValue{"s"}, "n1", web), read(R"("role": "text_field")"),
       read(R"("role": "text_field", "value": "hello")"), "hello", Verification::Unknown},
      {"press_key", acting(da::kind::PressKey{}), read(R"("role": "text_field")"), read(R"("role": "text_field")"),
       std::nullopt, Verification::Unknown},
      {"scroll", acting(da::kind::Scroll{}), read(R"("role": "list")"), read(R"("role": "list")"), std::nullopt,
       Verification::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_observation_with_value(c.before, c.candidate, c.after, c.value), c.verdict) << c.name;
  }
}

TEST(Rebind, TheTargetIsTheOneEquivalentNodeOfTheFreshRead) {
  const Observation earlier = read(R"("role": "button", "name": "Save")", "n1");
  const Observation fresh = read(R"("role": "button", "name": "Save")", "n7");
  auto rebound = rebind_verification_target(earlier, fresh, acting(da::kind::Invoke{}));
  ASSERT_TRUE(rebound) << rebound.error();
  EXPECT_EQ(rebound->target, "n7");
  EXPECT_EQ(rebound->id, "c1");

  auto untargeted = rebind_verification_target(earlier, fresh, acting(da::kind::Invoke{}, std::nullopt));
  ASSERT_TRUE(untargeted);
  EXPECT_EQ(untargeted->target, std::nullopt);

  EXPECT_EQ(rebind_verification_target(earlier, fresh, acting(da::kind::Invoke{}, "n9")).error(), kTargetNotInObservation);
  EXPECT_EQ(rebind_verification_target(earlier, read(""), acting(da::kind::Invoke{})).error(), kTargetGoneOrAmbiguous);
  Observation doubled = fresh;
  doubled.nodes.push_back(doubled.nodes.back());
  EXPECT_EQ(rebind_verification_target(earlier, doubled, acting(da::kind::Invoke{})).error(), kTargetGoneOrAmbiguous);
}

TEST(ObserveAfterAction, ASubtreeReadFallsBackToTheWholeWindowOnce) {
  const AutomationError first(AutomationError::Kind::ObservationFailed, "menu closed");
  const AutomationError second(AutomationError::Kind::ObservationFailed, "window gone");
  const ObservationScope menu{.app_id = "a", .subtree_id = "@menu", .window_handle = 5, .scope_offset = 200,
                              .delivery_mode = da::DeliveryMode::Background};
  {
    testing::FakeSource source;
    source.push(std::unexpected(first));
    source.push(read(R"("role": "button")"));
    auto got = observe_after_action(source, menu, {});
    ASSERT_TRUE(got) << got.error();
    const auto scopes = source.read_scopes();
    ASSERT_EQ(scopes.size(), 2u);
    EXPECT_EQ(scopes[0], menu);
    ObservationScope whole = menu;
    whole.subtree_id.reset();
    whole.scope_offset = 0;
    EXPECT_EQ(scopes[1], whole);
  }
  {
    testing::FakeSource source;
    source.push(std::unexpected(first));
    source.push(std::unexpected(second));
    source.push(read(R"("role": "button")"));
    EXPECT_EQ(observe_after_action(source, menu, {}).error(), "observation failed: window gone");
    EXPECT_EQ(source.reads_left(), 1u) << "no third read";
  }
  {
    testing::FakeSource source;
    source.push(std::unexpected(first));
    source.push(read(R"("role": "button")"));
    EXPECT_EQ(observe_after_action(source, ObservationScope{.app_id = "a"}, {}).error(), "observation failed: menu closed");
    EXPECT_EQ(source.reads_left(), 1u);
  }
}

}  // namespace
}  // namespace velkor::semantic_desktop
