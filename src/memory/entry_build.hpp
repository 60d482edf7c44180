#pragma once
// Building memory entries from finished work: ids, text cuts, tag normalisation and the entry of an
// execution sub-agent's steps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_entry.hpp"
#include "utils/json.hpp"

namespace velkor::memory {

inline constexpr std::size_t kParamsSummaryBytes = 120;
inline constexpr std::size_t kResultSummaryBytes = 300;
inline constexpr std::size_t kEntrySummaryBytes = 300;
inline constexpr std::size_t kEntryOutputBytes = 2000;
inline constexpr std::size_t kSummaryPartChars = 120;
inline constexpr std::size_t kSummaryParts = 3;
inline constexpr std::size_t kKeptSteps = 20;

// The text when it fits in `limit` bytes; otherwise its longest prefix ending on a character boundary at
// or below the limit, followed by "..." (so the result may be three bytes over the limit).
std::string truncate(std::string_view text, std::size_t limit);

// "<agent>-<first 8 characters of the session>-<turn>-<sequence, at least 3 digits>".
std::string build_entry_id(AgentType agent, std::string_view session_id, std::string_view turn_id,
                           std::uint32_t sequence);

// Trimmed, lower-cased, spaces and '-' made '_', one pass of "__" -> "_", empties and repeats dropped.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// Category tags of tool names by prefix (file_ops, system, memory, desktop, planner, browser), each once,
// in order of first appearance.
std::vector<std::string> tool_category_tags(const std::vector<std::string>& tool_names);

// A step with its parameters as compact JSON cut to 120 bytes and its result cut to 300.
PersistedStep make_persisted_step(std::string tool, const Json& params, const std::optional<std::string>& result,
                                  bool success, std::optional<std::uint64_t> duration_ms);

// The task-trace entry of an execution sub-agent's steps; intent and messages are left to the caller.
MemoryEntry entry_from_exec_steps(std::string session_id, std::string turn_id, std::uint32_t sequence,
                                  const std::vector<PersistedStep>& steps, std::vector<std::string> tools_used,
                                  bool success, std::optional<std::string> output,
                                  std::optional<std::string> goal_type, std::optional<std::string> task_chain_id);

}  // namespace velkor::memory
