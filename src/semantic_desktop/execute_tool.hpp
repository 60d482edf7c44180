#pragma once
// desktop_semantic_execute: one candidate of the latest observation, chosen by its id under the
// observation's token, executed; the outcome carries the candidate's saveable step, and an enhanced
// episode's space reports the verdict to the step history.

#include <string_view>

#include "core/texts.hpp"
#include "semantic_desktop/backend.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline const std::string_view kNothingToExecute = text_pattern(TextCode::SemNothingToExecute);
inline const std::string_view kCandidateNotLatest = text_pattern(TextCode::SemCandidateNotLatest);

tools::ToolOutcome semantic_execute_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                         const Json& arguments, const CallerRun& caller);

// The part after the arguments: the stored space checked against the token, the candidate found, executed.
[[nodiscard]] std::expected<Json, std::string> execute_cached_candidate(const SemanticBackend& backend,
                                                                        const CallerRun& caller,
                                                                        std::string_view token,
                                                                        std::string_view candidate_id,
                                                                        const ExecutionInput& input);

// What an executed candidate's outcome gets from its space: the saveable step, and, in an enhanced
// episode, the verdict reported to the step history.
void complete_outcome(const SemanticBackend& backend, const ActionSpace& space, const ActionCandidate& candidate,
                      Json& outcome);

}  // namespace velkor::semantic_desktop
