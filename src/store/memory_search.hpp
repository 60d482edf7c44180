#pragma once
// The read side of memory entries: full-text, filtered, semantic and recency searches. Unless a caller asks
// for all projects, results are confined to the sessions of the active project; the three searches are also
// confined to the entries the active custom agent may see. All of them block (see store/db.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "store/memory_entry.hpp"
#include "utils/error.hpp"

namespace velkor::store {

using memory::MemoryEntry;
using memory::MemoryKind;

struct ScoredEntry {
  MemoryEntry entry;
  float score;
};

// An FTS5 query in which every word of the text is one quoted prefix phrase (all must match). Whatever the
// text holds, the result is a plain list of phrases: FTS5 operators in the input are only words.
std::string build_fts_query(std::string_view text);

// For each word of the text, in order, the number of full-text rows its prefix phrase matches.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::uint64_t>>> token_hit_counts(Database& db, std::string_view text);

// Ranked by bm25 alone, best (lowest) first. A negative limit means no limit.
[[nodiscard]] Result<std::vector<ScoredEntry>> search_entries_scored(Database& db, std::string_view query, std::int64_t limit,
                                                       std::optional<MemoryKind> kind, bool exclude_task_trace,
                                                       bool all_projects);

struct EntryFilter {
  std::optional<std::string> query;
  std::optional<std::string> session_id;
  std::optional<std::string> goal_type;
  std::optional<std::string> agent_type;
  std::optional<MemoryKind> kind;
  std::optional<std::vector<std::string>> tags;  // each must begin one of the entry's tags
  std::optional<bool> success;
  std::optional<std::uint64_t> max_age_ms;
  bool marked_only = false;  // marked entries and every distillation
  std::optional<std::vector<std::string>> exclude_goal_types;
  std::optional<std::string> keyword;  // substring of intent, summary or tags, ASCII case-blind
  std::int64_t limit = -1;
  bool all_projects = false;
};

// Without a query newest first; with one, snapshots, then distillations, then the rest, newest first
// within each.
[[nodiscard]] Result<std::vector<MemoryEntry>> search_entries_filtered(Database& db, const EntryFilter& filter);

// Nearest entries by sentence embedding, with similarity 1 - d^2/2 (cosine for unit vectors), best first.
[[nodiscard]] Result<std::vector<ScoredEntry>> search_entries_semantic(Database& db, std::string_view query, std::size_t limit,
                                                         std::optional<MemoryKind> kind, bool all_projects);

// Newest first, entries of every custom agent.
[[nodiscard]] Result<std::vector<MemoryEntry>> recent_entries(Database& db, std::int64_t limit, std::optional<MemoryKind> kind,
                                                const std::vector<MemoryKind>& exclude_kinds, bool all_projects);

}  // namespace velkor::store
