/*
 * Stores conversations and rebuilds their text. A whole snapshot goes into its `sessions` row
 * together with a seq 0 row in session_snapshot_additions that names its size and hash; later
 * flushes add rows numbered from 1, accepted only while that seq 0 row still matches. Snapshot
 * readers fetch the stored text, then pass it through snapshot_with_additions on the same
 * connection. Storing, adding and deleting share one transaction helper on the writer connection,
 * while pruning opens its own transaction to count before it clears.
 */
#include <fmt/format.h>
#include <xxhash.h>

#include "store/session.hpp"
#include "store/unsaved_snapshots.hpp"
#include "store/session_archive.hpp"
#include "store/sqlite.hpp"
#include "store/time_text.hpp"
#include "utils/log.hpp"

namespace velkor::store {
namespace {

// When a conversation was last stored: its row's update time, or its latest addition's when that is later
// (an addition to the snapshot does not write the row again).
constexpr std::string_view kStoredAt =
    "MAX(updated_at, COALESCE((SELECT MAX(at) FROM session_snapshot_additions WHERE session_id = sessions.id), ''))";

// row_to_session reads these by position, 0 to 7, so the order here and there must stay the same.
// list_sessions spells out its own list, with the stored time in place of updated_at at position
// 4.
constexpr std::string_view kSessionColumns =
    "id, parent_id, depth, created_at, updated_at, message_count, token_count, summary";

[[nodiscard]] Result<SessionRow> row_to_session(const Statement& s) {
  auto id = s.text(0);
  auto parent = s.optional_text(1);
  auto depth = s.int32(2);
  auto created = s.text(3);
  auto updated = s.text(4);
  auto messages = s.int32(5);
  auto tokens = s.int32(6);
  auto summary = s.text(7);
  // Each result gives a null pointer when good or the address of its error, and the first error in
  // column order is returned. The moves below run only once all eight hold values.
  for (const VelkorError* e : {id ? nullptr : &id.error(), parent ? nullptr : &parent.error(),
                               depth ? nullptr : &depth.error(), created ? nullptr : &created.error(),
                               updated ? nullptr : &updated.error(), messages ? nullptr : &messages.error(),
                               tokens ? nullptr : &tokens.error(), summary ? nullptr : &summary.error()}) {
    if (e != nullptr) return fail(*e);
  }
  return SessionRow{std::move(*id),      std::move(*parent), *depth, std::move(*created), std::move(*updated),
                    *messages,           *tokens,            std::move(*summary)};
}

[[nodiscard]] Result<SessionSnapshot> row_to_snapshot(const Statement& s) {
  auto mode = s.text(0);
  if (!mode) return fail(mode.error());
  auto snapshot = s.text(1);
  if (!snapshot) return fail(snapshot.error());
  return SessionSnapshot{std::move(*mode), std::move(*snapshot)};
}

// The first row of a prepared single-row read; a row that does not convert reads as no row. A failure to step
// is the database failing, not a missing row: it is returned, so that no caller takes a stored conversation
// for one never stored (and writes over it).
template <typename T, typename Map>
[[nodiscard]] Result<std::optional<T>> first_row(Statement& stmt, Map map) {
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>{};
  auto value = map(stmt);
  if (!value) return std::optional<T>{};
  return std::optional<T>(std::move(*value));
}

// For COUNT(*) queries, which answer one row even over no data, so a missing row is a failure here
// and not a zero.
[[nodiscard]] Result<std::int64_t> single_count(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite_error("Query returned no rows"));
  return stmt.integer(0);
}

}  // namespace

// A stored snapshot as the readers answer it: with the additions made to it since.
static Result<std::optional<SessionSnapshot>> with_additions(PoolGuard& conn, std::string_view id, std::optional<SessionSnapshot> found) {
  // With nothing found there is nothing to extend, and `id` is not looked at: latest_snapshot may
  // pass an empty one then.
  if (!found) return found;
  auto whole = snapshot_with_additions(conn, id, std::move(found->snapshot));
  if (!whole) return fail(whole.error());
  found->snapshot = std::move(*whole);
  return found;
}

