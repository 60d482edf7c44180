#pragma once
// The memory record and its small enumerations, as stored in `memory_entries`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::memory {

enum class AgentType { Leader, Exec, Workagent };
enum class MemoryKind { Conversation, TaskTrace, Distill, Pattern, Snapshot };

std::string_view to_text(AgentType type);
std::string_view to_text(MemoryKind kind);
// Exact, case-sensitive names; the error reads "unknown AgentType: <text>" / "unknown MemoryKind: <text>".
[[nodiscard]] std::expected<AgentType, std::string> parse_agent_type(std::string_view text);
std::expected<MemoryKind, std::string> parse_memory_kind(std::string_view text);

// One executed tool call kept with an entry.
struct PersistedStep {
  std::string tool;
  std::string params_summary;
  std::string result_summary;
  bool success = false;
  std::optional<std::uint64_t> duration_ms;

  bool operator==(const PersistedStep&) const = default;
};

// JSON form: exactly the keys tool, params_summary, result_summary, success, duration_ms (null when absent).
void to_json(Json& j, const PersistedStep& step);
void from_json(const Json& j, PersistedStep& step);

struct MemoryEntry {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::uint32_t sequence = 0;
  std::string created_at;  // RFC 3339, UTC
  std::uint64_t wall_clock_ms = 0;
  AgentType agent_type = AgentType::Leader;
  MemoryKind kind = MemoryKind::Conversation;
  std::optional<std::string> task_chain_id;
  std::optional<std::uint32_t> chain_step;
  std::optional<std::string> goal_type;
  std::vector<std::string> tags;
  std::string intent;
  std::string summary;
  std::string user_message;
  std::string assistant_message;
  std::vector<std::string> tools_used;
  bool success = false;
  std::optional<std::string> output;
  std::vector<std::string> artifacts;
  bool is_marked = false;
  std::vector<PersistedStep> execution_steps;
  std::optional<std::string> parent_id;
  std::vector<std::string> children_ids;
  std::optional<std::string> pattern;
  std::optional<std::string> custom_agent_id;

  // A fresh entry stamped with the current UTC time; texts and lists empty, optional fields absent.
  static MemoryEntry create(std::string id, std::string session_id, std::string turn_id, AgentType agent_type,
                            MemoryKind kind);

  bool operator==(const MemoryEntry&) const = default;
};

}  // namespace velkor::memory
