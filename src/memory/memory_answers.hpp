#pragma once
// What the memory page is shown (memory_commands.hpp): a memory entry as the user edits it, a page of them,
// the overview's counters and one turn of a stored conversation. Written and typed for the pages from their
// descriptions (memory_fields.hpp); each is a command's answer by the name its declaration gives it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory.hpp"
#include "utils/json.hpp"

namespace velkor::memory {

struct UserMemory {
  static constexpr std::string_view kCommandTypeName = "UserMemory";
  std::string id;
  std::string session_id;
  std::string kind;
  std::string agent_type;
  std::optional<std::string> goal_type;
  std::string title;
  std::string intent;
  std::string summary;
  std::vector<std::string> tags;
  double quality_score = 0.0;
  std::optional<std::uint32_t> user_rating;  // not kept per entry: always null
  bool is_marked = false;
  bool block_injection = false;
  std::optional<std::string> pattern;
  std::string created_at;  // RFC 3339, UTC
  std::string updated_at;
};

struct MemoryPage {
  static constexpr std::string_view kCommandTypeName = "MemoryPage";
  std::vector<UserMemory> memories;
  std::uint64_t total = 0;  // entries that pass the filter, before the page's offset and limit
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// The counters the main page shows; the kinds the memory database does not keep count as none.
struct MemoryStats {
  static constexpr std::string_view kCommandTypeName = "MemoryStats";
  std::uint64_t total_entries = 0;
  std::uint64_t patterns = 0;
  std::uint64_t skills = 0;
  std::uint64_t principles = 0;
  std::uint64_t templates = 0;
  std::uint64_t seeds = 0;
};

struct MemoryOverview {
  static constexpr std::string_view kCommandTypeName = "MemoryOverview";
  std::uint64_t total_entries = 0;
  double success_rate = 0.0;  // percent, one decimal
  std::uint64_t db_size_bytes = 0;
  std::int64_t embedded_count = 0;
  std::uint64_t oldest_ms = 0;
  std::uint64_t newest_ms = 0;
  std::uint64_t distill_count = 0;
  std::uint64_t pattern_count = 0;
};

// The timeline index's counters: entries, the sessions they belong to, and entries by kind.
struct TimelineIndexStats {
  static constexpr std::string_view kCommandTypeName = "TimelineIndexStats";
  std::uint64_t total_entries = 0;
  std::uint64_t total_sessions = 0;
  std::uint64_t successful = 0;
  std::uint64_t failed = 0;
  std::map<std::string, std::uint64_t> by_intent;  // written in key order
};

// One turn of a stored conversation in the session detail.
struct SessionTurn {
  static constexpr std::string_view kCommandTypeName = "SessionTurn";
  std::string id;
  std::string kind;
  std::string user_message;
  std::string assistant_message;
  std::vector<std::string> steps_summary;
  std::optional<std::string> goal_type;
  std::string timestamp;  // RFC 3339, UTC
  bool success = false;
};

// One active principle as the tenets dialog lists it, and the list with its counts.
struct TenetItem {
  static constexpr std::string_view kCommandTypeName = "TenetItem";
  std::string id;
  std::string content;
  std::optional<std::string> project_path;  // null for a principle of every project
  std::string priority;
  std::string enforce;
  bool active = true;
  std::string created_at;
};

struct TenetList {
  static constexpr std::string_view kCommandTypeName = "TenetList";
  std::uint64_t count = 0;  // the active principles
  std::uint64_t total = 0;  // every stored one, deactivated ones too
  std::vector<TenetItem> items;
};

// A session of the history list: the store's summary as the memory page names it.
struct MemorySessionSummary : store::SessionSummary {
  static constexpr std::string_view kCommandTypeName = "MemorySessionSummary";
};

void to_json(Json& j, const UserMemory& m);
void to_json(Json& j, const MemoryPage& p);
void to_json(Json& j, const MemoryStats& s);
void to_json(Json& j, const MemoryOverview& o);
void to_json(Json& j, const TimelineIndexStats& s);
void to_json(Json& j, const MemorySessionSummary& s);
void to_json(Json& j, const SessionTurn& t);
void to_json(Json& j, const TenetItem& t);
void to_json(Json& j, const TenetList& l);

}  // namespace velkor::memory