[[nodiscard]] Result<std::optional<SessionRow>> get_session_with_conn(PoolGuard& conn, std::string_view id) {
  auto stmt = conn->prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  return first_row<SessionRow>(*stmt, row_to_session);
}

[[nodiscard]] Result<std::optional<SessionRow>> get_session(Database& db, std::string_view id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  return get_session_with_conn(*guard, id);
}

[[nodiscard]] Result<std::vector<SessionRow>> list_sessions(Database& db, std::int64_t limit, std::int64_t offset) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  // Last stored first, and answered as the row's update time: a conversation still being added to is recent.
  auto stmt = (*guard)->prepare(fmt::format(
      "SELECT id, parent_id, depth, created_at, {0} AS stored_at, message_count, token_count, summary FROM sessions "
      "ORDER BY stored_at DESC LIMIT ?1 OFFSET ?2",
      kStoredAt));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, limit); !b) return fail(b.error());
  if (auto b = stmt->bind(2, offset); !b) return fail(b.error());
  return collect_rows(*stmt, row_to_session);
}

[[nodiscard]] Status upsert_session(Database& db, const SessionRow& row) {
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  // Updating on conflict keeps the columns the SET list leaves out: created_at, mode and snapshot.
  // INSERT OR REPLACE would delete the row and lose them. `excluded` is the row that was offered.
  auto stmt = (*guard)->prepare(
      "INSERT INTO sessions (id, parent_id, depth, created_at, updated_at, message_count, token_count, summary) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(id) DO UPDATE SET parent_id = excluded.parent_id, depth = excluded.depth, "
      "updated_at = excluded.updated_at, message_count = excluded.message_count, "
      "token_count = excluded.token_count, summary = excluded.summary");
  if (!stmt) return fail(stmt.error());
  const Status binds[] = {stmt->bind(1, row.id),         stmt->bind(2, row.parent_id),
                          stmt->bind(3, std::int64_t{row.depth}), stmt->bind(4, row.created_at),
                          stmt->bind(5, row.updated_at), stmt->bind(6, std::int64_t{row.message_count}),
                          stmt->bind(7, std::int64_t{row.token_count}), stmt->bind(8, row.summary)};
  for (const auto& b : binds) {
    if (!b) return b;
  }
  return stmt->run();
}

[[nodiscard]] Result<std::map<std::string, std::string>> list_created_at(Database& db, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare("SELECT id, created_at FROM sessions WHERE id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, json_text_array(ids)); !b) return fail(b.error());
  auto rows = collect_rows(*stmt, text_pair);
  if (!rows) return fail(rows.error());
  for (auto& [id, created] : *rows) out.emplace(std::move(id), std::move(created));
  return out;
}

[[nodiscard]] Status upsert_snapshot(Database& db, std::string_view id, std::string_view mode, std::string_view snapshot) {
  UnsavedSnapshots& unsaved = db.unsaved_snapshots();
  Status written = write_snapshot(db, id, mode, snapshot);
  if (!written) {
    // The text is kept for a later try, but the caller still gets the error: the snapshot is not
    // in the database yet.
    unsaved.keep(id, mode, snapshot, written.error().to_string());
    return written;
  }
  // Comes before the retry: an older text still waiting for this id would otherwise be written
  // over the one just stored.
  unsaved.forget(id);
  // A write went through, so there may be room again for the ones that did not.
  if (!unsaved.empty()) (void)retry_unsaved_snapshots(db);
  return written;
}

namespace {

// Whether the writer connection gives back its memory after the write. A conversation's snapshot is written
// every turn: an addition leaves the pages it wrote in the connection's cache, which would grow with the
// conversation up to the cache's limit, and storing it whole writes its largest row over the one before,
// where freeing the old row reads every page of it through the map (resident as long as the map lives).
enum class AfterWrite : std::uint8_t { Keep, Release };

// `body` on the writer connection in one transaction, committed when it succeeds.
template <typename Body>
[[nodiscard]] Status in_write_transaction(Database& db, Body body, AfterWrite after = AfterWrite::Keep) {
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  // BEGIN IMMEDIATE takes the write lock before `body` runs, so nothing `body` reads can be
  // changed by another writer before the commit. A plain BEGIN would take it only at the first
  // write.
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());
  if (Status st = body(conn); !st) return st;
  if (Status st = tx->commit(); !st) return st;
  if (after == AfterWrite::Release) {
    // The write is stored; a connection that keeps its memory only costs that memory.
    if (Status st = conn.release_memory(); !st) {
      VLOG_WARN("[Store] the writer connection kept its memory after storing a snapshot: {}", st.error().to_string());
    }
  }
  return {};
}

}  // namespace

