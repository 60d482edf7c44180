#pragma once
// After one native action: the read that shows its effect, and the judgement of that effect by comparing the
// acted-on element before and after. The element is found again by its public semantics, since node ids
// change between reads. Values are compared by fingerprint only; no plain value is kept or compared.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "desktop_automation/types.hpp"
#include "semantic_desktop/adapter.hpp"

namespace velkor::semantic_desktop {

inline const std::string_view kTargetNotInObservation = text_pattern(TextCode::SemTargetNotInObservation);
inline const std::string_view kTargetGoneOrAmbiguous = text_pattern(TextCode::SemTargetGoneOrAmbiguous);
inline constexpr std::string_view kInvokeEffect = "invoke_target_changed_or_disappeared";

// Reads the scope; when a subtree read fails, the whole window once more from the top (that read's error
// is then the one reported).
[[nodiscard]] std::expected<Observation, std::string> observe_after_action(const ObservationSource& source,
                                                                           const ObservationScope& scope,
                                                                           std::stop_token stop);

// The candidate with its target pointed at the one node of `fresh` that is the same element as its target
// in `earlier`; unchanged without a target.
[[nodiscard]] std::expected<ActionCandidate, std::string> rebind_verification_target(const Observation& earlier,
                                                                                     const Observation& fresh,
                                                                                     const ActionCandidate& candidate);

struct TargetResolution {
  enum class Count : std::uint8_t { None, One, Several };
  Count count = Count::None;
  const UiNode* node = nullptr;  // the one equivalent node
};
TargetResolution resolve_target(const Observation& observation, const UiNode& node);

// The adapter declared that an invoke shows its success as a change or the disappearance of its target.
bool invoke_expected(const ActionCandidate& candidate);

// What the action did, judged per kind from the target before and after; "progress" is never given here.
desktop_automation::Verification verify_observation_with_value(const Observation& before,
                                                               const ActionCandidate& candidate,
                                                               const Observation& after,
                                                               const std::optional<std::string>& local_value);

}  // namespace velkor::semantic_desktop
