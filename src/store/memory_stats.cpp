#include <fmt/format.h>

#include <limits>

#include "store/fts_rows.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"

namespace velkor::store {
namespace {

constexpr std::string_view kHasPruneCandidates =
    "SELECT EXISTS (SELECT 1 FROM memory_entries WHERE kind = 'task_trace' AND is_marked = 0)";

[[nodiscard]] Result<std::int64_t> count_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite_error("Query returned no rows"));
  return stmt->integer(0);
}

}  // namespace

[[nodiscard]] Result<EntryStats> entry_stats(Database& db) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  // Each count reads the whole table: with the read-around, not a page at a time from a cold disk.
  const auto in_order = conn.read_in_order();
  EntryStats stats;
  const std::pair<std::int64_t*, std::string_view> counts[] = {
      {&stats.total, "SELECT COUNT(*) FROM memory_entries"},
      {&stats.leader_count, "SELECT COUNT(*) FROM memory_entries WHERE agent_type = 'leader'"},
      {&stats.exec_count, "SELECT COUNT(*) FROM memory_entries WHERE agent_type = 'exec'"},
      {&stats.success_count, "SELECT COUNT(*) FROM memory_entries WHERE success = 1"},
      {&stats.failure_count, "SELECT COUNT(*) FROM memory_entries WHERE success = 0"},
      {&stats.chained_count, "SELECT COUNT(*) FROM memory_entries WHERE task_chain_id IS NOT NULL"},
      {&stats.oldest_ms, "SELECT COALESCE(MIN(wall_clock_ms), 0) FROM memory_entries"},
      {&stats.newest_ms, "SELECT COALESCE(MAX(wall_clock_ms), 0) FROM memory_entries"},
  };
  for (const auto& [target, sql] : counts) {
    auto v = count_of(conn, sql);
    if (!v) return fail(v.error());
    *target = *v;
  }
  auto stmt = conn.prepare("SELECT kind, COUNT(*) as cnt FROM memory_entries GROUP BY kind");
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto kind = stmt->text(0);
    auto n = stmt->integer(1);
    if (kind && n) stats.by_kind[*kind] = *n;
  }
  return stats;
}

namespace {

struct Pruned {
  std::vector<std::string> ids;
  std::int64_t total = 0;
  bool total_exact = true;  // false: the table holds at least `total` entries
};

struct PruneCount {
  std::int64_t total = 0;  // the entries, counted up to `bound`; 0 when no task trace can go
  std::int64_t bound = 0;
};

// Whether the table holds more than `cap` entries: a walk of at most that many entries of an index, skipped
// rather than counted (a third of a count's work; a store near the cap asks it after every store).
[[nodiscard]] Result<bool> holds_more_than(Connection& conn, std::int64_t cap) {
  auto stmt = conn.prepare("SELECT 1 FROM memory_entries LIMIT 1 OFFSET ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, cap); !b) return fail(b.error());
  return stmt->step();
}

// No more than the unmarked task traces can go, so the table is counted only up to the cap plus that many:
// below that the count is exact and the excess is what it says; at it the excess is at least the number of
// traces, and the oldest of them go either way. The count reads the cap and the candidates, not the table.
[[nodiscard]] Result<PruneCount> count_for_prune(Connection& conn, std::int64_t cap) {
  auto traces = count_of(conn, "SELECT COUNT(*) FROM memory_entries WHERE kind = 'task_trace' AND is_marked = 0");
  if (!traces) return fail(traces.error());
  if (*traces == 0) return PruneCount{};
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  const std::int64_t bound = cap > kMost - *traces ? kMost : cap + *traces;
  auto stmt = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM memory_entries LIMIT ?1)");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, bound); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite_error("Query returned no rows"));
  auto total = stmt->integer(0);
  if (!total) return fail(total.error());
  return PruneCount{*total, bound};
}

[[nodiscard]] Result<Pruned> prune_rows(Database& db, std::int64_t cap) {
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;

  // Runs after every store, so it must never read the whole table: with no unmarked task trace there is
  // nothing to delete whatever the count, and rowids spanning no more than the cap bound the count too.
  // The smallest and the largest rowid are one lookup each (both in one aggregate would scan).
  auto candidates = count_of(conn, kHasPruneCandidates);
  if (!candidates) return fail(candidates.error());
  if (*candidates == 0) return Pruned{};
  // (A span too wide for an integer reads as a real and fails to read: then the table is counted.)
  auto span = count_of(conn,
                       "SELECT COALESCE((SELECT MAX(rowid) FROM memory_entries) - (SELECT MIN(rowid) FROM memory_entries)"
                       " + 1, 0)");
  if (span && *span <= cap) return Pruned{};

  // Looked at first without the write lock (a store near the cap ends here), then counted inside one write
  // transaction from the count to the last delete, so a failure leaves no entry without its full-text row
  // (or the reverse) and concurrent writers cannot slip in between.
  auto over = holds_more_than(conn, cap);
  if (!over) return fail(over.error());
  if (!*over) return Pruned{};
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());
  auto counted = count_for_prune(conn, cap);
  if (!counted) return fail(counted.error());
  const std::int64_t total = counted->total;
  if (total <= cap) return Pruned{};

