#include "store/fts_rows.hpp"

#include "store/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "utils/log.hpp"

namespace velkor::store {
namespace {

constexpr std::string_view kAsideTable = "memory_fts_v4_unaligned";

[[nodiscard]] Result<std::int64_t> user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->integer(0);
}

[[nodiscard]] Result<bool> rowid_taken(Connection& conn, std::int64_t rowid) {
  auto stmt = conn.prepare("SELECT 1 FROM memory_fts_v4 WHERE rowid = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, rowid); !b) return fail(b.error());
  return stmt->step();
}

// A rowid below every row: entries take positive rowids, so a row placed here can never stand where a future
// entry's row belongs (FTS5's own choice, one past the largest rowid, would).
[[nodiscard]] Result<std::int64_t> spare_rowid(Connection& conn) {
  auto stmt = conn.prepare("SELECT rowid FROM memory_fts_v4 ORDER BY rowid LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{-1};
  auto lowest = stmt->integer(0);
  if (!lowest) return fail(lowest.error());
  return std::min<std::int64_t>(*lowest, 0) - 1;
}

// Rows of `id` away from any locator are found only by reading the whole table; a chunk of ids shares one
// such scan.
constexpr std::size_t kScanChunk = 900;

// Removes the rows of the given ids wherever they are, logging each; returns how many went.
[[nodiscard]] Result<std::int64_t> delete_scanned(Connection& conn, std::span<const std::string> ids) {
  std::int64_t removed = 0;
  for (std::size_t begin = 0; begin < ids.size(); begin += kScanChunk) {
    const std::size_t n = std::min(kScanChunk, ids.size() - begin);
    std::vector<std::int64_t> rowids;
    {
      auto stmt = conn.prepare(
          fmt::format("SELECT rowid FROM memory_fts_v4 WHERE id IN ({})", numbered_placeholders(n)));
      if (!stmt) return fail(stmt.error());
      for (std::size_t i = 0; i < n; ++i) {
        if (auto b = stmt->bind(static_cast<int>(i + 1), ids[begin + i]); !b) return fail(b.error());
      }
      auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
        auto rowid = row.integer(0);
        if (!rowid) return fail(rowid.error());
        rowids.push_back(*rowid);
        return {};
      });
      if (!read) return fail(read.error());
    }
    auto del = conn.prepare("DELETE FROM memory_fts_v4 WHERE rowid = ?1");
    if (!del) return fail(del.error());
    for (auto rowid : rowids) {
      del->reset();
      if (auto b = del->bind(1, rowid); !b) return fail(b.error());
      if (auto st = del->run(); !st) return fail(st.error());
      removed += conn.changes();
      if (auto st = log_fts_change(conn, rowid); !st) return fail(st.error());
    }
  }
  return removed;
}

// Removes the row of `id` at `rowid` (when `rowid` is empty, at the rowid of the entry `id`), then, when none
// was there and `look_elsewhere` is set, the rows of `id` wherever they are.
[[nodiscard]] Result<std::int64_t> delete_rows(Connection& conn, std::string_view id, std::optional<std::int64_t> rowid,
                                 bool look_elsewhere) {
  auto sp = Savepoint::begin(conn, "fts_delete");
  if (!sp) return fail(sp.error());
  // The statement that may remove a row comes first, so that a caller's transaction starts with a write.
  auto stmt = conn.prepare(rowid ? "DELETE FROM memory_fts_v4 WHERE rowid = ?2 AND id = ?1"
                                 : "DELETE FROM memory_fts_v4 WHERE rowid = "
                                   "(SELECT rowid FROM memory_entries WHERE id = ?1) AND id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  if (rowid) {
    if (auto b = stmt->bind(2, *rowid); !b) return fail(b.error());
  }
  if (auto st = stmt->run(); !st) return fail(st.error());
  std::int64_t removed = conn.changes();
  if (removed > 0) {
    if (!rowid) {
      // The entry row is untouched, so its rowid is where the row was.
      auto at = entry_rowid(conn, id);
      if (!at) return fail(at.error());
      rowid = *at;
    }
    if (auto st = log_fts_change(conn, rowid); !st) return fail(st.error());
  } else if (look_elsewhere) {
    const std::string ids[] = {std::string(id)};
    auto scanned = delete_scanned(conn, ids);
    if (!scanned) return fail(scanned.error());
    removed = *scanned;
  }
  if (auto st = sp->release(); !st) return fail(st.error());
  return removed;
}

}  // namespace