// Three writes in one transaction: the row, the removal of older additions, and the seq 0 row
// naming the new base. Split apart, the new text could stand without its seq 0 row, and
// append_snapshot would refuse to add to it.
[[nodiscard]] Status write_snapshot(Database& db, std::string_view id, std::string_view mode, std::string_view snapshot) {
  const std::string now = rfc3339_utc(db.clock().wall_now());
  Status written = in_write_transaction(db, [&](Connection& conn) -> Status {
    {
      auto stmt = conn.prepare(
          "INSERT INTO sessions (id, parent_id, depth, created_at, updated_at, message_count, token_count, summary, "
          "mode, snapshot) VALUES (?1, NULL, 0, ?2, ?2, 0, 0, '', ?3, ?4) "
          "ON CONFLICT(id) DO UPDATE SET mode = excluded.mode, snapshot = excluded.snapshot, "
          "updated_at = excluded.updated_at");
      if (!stmt) return fail(stmt.error());
      const Status binds[] = {stmt->bind(1, id), stmt->bind(2, now), stmt->bind(3, mode), stmt->bind(4, snapshot)};
      for (const auto& b : binds) {
        if (!b) return b;
      }
      if (auto st = stmt->run(); !st) return st;
    }
    // The whole text replaces what was added to the one before, and is named as the base of what comes next.
    {
      // Has to run before the insert below: the old seq 0 row goes too, and if it stayed,
      // append_snapshot could still match the base that was just replaced.
      auto drop = conn.prepare("DELETE FROM session_snapshot_additions WHERE session_id = ?1");
      if (!drop) return fail(drop.error());
      if (auto b = drop->bind(1, id); !b) return b;
      if (auto st = drop->run(); !st) return st;
    }
    auto anchor = conn.prepare(
        "INSERT INTO session_snapshot_additions (session_id, seq, base_size, base_hash, cut, added, suffix, at) "
        "VALUES (?1, 0, ?2, ?3, 0, '', '', ?4)");
    if (!anchor) return fail(anchor.error());
    // SQLite integers are signed 64-bit, so a hash of 2^63 or more is stored as a negative number.
    // The reader's cast back restores the same bits: 2^64 - 1 is stored as -1 and returns as 2^64
    // - 1.
    const Status binds[] = {anchor->bind(1, id), anchor->bind(2, static_cast<std::int64_t>(snapshot.size())),
                            anchor->bind(3, static_cast<std::int64_t>(snapshot_hash(snapshot))), anchor->bind(4, now)};
    for (const auto& b : binds) {
      if (!b) return b;
    }
    return anchor->run();
  }, AfterWrite::Release);
  return written;
}

// The result is stored in base_hash and compared across runs, so the function has to stay the
// same: with another one, additions already stored would be skipped and append_snapshot would
// refuse until the next whole snapshot.
std::uint64_t snapshot_hash(std::string_view snapshot) { return XXH3_64bits(snapshot.data(), snapshot.size()); }

