/*
 * Turns the memory enumerations and tool steps into their stored text or JSON and back, and stamps
 * new entries. Each enumeration has one table that both directions scan, so a written name parses
 * back to the same value. Writing an unlisted value falls back to a default name, while parsing an
 * unlisted name returns an error.
 */
#include "store/memory_entry.hpp"

#include <array>
#include <utility>

#include "store/time_text.hpp"
#include "utils/clock.hpp"

namespace velkor::memory {
namespace {

// A new enumerator needs a row here and a larger array size; without the row it is written as
// "leader" and reads back as Leader.
constexpr std::array<std::pair<AgentType, std::string_view>, 3> kAgentTypes = {{
    {AgentType::Leader, "leader"}, {AgentType::Exec, "exec"}, {AgentType::Workagent, "workagent"}}};

constexpr std::array<std::pair<MemoryKind, std::string_view>, 5> kKinds = {{
    {MemoryKind::Conversation, "conversation"},
    {MemoryKind::TaskTrace, "task_trace"},
    {MemoryKind::Distill, "distill"},
    {MemoryKind::Pattern, "pattern"},
    {MemoryKind::Snapshot, "snapshot"},
}};

}  // namespace

std::string_view to_text(AgentType type) {
  for (const auto& [value, name] : kAgentTypes) {
    if (value == type) return name;
  }
  return "leader";
}

std::string_view to_text(MemoryKind kind) {
  for (const auto& [value, name] : kKinds) {
    if (value == kind) return name;
  }
  return "conversation";
}

[[nodiscard]] std::expected<AgentType, std::string> parse_agent_type(std::string_view text) {
  for (const auto& [value, name] : kAgentTypes) {
    if (name == text) return value;
  }
  return std::unexpected("unknown AgentType: " + std::string(text));
}

[[nodiscard]] std::expected<MemoryKind, std::string> parse_memory_kind(std::string_view text) {
  for (const auto& [value, name] : kKinds) {
    if (name == text) return value;
  }
  return std::unexpected("unknown MemoryKind: " + std::string(text));
}

void to_json(Json& j, const PersistedStep& step) {
  // Drops whatever j held before, so no stray keys survive.
  j = Json::object();
  j["tool"] = step.tool;
  j["params_summary"] = step.params_summary;
  j["result_summary"] = step.result_summary;
  j["success"] = step.success;
  // Tests presence, not value: a measured 0 is written as 0, and only an absent duration becomes
  // null.
  j["duration_ms"] = step.duration_ms ? Json(*step.duration_ms) : Json(nullptr);
}

void from_json(const Json& j, PersistedStep& step) {
  step.tool = j.at("tool").get<std::string>();
  step.params_summary = j.at("params_summary").get<std::string>();
  step.result_summary = j.at("result_summary").get<std::string>();
  step.success = j.at("success").get<bool>();
  // Unlike the four keys above, which at() requires, this one may be missing.
  const auto it = j.find("duration_ms");
  if (it == j.end() || it->is_null()) step.duration_ms.reset();
  else step.duration_ms = it->get<std::uint64_t>();
}

MemoryEntry MemoryEntry::create(std::string id, std::string session_id, std::string turn_id, AgentType agent_type,
                                MemoryKind kind) {
  MemoryEntry e;
  e.id = std::move(id);
  e.session_id = std::move(session_id);
  e.turn_id = std::move(turn_id);
  e.agent_type = agent_type;
  e.kind = kind;
  // One clock reading feeds both time fields, so they name the same instant.
  const auto now = system_clock().wall_now();
  e.created_at = store::rfc3339_utc(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count; cast unsigned, -1 would become
  // 18446744073709551615 and sort as the newest entry.
  e.wall_clock_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return e;
}

}  // namespace velkor::memory
