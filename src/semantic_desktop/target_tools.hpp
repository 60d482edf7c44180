#pragma once
// The branches of the tool entry that list and bind targets and observe them.

#include "core/texts.hpp"
#include "semantic_desktop/backend.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline const std::string_view kStaleForContinuation = text_pattern(TextCode::SemStaleForContinuation);
inline const std::string_view kStaleForPaging = text_pattern(TextCode::SemStaleForPaging);
inline const std::string_view kInvalidTreeCursor = text_pattern(TextCode::SemInvalidTreeCursor);
inline const std::string_view kInvalidCandidateCursor = text_pattern(TextCode::SemInvalidCandidateCursor);

tools::ToolOutcome targets_list_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                     const Json& arguments, const CallerRun& caller);
tools::ToolOutcome target_bind_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                    const Json& arguments, const CallerRun& caller);
tools::ToolOutcome semantic_observe_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                         const Json& arguments, const CallerRun& caller);

}  // namespace velkor::semantic_desktop