  std::vector<std::string> ids;
  std::vector<std::int64_t> rowids;
  {
    auto stmt = conn.prepare(
        "SELECT id, rowid FROM memory_entries WHERE kind = 'task_trace' AND is_marked = 0 "
        "ORDER BY wall_clock_ms ASC LIMIT ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, total - cap); !b) return fail(b.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->text(0);
      auto rowid = stmt->integer(1);
      if (!id || !rowid) continue;
      ids.push_back(std::move(*id));
      rowids.push_back(*rowid);
    }
  }
  if (ids.empty()) return Pruned{};

  // Full-text rows at their entries' rowids go one lookup each; the ids whose row was not there are left for
  // one scan per chunk below.
  std::vector<std::string> elsewhere;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto removed = delete_fts_rows_at(conn, ids[i], rowids[i], false);
    if (!removed) return fail(removed.error());
    if (*removed == 0) elsewhere.push_back(ids[i]);
  }
  auto delete_chunks = [&](const std::vector<std::string>& list_ids, std::initializer_list<const char*> tables) -> Status {
    for (std::size_t begin = 0; begin < list_ids.size(); begin += kPruneChunk) {
      const std::size_t n = std::min(kPruneChunk, list_ids.size() - begin);
      const std::string list = numbered_placeholders(n);
      for (const char* table : tables) {
        auto stmt = conn.prepare(fmt::format("DELETE FROM {} WHERE id IN ({})", table, list));
        if (!stmt) return fail(stmt.error());
        for (std::size_t i = 0; i < n; ++i) {
          if (auto b = stmt->bind(static_cast<int>(i + 1), list_ids[begin + i]); !b) return b;
        }
        if (auto st = stmt->run(); !st) return st;
      }
    }
    return {};
  };
  if (auto removed = delete_fts_rows_of(conn, elsewhere); !removed) return fail(removed.error());
  if (auto st = delete_chunks(ids, {"memory_entries", "memory_embeddings"}); !st) return fail(st.error());
  if (auto st = tx->commit(); !st) return fail(st.error());
  return Pruned{std::move(ids), total, total < counted->bound};
}

}  // namespace

[[nodiscard]] Result<std::uint64_t> prune_entries(Database& db, std::int64_t cap) {
  auto pruned = prune_rows(db, cap);
  if (!pruned) return fail(pruned.error());
  if (pruned->ids.empty()) return std::uint64_t{0};
  // With the connection given back: following the index may need one.
  refresh_embedding_index(db);
  VLOG_INFO("prune_entries: removed {} entries (total was {}{}, max {})", pruned->ids.size(),
            pruned->total_exact ? "" : "at least ", pruned->total, cap);
  return static_cast<std::uint64_t>(pruned->ids.size());
}

}  // namespace velkor::store
