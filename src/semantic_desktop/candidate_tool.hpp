#pragma once
// The read-only look at one candidate of the latest observation in full, with the workflow step that
// would replay it later. It neither reads the UI tree nor changes the stored space (nor its age).

#include <string_view>

#include "core/texts.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/target_tools.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline const std::string_view kNoLatestObservation = kStaleForContinuation;
inline const std::string_view kCandidateNotInObservation = text_pattern(TextCode::SemCandidateNotInObservation);

// {"observation_token", "candidate", "workflow_step"}.
tools::ToolOutcome semantic_candidate_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                           const Json& arguments, const CallerRun& caller);

}  // namespace velkor::semantic_desktop
