#pragma once
// What the memory page is shown (memory_commands.hpp): a memory entry as the user edits it, a page of them,
// the overview's counters and one turn of a stored conversation. Written and typed for the pages from their
// descriptions (memory_fields.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::memory {

struct UserMemory {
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
  std::vector<UserMemory> memories;
  std::uint64_t total = 0;  // entries that pass the filter, before the page's offset and limit
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// The counters the main page shows; the kinds the memory database does not keep count as none.
struct MemoryStats {
  std::uint64_t total_entries = 0;
  std::uint64_t patterns = 0;
  std::uint64_t skills = 0;
  std::uint64_t principles = 0;
  std::uint64_t templates = 0;
  std::uint64_t seeds = 0;
};

struct MemoryOverview {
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
  std::uint64_t total_entries = 0;
  std::uint64_t total_sessions = 0;
  std::uint64_t successful = 0;
  std::uint64_t failed = 0;
  std::map<std::string, std::uint64_t> by_intent;  // written in key order
};

// One turn of a stored conversation in the session detail.
struct SessionTurn {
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
  std::string id;
  std::string content;
  std::optional<std::string> project_path;  // null for a principle of every project
  std::string priority;
  std::string enforce;
  bool active = true;
  std::string created_at;
};

struct TenetList {
  std::uint64_t count = 0;  // the active principles
  std::uint64_t total = 0;  // every stored one, deactivated ones too
  std::vector<TenetItem> items;
};

}  // namespace velkor::memory
