/*
 * Takes the fresh read that follows an action and judges from it whether the action worked. Node
 * ids are trusted only within the observation they came from: the target is looked up by id in the
 * earlier read, then matched in the later one by resolve_target, and both rebinding and
 * verification go through that pair of steps. Achieved needs positive evidence, NoChange needs a
 * readable state that differs from the wanted one, and whatever can't be decided ends as Unknown.
 */
#include "semantic_desktop/readback.hpp"

#include <algorithm>

#include "semantic_desktop/execution_input.hpp"
#include "utils/overloaded.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::Verification;

// The pointer leads into `observation.nodes`, so it is good only while that observation lives and
// its nodes stay unmoved. Of nodes sharing an id, the first wins; an unknown id gives null.
const UiNode* node_by_id(const Observation& observation, std::string_view id) {
  const auto it = std::ranges::find(observation.nodes, id, &UiNode::id);
  return it == observation.nodes.end() ? nullptr : &*it;
}

// One marked predicate is enough to distrust the whole candidate, and a predicate without the
// argument counts as unmarked.
bool readback_untrusted(const ActionCandidate& candidate) {
  return std::ranges::any_of(candidate.expected_effects, [](const da::Predicate& p) {
    const auto it = p.arguments.find("readback_trust");
    return it != p.arguments.end() && it->second == "web_content";
  });
}

// An unreported state is not the same as false: wanting false gives Achieved on false, NoChange on
// true and Unknown on nullopt.
Verification by_state(const std::optional<bool>& state, bool wanted) {
  if (!state) return Verification::Unknown;
  return *state == wanted ? Verification::Achieved : Verification::NoChange;
}

Verification by_flag(bool holds) { return holds ? Verification::Achieved : Verification::NoChange; }

// A value action is achieved when the read-back fingerprint is the wanted one; a read-back of another value
// is no change, no read-back at all is unknown.
Verification by_fingerprint(const std::optional<std::string>& wanted, const UiNode& after) {
  // A missing `wanted` can't match, so it ends as NoChange when the node has a value and as
  // Unknown when it has none.
  if (wanted && after.value && *wanted == *after.value) return Verification::Achieved;
  return after.value ? Verification::NoChange : Verification::Unknown;
}

// Focus is left out of the comparison, so an invoke that only moved the focus to its target does
// not count as a change.
bool state_differs(const UiNode& a, const UiNode& b) {
  return a.enabled != b.enabled || a.visible != b.visible || a.checked != b.checked || a.selected != b.selected ||
         a.expanded != b.expanded || a.value != b.value;
}

}  // namespace

std::expected<Observation, std::string> observe_after_action(const ObservationSource& source,
                                                             const ObservationScope& scope, std::stop_token stop) {
  auto read = source.observe(scope, stop);
  if (read) return std::move(*read);
  // Only a subtree read gets a second try; for a whole scope it would repeat the same request, so
  // the first error is returned.
  if (!scope.subtree_id) return std::unexpected(read.error().display());
  ObservationScope whole = scope;
  whole.subtree_id.reset();
  // The offset has to go along with the subtree: kept, it would make the window read start past
  // its first nodes.
  whole.scope_offset = 0;
  auto again = source.observe(whole, stop);
  if (!again) return std::unexpected(again.error().display());
  return std::move(*again);
}

std::expected<ActionCandidate, std::string> rebind_verification_target(const Observation& earlier,
                                                                       const Observation& fresh,
                                                                       const ActionCandidate& candidate) {
  ActionCandidate copy = candidate;
  if (!copy.target) return copy;
  const UiNode* target = node_by_id(earlier, *copy.target);
  // The candidate's target must come from `earlier`; an id taken from another read is refused here
  // before any matching is tried.
  if (target == nullptr) return std::unexpected(std::string(kTargetNotInObservation));
  const TargetResolution found = resolve_target(fresh, *target);
  // No match and several matches are refused alike, since picking one of several look-alikes could
  // verify the wrong element.
  if (found.count != TargetResolution::Count::One) return std::unexpected(std::string(kTargetGoneOrAmbiguous));
  copy.target = found.node->id;
  return copy;
}

TargetResolution resolve_target(const Observation& observation, const UiNode& node) {
  TargetResolution out;
  for (const UiNode& n : observation.nodes) {
    if (!same_public_semantics(n, node)) continue;
    // A second match settles the answer, so the search stops, and `node` stays null so that a
    // caller can't take the first match by mistake. With three equivalent nodes, the first sets
    // One, the second returns Several and the third is never compared.
    if (out.count == TargetResolution::Count::One) return TargetResolution{.count = TargetResolution::Count::Several};
    // The pointer borrows from `observation`, which must outlive the result.
    out = TargetResolution{.count = TargetResolution::Count::One, .node = &n};
  }
  return out;
}

