/*
 * Marks conversations as archived with a row in session_archive, and reads snapshots with that
 * mark in mind. The mark lives apart from `sessions`, so archiving leaves the conversation's own
 * row as it was. Marking needs the writer connection, while the two reads take an ordinary one
 * from the pool.
 */
#include "store/session_archive.hpp"

#include "store/sqlite.hpp"
#include "store/time_text.hpp"

namespace velkor::store {
namespace {

// A row that does not convert reads as none; a failure to step is returned.
Result<std::optional<SessionSnapshot>> snapshot_row(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SessionSnapshot>{};
  auto mode = stmt.text(0);
  auto snapshot = stmt.text(1);
  if (!mode || !snapshot) return std::optional<SessionSnapshot>{};
  return std::optional<SessionSnapshot>(SessionSnapshot{std::move(*mode), std::move(*snapshot)});
}

}  // namespace

Result<bool> mark_session_archived(Database& db, std::string_view id) {
  const std::string now = rfc3339_utc(db.clock().wall_now());
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  // The id is selected from `sessions` itself, so an unknown one selects nothing, inserts nothing
  // and answers false through changes().
  auto stmt = (*guard)->prepare(
      "INSERT OR IGNORE INTO session_archive (session_id, archived_at) SELECT id, ?2 FROM sessions WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  if (auto b = stmt->bind(2, now); !b) return fail(b.error());
  if (auto st = stmt->run(); !st) return fail(st.error());
  return (*guard)->changes() > 0;
}

Result<bool> is_session_archived(Database& db, std::string_view id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare("SELECT 1 FROM session_archive WHERE session_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

Result<std::optional<SessionSnapshot>> get_live_snapshot(Database& db, std::string_view id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(
      "SELECT mode, snapshot FROM sessions WHERE id = ?1 AND snapshot IS NOT NULL "
      "AND id NOT IN (SELECT session_id FROM session_archive)");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  auto read = snapshot_row(*stmt);
  // The text is already held by `read`; rewinding ends this read before snapshot_with_additions
  // steps its own statement on the same connection.
  stmt->rewind();
  if (!read) return fail(read.error());
  std::optional<SessionSnapshot> found = std::move(*read);
  // Unknown, archived and snapshotless conversations end here alike, as nothing and without an
  // error.
  if (!found) return found;
  auto whole = snapshot_with_additions(*guard, id, std::move(found->snapshot));
  if (!whole) return fail(whole.error());
  found->snapshot = std::move(*whole);
  return found;
}

}  // namespace velkor::store