// Inserts one row and leaves the base alone, so a flush writes the added text and the suffix, not
// the whole conversation. The first addition after a whole write gets seq 1, the next 2. WHERE
// EXISTS requires the seq 0 row, so MAX(seq) is not null when a row is inserted.
[[nodiscard]] Status append_snapshot(Database& db, std::string_view id, const SnapshotAddition& addition) {
  const std::string now = rfc3339_utc(db.clock().wall_now());
  return in_write_transaction(db, [&](Connection& conn) -> Status {
    // Only to the base the addition names: a whole snapshot written since by another writer is not added to.
    auto stmt = conn.prepare(
        "INSERT INTO session_snapshot_additions (session_id, seq, base_size, base_hash, cut, added, suffix, at) "
        "SELECT ?1, (SELECT MAX(seq) + 1 FROM session_snapshot_additions WHERE session_id = ?1), ?2, ?3, ?4, ?5, ?6, ?7 "
        "WHERE EXISTS (SELECT 1 FROM session_snapshot_additions WHERE session_id = ?1 AND seq = 0 AND base_size = ?2 "
        "AND base_hash = ?3)");
    if (!stmt) return fail(stmt.error());
    const Status binds[] = {stmt->bind(1, id),
                            stmt->bind(2, static_cast<std::int64_t>(addition.base_size)),
                            stmt->bind(3, static_cast<std::int64_t>(addition.base_hash)),
                            stmt->bind(4, static_cast<std::int64_t>(addition.cut)),
                            stmt->bind(5, addition.added),
                            stmt->bind(6, addition.suffix),
                            stmt->bind(7, now)};
    for (const auto& b : binds) {
      if (!b) return b;
    }
    if (auto st = stmt->run(); !st) return st;
    // A base that does not match selects no row, and the insert succeeds with 0 changes; without
    // this check the dropped addition would pass for stored. Returning the error also skips the
    // commit.
    if (conn.changes() != 1) {
      return fail(sqlite_error(fmt::format("the stored snapshot of session {} is not the one to add to", id)));
    }
    return {};
  }, AfterWrite::Release);
}

// Builds the base up to the cut, then each accepted `added` text in seq order, then the last
// accepted suffix. With base "abc]" and cut 3, a first addition "d" and a second "ef", both with
// suffix "]", give "abcdef]". The seq 0 row carries no text and is not read here.
[[nodiscard]] Result<std::string> snapshot_with_additions(PoolGuard& conn, std::string_view id, std::string base) {
  auto stmt = conn->prepare(
      "SELECT base_size, base_hash, cut, added, suffix FROM session_snapshot_additions WHERE session_id = ?1 "
      "AND seq > 0 ORDER BY seq");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  std::optional<std::uint64_t> hash;  // of the base, worked out at the first addition
  std::string out;
  std::string suffix;
  std::optional<std::uint64_t> cut;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto size = stmt->integer(0);
    auto named = stmt->integer(1);
    auto at = stmt->integer(2);
    auto added = stmt->text(3);
    auto tail = stmt->text(4);
    if (!size || !named || !at || !added || !tail) continue;
    if (static_cast<std::uint64_t>(*size) != base.size()) continue;  // the base was written again since
    // Hashed once, and only after a size matched, so a snapshot without additions costs no pass
    // over its text.
    if (!hash) hash = snapshot_hash(base);
    if (static_cast<std::uint64_t>(*named) != *hash) continue;
    const auto cut_at = static_cast<std::uint64_t>(*at);
    // A cut equal to the base's size keeps all of it; one beyond would run past its end. The first
    // accepted addition settles the cut, since `out` already holds the base up to there, and an
    // addition with a different cut is left out.
    if (cut_at > base.size() || (cut && *cut != cut_at)) continue;
    if (!cut) {
      cut = cut_at;
      out.reserve(base.size() + added->size() + tail->size());
      out.append(base, 0, cut_at);
    }
    out += *added;
    // Replaced, not appended: a suffix closes the text as it stood after its own addition, so only
    // the latest belongs in the result.
    suffix = std::move(*tail);
  }
  if (!cut) return base;
  out += suffix;
  return out;
}

