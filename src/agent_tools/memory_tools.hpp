#pragma once
// The model's read side of long-term memory: memory_search (keyword, tag-like, filtered and semantic
// roads), memory_recent, memory_session_context and memory_stats, with the one-line rendering of an entry
// they share.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "annotation/store.hpp"
#include "core/tool_types.hpp"
#include "store/memory_entry.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::store {
class Database;
}

namespace velkor::agent_tools {

struct MemoryToolServices {
  // Null: every call answers that the memory database is not available.
  std::shared_ptr<store::Database> database;
  // The annotations memory_search appends on request.
  std::function<annotation::AnnotationStore()> annotations;
};

// No kind, a kind, or the failed result for an unknown name.
std::variant<std::monostate, memory::MemoryKind, ToolResult> parse_kind_param(const Json& arguments);
bool is_tag_like(std::string_view text);
std::string format_entry(const memory::MemoryEntry& entry, bool show_score, float score);
std::string format_zero_result_diagnostic(const std::vector<std::pair<std::string, std::uint64_t>>& counts);

tools::ToolOutcome memory_search(const MemoryToolServices& services, const Json& arguments);
tools::ToolOutcome memory_recent(const MemoryToolServices& services, const Json& arguments);
tools::ToolOutcome memory_session_context(const MemoryToolServices& services, const Json& arguments);
tools::ToolOutcome memory_stats(const MemoryToolServices& services, const Json& arguments);

}  // namespace velkor::agent_tools