[[nodiscard]] Status log_fts_change(Connection& conn, std::optional<std::int64_t> rowid) {
  auto stmt = conn.prepare("INSERT INTO memory_fts_log (fts_rowid) VALUES (?1)");
  if (!stmt) return fail(stmt.error());
  if (auto b = rowid ? stmt->bind(1, *rowid) : stmt->bind_null(1); !b) return b;
  if (auto st = stmt->run(); !st) return st;
  // Trimmed now and then rather than on every change; a reader that fell further behind rebuilds its copy.
  const std::int64_t seq = conn.last_insert_rowid();
  if (seq % 1024 != 0) return {};
  auto trim = conn.prepare("DELETE FROM memory_fts_log WHERE seq <= ?1");
  if (!trim) return fail(trim.error());
  if (auto b = trim->bind(1, seq - kFtsLogKeep); !b) return b;
  return trim->run();
}

[[nodiscard]] Result<FtsLogSpan> fts_log_span(Connection& conn) {
  auto stmt = conn.prepare("SELECT COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM memory_fts_log");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return FtsLogSpan{};
  auto oldest = stmt->integer(0);
  auto newest = stmt->integer(1);
  if (!oldest) return fail(oldest.error());
  if (!newest) return fail(newest.error());
  return FtsLogSpan{*oldest, *newest};
}

