#include <fmt/format.h>

#include "store/memory.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"

namespace velkor::store {
namespace {

Result<std::int64_t> count_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite_error("Query returned no rows"));
  return stmt->integer(0);
}

}  // namespace

Result<EntryStats> entry_stats(Database& db) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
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

Result<std::uint64_t> prune_entries(Database& db, std::int64_t cap) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;

  // The common case costs one count and no write lock.
  auto total = count_of(conn, "SELECT COUNT(*) FROM memory_entries");
  if (!total) return fail(total.error());
  if (*total <= cap) return std::uint64_t{0};

  // One write transaction from the recount to the last delete, so a failure leaves no entry without its
  // full-text row (or the reverse) and concurrent writers cannot slip in between.
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());
  total = count_of(conn, "SELECT COUNT(*) FROM memory_entries");
  if (!total) return fail(total.error());
  if (*total <= cap) return std::uint64_t{0};

  std::vector<std::string> ids;
  {
    auto stmt = conn.prepare(
        "SELECT id FROM memory_entries WHERE kind = 'task_trace' AND is_marked = 0 "
        "ORDER BY wall_clock_ms ASC LIMIT ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, *total - cap); !b) return fail(b.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (auto id = stmt->text(0)) ids.push_back(std::move(*id));
    }
  }
  if (ids.empty()) return std::uint64_t{0};

  // The full-text id column is not indexed, so every delete by id scans the table: one statement per
  // chunk rather than per id keeps a large prune from scanning it thousands of times.
  for (std::size_t begin = 0; begin < ids.size(); begin += kPruneChunk) {
    const std::size_t n = std::min(kPruneChunk, ids.size() - begin);
    const std::string list = numbered_placeholders(n);
    for (const char* table : {"memory_fts_v4", "memory_entries", "memory_embeddings"}) {
      auto stmt = conn.prepare(fmt::format("DELETE FROM {} WHERE id IN ({})", table, list));
      if (!stmt) return fail(stmt.error());
      for (std::size_t i = 0; i < n; ++i) {
        if (auto b = stmt->bind(static_cast<int>(i + 1), ids[begin + i]); !b) return fail(b.error());
      }
      if (auto st = stmt->run(); !st) return fail(st.error());
    }
  }
  if (auto st = tx->commit(); !st) return fail(st.error());

  invalidate_embedding_cache(guard->embedding_cache());
  VLOG_INFO("prune_entries: removed {} entries (total was {}, max {})", ids.size(), *total, cap);
  return static_cast<std::uint64_t>(ids.size());
}

}  // namespace velkor::store