[[nodiscard]] Result<std::optional<SessionSnapshot>> get_snapshot_with_conn(PoolGuard& conn, std::string_view id) {
  // Declared outside the block so that the statement is gone before with_additions reads on the
  // same connection; `found` owns the text by then.
  std::optional<SessionSnapshot> found;
  {
    auto stmt = conn->prepare("SELECT mode, snapshot FROM sessions WHERE id = ?1 AND snapshot IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return fail(b.error());
    auto read = first_row<SessionSnapshot>(*stmt, row_to_snapshot);
    if (!read) return fail(read.error());
    found = std::move(*read);
  }
  return with_additions(conn, id, std::move(found));
}

[[nodiscard]] Result<std::optional<SessionSnapshot>> get_snapshot(Database& db, std::string_view id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  return get_snapshot_with_conn(*guard, id);
}

namespace {

// kStoredAt for a query that names `sessions` as s. MAX with two arguments is SQLite's scalar form
// and gives NULL if either is NULL; COALESCE prevents that for a session with no additions, as any
// time text sorts above ''.
constexpr std::string_view kStoredAtOfS =
    "MAX(s.updated_at, COALESCE((SELECT MAX(at) FROM session_snapshot_additions a WHERE a.session_id = s.id), ''))";

// Without `live_only` every stored snapshot; with it, those of conversations not archived.
constexpr std::string_view kArchivedFilter = " AND id NOT IN (SELECT session_id FROM session_archive)";

// A row written at 10:00 with an addition at 10:30 is picked over one written at 10:20. The map
// function also takes out the row's id, which with_additions needs to find the additions.
Result<std::optional<SessionSnapshot>> latest_snapshot(PoolGuard& conn, bool live_only) {
  std::optional<SessionSnapshot> found;
  std::string id;
  {
    auto stmt = conn->prepare(fmt::format("SELECT mode, snapshot, id FROM sessions WHERE snapshot IS NOT NULL{} "
                                          "ORDER BY {} DESC LIMIT 1",
                                          live_only ? kArchivedFilter : "", kStoredAt));
    if (!stmt) return fail(stmt.error());
    auto read = first_row<SessionSnapshot>(*stmt, [&id](const Statement& s) -> Result<SessionSnapshot> {
      auto row_id = s.text(2);
      if (!row_id) return fail(row_id.error());
      id = std::move(*row_id);
      return row_to_snapshot(s);
    });
    if (!read) return fail(read.error());
    found = std::move(*read);
  }
  return with_additions(conn, id, std::move(found));
}

// Works from the inside out: the inner query gives each snapshot its stored time and tag, the
// middle one numbers them within a tag, and the outer one keeps numbers up to per_project. With
// per_project 2, project A stored at 5, 4 and 3 and project B at 1 give A5, A4, B1. The archive
// filter sits innermost, so archived rows get no number. Equal times fall back to the id, which
// keeps the order stable.
Result<std::vector<SnapshotListing>> snapshots_per_project(PoolGuard& conn, std::int64_t per_project, bool live_only) {
  auto stmt = conn->prepare(fmt::format(
      "SELECT id, mode, updated_at FROM ("
      "SELECT id, mode, updated_at, ROW_NUMBER() OVER ("
      "PARTITION BY project_tag ORDER BY updated_at DESC, id DESC) AS rank_in_project FROM ("
      "SELECT s.id, s.mode, {} AS updated_at, COALESCE(m.project_tag, '') AS project_tag "
      "FROM sessions s LEFT JOIN session_meta m ON m.session_id = s.id WHERE s.snapshot IS NOT NULL{})) "
      "WHERE rank_in_project <= ?1 ORDER BY updated_at DESC, id DESC",
      kStoredAtOfS, live_only ? " AND s.id NOT IN (SELECT session_id FROM session_archive)" : ""));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, per_project); !b) return fail(b.error());
  return collect_rows(*stmt, [](Statement& s) -> std::optional<SnapshotListing> {
    auto id = s.text(0);
    auto mode = s.text(1);
    auto updated = s.text(2);
    if (!id || !mode || !updated) return std::nullopt;
    return SnapshotListing{std::move(*id), std::move(*mode), std::move(*updated)};
  });
}

}  // namespace

[[nodiscard]] Result<std::optional<SessionSnapshot>> latest_snapshot_with_conn(PoolGuard& conn) {
  return latest_snapshot(conn, false);
}

[[nodiscard]] Result<std::optional<SessionSnapshot>> latest_live_snapshot_with_conn(PoolGuard& conn) {
  return latest_snapshot(conn, true);
}

[[nodiscard]] Result<std::vector<SnapshotListing>> list_snapshots_per_project_with_conn(PoolGuard& conn, std::int64_t per_project) {
  return snapshots_per_project(conn, per_project, false);
}

