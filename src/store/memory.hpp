#pragma once
// Memory entries in the database: the row of `memory_entries`, its full-text row in `memory_fts_v4` and
// its embedding in `memory_embeddings`, kept consistent by the operations here. All of them block (see
// store/db.hpp): asynchronous callers run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/memory_entry.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::store {

class Statement;
using memory::MemoryEntry;
using memory::MemoryKind;

// Entries above this many are pruned (oldest unmarked task traces first).
inline constexpr std::int64_t kMaxMemoryEntries = 10'000;
// Ids per DELETE statement while pruning, below SQLite's bound-parameter limit.
inline constexpr std::size_t kPruneChunk = 900;

// Stores the entry, replacing any entry with the same id, with its full-text row and (when an embedder is
// available) its embedding; then prunes. An entry without a custom agent gets the active one's id.
[[nodiscard]] Status insert_entry(Database& db, const MemoryEntry& entry);

// Reads the entry, applies `change` and stores it again. The entry keeps the custom agent it was stored
// with, whatever agent is active now. Nothing when no entry could be read for the id.
[[nodiscard]] Result<std::optional<MemoryEntry>> update_entry(Database& db, std::string_view id,
                                                const std::function<void(MemoryEntry&)>& change);

// Removes the entry with its full-text row and its embedding in one transaction; a missing id is not an error.
[[nodiscard]] Status delete_entry(Database& db, std::string_view id);

// Nothing when no row has the id (or its row does not map to an entry); an error when the database fails
// to read it.
[[nodiscard]] Result<std::optional<MemoryEntry>> get_entry_by_id(Database& db, std::string_view id);

// Oldest first by wall_clock_ms. Rows that do not map are left out; a failure to read the rows is an error.
[[nodiscard]] Result<std::vector<MemoryEntry>> get_entries_by_session(Database& db, std::string_view session_id);

// Up to `limit` distinct session ids of the stored entries that begin with `prefix`, the id equal to it first.
[[nodiscard]] Result<std::vector<std::string>> sessions_beginning_with(Database& db, std::string_view prefix, std::int64_t limit);

// Maps the 26 entry columns starting at column `first` of the current row.
[[nodiscard]] Result<MemoryEntry> row_to_entry(const Statement& row, int first = 0);

// "id, session_id, ..., custom_agent_id": the 26 entry columns in table order.
const std::string& entry_column_list();
// The same names each prefixed with "e.", for queries that join the full-text table.
std::string entry_cols();

// Replaces the entry's full-text row on the caller's connection (and inside its transaction, if any).
[[nodiscard]] Status sync_entry_fts(PoolGuard& conn, std::string_view id, MemoryKind kind, std::string_view intent,
                      std::string_view summary, std::string_view tags, std::string_view pattern,
                      std::string_view output);

// Empties the nearest-neighbour index and asks the index worker to rebuild it.
void invalidate_embedding_cache(Database& db);
void invalidate_embedding_cache(EmbeddingCache& cache);

// Brings a ready nearest-neighbour index in line with the stored embeddings, through the ids the embedding
// log names since the index's position (present: that vector; absent: out of the results), so a search after
// a store need not rebuild it; empties it, and asks for a rebuild, when it cannot follow. Call without
// holding a connection: it may take one.
void refresh_embedding_index(Database& db);

// Fills intent and summary of old conversation entries that have neither; returns how many it changed.
[[nodiscard]] Result<std::uint64_t> backfill_conversation_index_fields(Database& db);

// The edit change of the memory commands, applied in field order.
struct EntryEdit {
  std::optional<std::string> intent;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> rating;  // appends the tag "user_rating_<n>"
  std::optional<bool> marked;
  std::optional<bool> block_injection;  // true appends "block_injection", false removes every such tag
};
void apply_entry_edit(MemoryEntry& entry, const EntryEdit& edit);

// ---- statistics and pruning ----

struct EntryStats {
  std::int64_t total = 0;
  std::int64_t leader_count = 0;
  std::int64_t exec_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::int64_t chained_count = 0;
  std::int64_t oldest_ms = 0;
  std::int64_t newest_ms = 0;
  std::map<std::string, std::int64_t> by_kind;
};

[[nodiscard]] Result<EntryStats> entry_stats(Database& db);

// Deletes the oldest unmarked task traces beyond `cap` entries, with their full-text and embedding rows,
// in one transaction, and takes them out of the nearest-neighbour index. Returns how many it deleted.
[[nodiscard]] Result<std::uint64_t> prune_entries(Database& db, std::int64_t cap = kMaxMemoryEntries);

// ---- memory history view ----

struct SessionSummary {
  std::string session_id;
  std::string user_message;
  std::string intent;
  std::string last_assistant_message;
  std::uint32_t entry_count = 0;
  std::uint32_t tool_call_count = 0;
  std::string timestamp;  // RFC 3339, UTC
  bool success = false;
  std::vector<std::string> tags;
};

}  // namespace velkor::store
