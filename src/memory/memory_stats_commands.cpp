/*
 * Computes the counters of the memory pages from two sources: the aggregate store::entry_stats and
 * single-number SQL queries run by count_rows. Signed database counts pass through unsigned_count
 * where the answer's member is unsigned. get_memory_stats turns failures into zeros, while the
 * other two return an error when entry_stats fails.
 */
#include <cmath>
#include <string_view>

#include "memory/memory_commands.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"

namespace velkor::memory {
namespace {

// One count on a fresh pooled connection.
Result<std::int64_t> count_rows(store::Database& db, std::string_view sql) {
  // Declared before the statement, so the statement is destroyed first and the connection is
  // released after it.
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(store::sqlite_error("Query returned no rows"));
  return stmt->integer(0);
}

// Clamps negatives to 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t unsigned_count(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::int64_t kind_count(const store::EntryStats& stats, const char* kind) {
  // find() adds no key, and a kind without entries counts as 0.
  const auto it = stats.by_kind.find(kind);
  return it == stats.by_kind.end() ? 0 : it->second;
}

}  // namespace

MemoryStats get_memory_stats(store::Database& db) {
  auto stats = store::entry_stats(db);
  const std::int64_t total = stats ? stats->total : 0;
  // Counts entries of any kind with a non-empty pattern text, unlike the overview's pattern_count,
  // which counts entries of kind "pattern".
  const std::int64_t patterns =
      count_rows(db, "SELECT COUNT(*) FROM memory_entries WHERE pattern IS NOT NULL AND pattern != ''").value_or(0);
  return MemoryStats{.total_entries = unsigned_count(total), .patterns = unsigned_count(patterns)};
}

std::expected<MemoryOverview, std::string> get_memory_overview(store::Database& db) {
  auto stats = store::entry_stats(db);
  if (!stats) return std::unexpected(stats.error().to_string());
  double rate = 0.0;
  // Skips the division when there are no entries, leaving 0.0. Scaling by 1000 before rounding
  // keeps one decimal: 2 of 3 gives 666.67, rounds to 667 and becomes 66.7.
  if (stats->total > 0) {
    rate = std::round(static_cast<double>(stats->success_count) / static_cast<double>(stats->total) * 1000.0) / 10.0;
  }
  return MemoryOverview{
      .total_entries = unsigned_count(stats->total),
      .success_rate = rate,
      .db_size_bytes = db.db_size(),
      .embedded_count = count_rows(db, "SELECT COUNT(*) FROM memory_embeddings").value_or(0),
      .oldest_ms = unsigned_count(stats->oldest_ms),
      .newest_ms = unsigned_count(stats->newest_ms),
      .distill_count = unsigned_count(kind_count(*stats, "distill")),
      .pattern_count = unsigned_count(kind_count(*stats, "pattern"))};
}

std::expected<TimelineIndexStats, std::string> get_timeline_index_stats(store::Database& db) {
  auto stats = store::entry_stats(db);
  if (!stats) return std::unexpected(stats.error().to_string());
  auto sessions = count_rows(db, "SELECT COUNT(DISTINCT session_id) FROM memory_entries");
  if (!sessions) return std::unexpected(sessions.error().to_string());
  TimelineIndexStats out{.total_entries = unsigned_count(stats->total),
                         .total_sessions = unsigned_count(*sessions),
                         .successful = unsigned_count(stats->success_count),
                         .failed = unsigned_count(stats->failure_count)};
  // The keys of by_intent are the entry kinds.
  for (const auto& [kind, n] : stats->by_kind) out.by_intent[kind] = unsigned_count(n);
  return out;
}

}  // namespace velkor::memory