bool invoke_expected(const ActionCandidate& candidate) {
  return std::ranges::any_of(candidate.expected_effects, [](const da::Predicate& p) { return p.name == kInvokeEffect; });
}

Verification verify_observation_with_value(const Observation& before, const ActionCandidate& candidate,
                                           const Observation& after, const std::optional<std::string>& local_value) {
  // Application and window are compared before any node, since a look-alike element in another
  // window would prove nothing. Another application is Unexpected, while another window of the
  // same application is only Unknown.
  if (before.app.id != after.app.id) return Verification::Unexpected;
  if (before.window.id != after.window.id) return Verification::Unknown;
  const bool value_kind =
      std::holds_alternative<da::kind::SetValue>(candidate.kind) || std::holds_alternative<da::kind::SetRangeValue>(candidate.kind);
  // This comes ahead of the fingerprints, so a matching value from a distrusted read-back can't be
  // reported as Achieved.
  if (value_kind && readback_untrusted(candidate)) return Verification::Unknown;

  const UiNode* before_node = candidate.target ? node_by_id(before, *candidate.target) : nullptr;
  const TargetResolution found = before_node ? resolve_target(after, *before_node) : TargetResolution{};
  // A count of None can mean that the target was never found in `before` or that it is gone from
  // `after`; this flag tells the two apart for Invoke.
  const bool resolved = before_node != nullptr;
  const UiNode* after_node = found.count == TargetResolution::Count::One ? found.node : nullptr;

  // Kinds that judge one element need exactly one equivalent node after the action.
  auto one = [&](auto judge) { return after_node ? judge(*after_node) : Verification::Unknown; };
  // Kinds without a handler of their own fall to the generic last one and give Unknown, so a newly
  // added kind compiles without being judged.
  return std::visit(
      Overloaded{
          [&](const da::kind::Invoke&) {
            if (!resolved || found.count == TargetResolution::Count::Several) return Verification::Unknown;
            if (found.count == TargetResolution::Count::None) {
              // A vanished target proves success only if the effect was declared, the later read
              // is complete (a partial one may just not have reached the node) and the target was
              // unique beforehand.
              return invoke_expected(candidate) && !after.incomplete && target_is_unique(before, *before_node)
                         ? Verification::Achieved
                         : Verification::Unknown;
            }
            // `after_node` is set here, because None and Several have already returned. An
            // unchanged target is Unknown, not NoChange: the invoke may have acted on something
            // other than the compared fields.
            return invoke_expected(candidate) && state_differs(*before_node, *after_node) ? Verification::Achieved
                                                                                          : Verification::Unknown;
          },
          [&](const da::kind::Toggle&) {
            return one([&](const UiNode& n) {
              // Reading `before_node` is fine inside `one`, as an `after_node` exists only when
              // the earlier node was found. Going from checked to unchecked is Achieved, checked
              // to checked is NoChange, and a state missing on either side is Unknown.
              if (!before_node->checked || !n.checked) return Verification::Unknown;
              return *before_node->checked != *n.checked ? Verification::Achieved : Verification::NoChange;
            });
          },
          [&](const da::kind::SetChecked& k) {
            // Only the final state counts: a box that was already checked gives Achieved for a
            // wanted true. Select, Expand and Collapse below work the same way.
            return one([&](const UiNode& n) { return by_state(n.checked, k.checked); });
          },
          [&](const da::kind::ScrollIntoView&) { return one([](const UiNode& n) { return by_flag(n.visible); }); },
          [&](const da::kind::SetRangeValue&) {
            // Without the local value there is nothing to fingerprint, so the answer is Unknown
            // even when the node was found.
            if (!local_value) return Verification::Unknown;
            return one([&](const UiNode& n) { return by_fingerprint(da::range_value_fingerprint(*local_value), n); });
          },
          [&](const da::kind::Select&) { return one([](const UiNode& n) { return by_state(n.selected, true); }); },
          [&](const da::kind::Expand&) { return one([](const UiNode& n) { return by_state(n.expanded, true); }); },
          [&](const da::kind::Collapse&) { return one([](const UiNode& n) { return by_state(n.expanded, false); }); },
          [&](const da::kind::Focus&) { return one([](const UiNode& n) { return by_flag(n.focused); }); },
          [&](const da::kind::SetValue&) {
            if (!local_value) return Verification::Unknown;
            return one([&](const UiNode& n) { return by_fingerprint(da::value_fingerprint(*local_value), n); });
          },
          [](const auto&) { return Verification::Unknown; }},
      candidate.kind);
}

}  // namespace velkor::semantic_desktop
