#pragma once
// Bounded verification of a desktop post-condition: the target's tree read again and again (125 ms apart)
// until the condition has held in the asked number of reads in a row or the expectation's time budget is
// spent. It only reads: no action, no start of an application, no window brought forward. Each read is cut
// at the deadline; with a target service the window is found again before every read, so the check follows
// a window that closed or came back while it waits.
//
// And desktop_verify_state, the tool around it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "desktop_automation/expectation.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/targets.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline constexpr std::chrono::milliseconds kVerifyPause{125};
// The read bound of a check with no time budget (timeout_ms 0: exactly one read).
inline constexpr std::chrono::seconds kSingleReadBound{5};

inline const std::string_view kVerifyCancelled = text_pattern(TextCode::SemVerifyCancelled);
inline constexpr std::string_view kReasonReadback = "state_readback";
inline constexpr std::string_view kReasonPartialTree = "partial_tree";
inline constexpr std::string_view kReasonReadTimeout = "observation_timeout";
inline constexpr std::string_view kReasonWindowGone = "window_not_present";
inline constexpr std::string_view kReasonNotStable = "not_yet_stable";

// {"status", "stable_samples", "elapsed_ms", "reason", "read_only": true}, or the text of a refused
// expectation, a cancelled run or an adapter that could not derive candidates from a fresh read. A
// condition that is not met is an answer, not a failure. Without `targets` the given scope is read as it is.
[[nodiscard]] std::expected<Json, std::string> verify_expected_state(const std::optional<TargetService>& targets,
                                                                     const SemanticBackend& backend,
                                                                     const CallerRun& caller,
                                                                     const desktop_automation::DesktopExpectation& expectation,
                                                                     const desktop_automation::ObservationScope& scope);

// The registry's target service as verification uses it: none when it has none.
std::optional<TargetService> verification_targets(const tools::ToolRegistry& registry);

// desktop_verify_state: the expectation (under "expectation", else the arguments themselves) read and
// validated, the stored action space dropped, the condition verified in the locator's application.
tools::ToolOutcome verify_state_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                     const Json& arguments, const CallerRun& caller);

}  // namespace velkor::semantic_desktop
