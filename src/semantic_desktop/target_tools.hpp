#pragma once
// The branches of the tool entry that list and bind targets and observe them.

#include "semantic_desktop/backend.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline constexpr std::string_view kStaleForContinuation = "stale_observation: 请重新观察";
inline constexpr std::string_view kStaleForPaging = "stale_observation: 没有可继续查询的观察，请重新观察";
inline constexpr std::string_view kInvalidTreeCursor = "invalid_tree_cursor: 请使用最近一次观察返回的续读令牌";
inline constexpr std::string_view kInvalidCandidateCursor = "invalid_cursor: 候选分页位置无效";

tools::ToolOutcome targets_list_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                     const Json& arguments, const CallerRun& caller);
tools::ToolOutcome target_bind_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                    const Json& arguments, const CallerRun& caller);
tools::ToolOutcome semantic_observe_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                         const Json& arguments, const CallerRun& caller);

}  // namespace velkor::semantic_desktop
