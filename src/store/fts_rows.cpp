#include "store/fts_rows.hpp"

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

Result<std::int64_t> user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->integer(0);
}

Result<bool> rowid_taken(Connection& conn, std::int64_t rowid) {
  auto stmt = conn.prepare("SELECT 1 FROM memory_fts_v4 WHERE rowid = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, rowid); !b) return fail(b.error());
  return stmt->step();
}

// A rowid below every row: entries take positive rowids, so a row placed here can never stand where a future
// entry's row belongs (FTS5's own choice, one past the largest rowid, would).
Result<std::int64_t> spare_rowid(Connection& conn) {
  auto stmt = conn.prepare("SELECT rowid FROM memory_fts_v4 ORDER BY rowid LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{-1};
  auto lowest = stmt->integer(0);
  if (!lowest) return fail(lowest.error());
  return std::min<std::int64_t>(*lowest, 0) - 1;
}

// Runs a delete whose ?1 is the id (and ?2, when given, a rowid); returns the rows it removed.
Result<std::int64_t> run_delete(Connection& conn, std::string_view sql, std::string_view id,
                                std::optional<std::int64_t> rowid = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  if (rowid) {
    if (auto b = stmt->bind(2, *rowid); !b) return fail(b.error());
  }
  if (auto st = stmt->run(); !st) return fail(st.error());
  return conn.changes();
}

Result<std::int64_t> look_elsewhere_if_none(Connection& conn, std::string_view id, Result<std::int64_t> at_locator,
                                            bool look_elsewhere) {
  if (!at_locator || *at_locator > 0 || !look_elsewhere) return at_locator;
  return run_delete(conn, "DELETE FROM memory_fts_v4 WHERE id = ?1", id);
}

}  // namespace

Result<std::int64_t> delete_fts_rows(Connection& conn, std::string_view id, bool look_elsewhere) {
  auto at_locator = run_delete(
      conn, "DELETE FROM memory_fts_v4 WHERE rowid = (SELECT rowid FROM memory_entries WHERE id = ?1) AND id = ?1",
      id);
  return look_elsewhere_if_none(conn, id, std::move(at_locator), look_elsewhere);
}

Result<std::int64_t> delete_fts_rows_at(Connection& conn, std::string_view id, std::int64_t rowid,
                                        bool look_elsewhere) {
  auto at_locator = run_delete(conn, "DELETE FROM memory_fts_v4 WHERE rowid = ?2 AND id = ?1", id, rowid);
  return look_elsewhere_if_none(conn, id, std::move(at_locator), look_elsewhere);
}

Status insert_fts_row(Connection& conn, const FtsRow& row, std::optional<std::int64_t> rowid) {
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
  return stmt->run();
}

Result<std::optional<std::int64_t>> entry_rowid(Connection& conn, std::string_view id) {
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

Status align_fts_rowids(Connection& conn) {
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