[[nodiscard]] Result<std::vector<SnapshotListing>> list_live_snapshots_per_project_with_conn(PoolGuard& conn,
                                                                                          std::int64_t per_project) {
  return snapshots_per_project(conn, per_project, true);
}

[[nodiscard]] Status delete_snapshot(Database& db, std::string_view id) {
  // A snapshot waiting for room would otherwise bring back what is cleared here.
  db.unsaved_snapshots().forget(id);
  // The row itself stays, with its mode and update time. The seq 0 row goes with the additions, so
  // append_snapshot refuses this id until a whole snapshot is written again. An unknown id changes
  // nothing and still succeeds.
  return in_write_transaction(db, [&](Connection& conn) -> Status {
    for (const std::string_view sql : {"UPDATE sessions SET snapshot = NULL WHERE id = ?1",
                                       "DELETE FROM session_snapshot_additions WHERE session_id = ?1"}) {
      auto stmt = conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      if (auto b = stmt->bind(1, id); !b) return b;
      if (auto st = stmt->run(); !st) return st;
    }
    return {};
  });
}

[[nodiscard]] Result<std::uint64_t> prune_snapshots(Database& db, const std::vector<std::string>& keep) {
  // An empty list would name every snapshot for clearing, so it is taken as no list at all.
  if (keep.empty()) return std::uint64_t{0};
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  // The keep-list travels as one JSON parameter: however long it is, the statements bind one variable.
  const std::string list = json_text_array(keep);
  // Counting and clearing share this transaction, so the counts the guard judges by still hold
  // when the UPDATE runs.
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());

  auto total_stmt = conn.prepare("SELECT COUNT(*) FROM sessions WHERE snapshot IS NOT NULL");
  if (!total_stmt) return fail(total_stmt.error());
  auto total = single_count(*total_stmt);
  if (!total) return fail(total.error());

  // Counts stored rows and not list entries: duplicates and ids without a snapshot do not make the
  // list look more complete.
  auto covered_stmt = conn.prepare(
      "SELECT COUNT(*) FROM sessions WHERE snapshot IS NOT NULL AND id IN (SELECT value FROM json_each(?1))");
  if (!covered_stmt) return fail(covered_stmt.error());
  if (auto b = covered_stmt->bind(1, list); !b) return fail(b.error());
  auto covered = single_count(*covered_stmt);
  if (!covered) return fail(covered.error());

  const std::int64_t clear = *total - *covered;
  // More than half, strictly: of 10 stored, a list covering 4 would clear 6 and is refused, while
  // one covering 5 clears 5 and goes on. Below kSnapshotPruneGuardMin the share is not looked at,
  // so of 4 stored all 4 may go.
  if (*total >= kSnapshotPruneGuardMin && clear > 0 &&
      static_cast<double>(clear) > 0.5 * static_cast<double>(*total)) {
    VLOG_WARN("[Store] 拒绝快照裁剪：库内 {} 个、白名单仅覆盖 {} 个（将清 {} 个，超半数）——判定保护名单残缺，跳过本次裁剪",
              *total, *covered, clear);
    return std::uint64_t{0};
  }

  auto stmt = conn.prepare(
      "UPDATE sessions SET snapshot = NULL WHERE snapshot IS NOT NULL AND id NOT IN (SELECT value FROM json_each(?1))");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, list); !b) return fail(b.error());
  if (auto st = stmt->run(); !st) return fail(st.error());
  // Read before the next statement runs, since changes() reports the latest one; the deleted
  // additions must not count as cleared snapshots.
  const auto cleared = static_cast<std::uint64_t>(conn.changes());
  // Looks at what is left and not at `list`, so additions of sessions without a snapshot or
  // without a row go as well.
  auto drop = conn.prepare(
      "DELETE FROM session_snapshot_additions WHERE session_id NOT IN (SELECT id FROM sessions WHERE snapshot IS NOT NULL)");
  if (!drop) return fail(drop.error());
  if (auto st = drop->run(); !st) return fail(st.error());
  if (auto st = tx->commit(); !st) return fail(st.error());
  return cleared;
}

}  // namespace velkor::store