Result<FtsLogOrigin> fts_log_origin(Connection& conn, std::int64_t seq) {
  auto token = database_token(conn);
  if (!token) return fail(token.error());
  auto stmt = conn.prepare("SELECT fts_rowid FROM memory_fts_log WHERE seq = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, seq); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return FtsLogOrigin{std::move(*token)};
  if (stmt->column_type(0) == ColumnType::Null) return FtsLogOrigin{std::move(*token), FtsLogOrigin::Kind::AnyRow, 0};
  auto rowid = stmt->integer(0);
  if (!rowid) return fail(rowid.error());
  return FtsLogOrigin{std::move(*token), FtsLogOrigin::Kind::Row, *rowid};
}

[[nodiscard]] Result<std::int64_t> delete_fts_rows(Connection& conn, std::string_view id, bool look_elsewhere) {
  return delete_rows(conn, id, std::nullopt, look_elsewhere);
}

[[nodiscard]] Result<std::int64_t> delete_fts_rows_at(Connection& conn, std::string_view id, std::int64_t rowid,
                                        bool look_elsewhere) {
  return delete_rows(conn, id, rowid, look_elsewhere);
}

[[nodiscard]] Result<std::int64_t> delete_fts_rows_of(Connection& conn, std::span<const std::string> ids) {
  auto sp = Savepoint::begin(conn, "fts_delete");
  if (!sp) return fail(sp.error());
  auto removed = delete_scanned(conn, ids);
  if (!removed) return removed;
  if (auto st = sp->release(); !st) return fail(st.error());
  return removed;
}

[[nodiscard]] Status insert_fts_row(Connection& conn, const FtsRow& row, std::optional<std::int64_t> rowid) {
  auto sp = Savepoint::begin(conn, "fts_insert");
  if (!sp) return fail(sp.error());
  bool free = false;
  if (rowid) {
    auto taken = rowid_taken(conn, *rowid);
    if (!taken) return fail(taken.error());
    free = !*taken;
  }
  if (!free) {
    auto spare = spare_rowid(conn);
    if (!spare) return fail(spare.error());
    rowid = *spare;
  }
  auto stmt = conn.prepare(
      "INSERT INTO memory_fts_v4(rowid, id, kind, intent, summary, tags, pattern, output) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return fail(stmt.error());
  const Status binds[] = {stmt->bind(1, *rowid),
                          stmt->bind(2, row.id),
                          stmt->bind(3, row.kind),
                          stmt->bind(4, row.intent),
                          stmt->bind(5, row.summary),
                          stmt->bind(6, row.tags),
                          stmt->bind(7, row.pattern),
                          stmt->bind(8, row.output)};
  for (const auto& b : binds) {
    if (!b) return b;
  }
  if (auto st = stmt->run(); !st) return st;
  if (auto st = log_fts_change(conn, rowid); !st) return st;
  return sp->release();
}

[[nodiscard]] Result<std::optional<std::int64_t>> entry_rowid(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare("SELECT rowid FROM memory_entries WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto rowid = stmt->integer(0);
  if (!rowid) return fail(rowid.error());
  return std::optional<std::int64_t>(*rowid);
}

[[nodiscard]] Status align_fts_rowids(Connection& conn) {
  auto version = user_version(conn);
  if (!version) return fail(version.error());
  if (*version >= kFtsAlignedVersion) return {};

  // Immediate, so a second process starting at the same moment waits here and then finds the work done.
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());
  version = user_version(conn);
  if (!version) return fail(version.error());
  if (*version >= kFtsAlignedVersion) return tx->commit();

  // (old rowid, new rowid): each entry's newest row goes to the entry's rowid; a row without an entry goes
  // below every entry's (see spare_rowid). An older second row of an entry is dropped: the store keeps one
  // row per entry, and rewriting the entry would have removed it anyway.
  std::vector<std::pair<std::int64_t, std::int64_t>> moves;
  std::size_t orphans = 0;
  std::size_t dropped = 0;
  {
    auto stmt = conn.prepare(
        "SELECT f.rowid, e.rowid FROM memory_fts_v4 f LEFT JOIN memory_entries e ON e.id = f.id "
        "ORDER BY f.rowid DESC");
    if (!stmt) return fail(stmt.error());
    std::unordered_set<std::int64_t> claimed;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto old_rowid = stmt->integer(0);
      if (!old_rowid) return fail(old_rowid.error());
      auto target = stmt->integer(1);  // NULL: no entry has this id
      if (!target) {
        moves.emplace_back(*old_rowid, -static_cast<std::int64_t>(++orphans));
      } else if (claimed.insert(*target).second) {
        moves.emplace_back(*old_rowid, *target);
      } else {
        ++dropped;
      }
    }
  }

  if (!moves.empty() || dropped > 0) {
    if (auto st = conn.execute(fmt::format("ALTER TABLE memory_fts_v4 RENAME TO {}", kAsideTable)); !st) return st;
    if (auto st = conn.execute(kCreateMemoryFts); !st) return st;
    // FTS5 appends to its pending index cheaply only while rowids grow; a smaller one forces a flush.
    std::sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    auto copy = conn.prepare(fmt::format(
        "INSERT INTO memory_fts_v4(rowid, id, kind, intent, summary, tags, pattern, output) "
        "SELECT ?1, id, kind, intent, summary, tags, pattern, output FROM {} WHERE rowid = ?2",
        kAsideTable));
    if (!copy) return fail(copy.error());
    for (const auto& [old_rowid, new_rowid] : moves) {
      copy->reset();
      if (auto b = copy->bind(1, new_rowid); !b) return b;
      if (auto b = copy->bind(2, old_rowid); !b) return b;
      if (auto st = copy->run(); !st) return st;
    }
    if (auto st = conn.execute(fmt::format("DROP TABLE {}", kAsideTable)); !st) return st;
  }
  if (!moves.empty() || dropped > 0) {
    if (auto st = log_fts_change(conn, std::nullopt); !st) return st;
  }
  if (auto st = conn.execute(fmt::format("PRAGMA user_version = {}", kFtsAlignedVersion)); !st) return st;
  if (auto st = tx->commit(); !st) return st;
  if (!moves.empty() || dropped > 0) {
    VLOG_INFO("[Store] full-text rows moved to the rowids of their entries: {} rows ({} without an entry, {} older "
              "second rows dropped)",
              moves.size(), orphans, dropped);
  }
  return {};
}

}  // namespace velkor::store
