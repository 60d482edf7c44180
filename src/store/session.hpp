#pragma once
// Conversation sessions in the database: their rows and snapshots in `sessions`, and the project each
// session was born in (`session_meta`). Operations ending in `_with_conn` run on a connection the caller
// already holds; the others take one from the pool. All of them block (see store/db.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "utils/error.hpp"

namespace velkor::store {

// One row of `sessions` without its mode and snapshot.
struct SessionRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::int32_t depth = 0;
  std::string created_at;  // RFC 3339
  std::string updated_at;  // RFC 3339; rows are ordered by it as text
  std::int32_t message_count = 0;
  std::int32_t token_count = 0;
  std::string summary;

  bool operator==(const SessionRow&) const = default;
};

struct SessionSnapshot {
  std::string mode;
  std::string snapshot;

  bool operator==(const SessionSnapshot&) const = default;
};

struct SnapshotListing {
  std::string id;
  std::string mode;
  std::string updated_at;

  bool operator==(const SnapshotListing&) const = default;
};

// A prune whose keep list would clear more than half of at least this many stored snapshots is refused.
inline constexpr std::int64_t kSnapshotPruneGuardMin = 5;

[[nodiscard]] Result<std::optional<SessionRow>> get_session(Database& db, std::string_view id);
Result<std::optional<SessionRow>> get_session_with_conn(PoolGuard& conn, std::string_view id);
// Most recently stored first; `updated_at` is the later of the row's and its snapshot's latest addition's time.
[[nodiscard]] Result<std::vector<SessionRow>> list_sessions(Database& db, std::int64_t limit, std::int64_t offset);
// Inserts the row, or updates everything but `created_at` (and never touches mode or snapshot).
[[nodiscard]] Status upsert_session(Database& db, const SessionRow& row);
Result<std::map<std::string, std::string>> list_created_at(Database& db, const std::vector<std::string>& ids);

// Stores the snapshot, creating a bare row for an unknown id; an existing row keeps all but its mode,
// snapshot and update time. A snapshot that cannot be stored waits in the database's unsaved snapshots
// (store/unsaved_snapshots.hpp) for a later write; a stored one takes the waiting ones along.
[[nodiscard]] Status upsert_snapshot(Database& db, std::string_view id, std::string_view mode, std::string_view snapshot);
// The write alone, with no bookkeeping of unsaved snapshots.
[[nodiscard]] Status write_snapshot(Database& db, std::string_view id, std::string_view mode, std::string_view snapshot);
// A flush that adds to the stored snapshot instead of writing it whole. The session's text is then the
// stored snapshot (the base, known by its size and hash) up to `cut`, the `added` text of each addition in
// the order they were made, and the latest addition's `suffix`; the readers below put it together. A whole
// snapshot written later drops the additions; one written by an older program leaves them naming a base
// that is gone, and they are skipped (a writer started afresh writes its first snapshot whole). The stored
// snapshot alone stays a whole session (the earlier turns), as an older program reads it.
struct SnapshotAddition {
  std::uint64_t base_size = 0;
  std::uint64_t base_hash = 0;  // snapshot_hash of the base
  std::uint64_t cut = 0;
  std::string_view added;
  std::string_view suffix;
};
std::uint64_t snapshot_hash(std::string_view snapshot);
// Adds to the stored snapshot of `id`, when it is still the base the addition names (written whole by
// write_snapshot); fails otherwise. The row is not written again: it keeps its mode and update time, and
// the listings and the latest snapshot read the later time of the additions.
[[nodiscard]] Status append_snapshot(Database& db, std::string_view id, const SnapshotAddition& addition);
// The base with the additions that extend it, as the readers answer it.
[[nodiscard]] Result<std::string> snapshot_with_additions(PoolGuard& conn, std::string_view id, std::string base);
Result<std::optional<SessionSnapshot>> get_snapshot(Database& db, std::string_view id);
[[nodiscard]] Result<std::optional<SessionSnapshot>> get_snapshot_with_conn(PoolGuard& conn, std::string_view id);
Result<std::optional<SessionSnapshot>> latest_snapshot_with_conn(PoolGuard& conn);
// The `per_project` most recently updated snapshot sessions of every project (sessions without a project
// form one group), newest first.
[[nodiscard]] Result<std::vector<SnapshotListing>> list_snapshots_per_project_with_conn(PoolGuard& conn, std::int64_t per_project);
Status delete_snapshot(Database& db, std::string_view id);
// Clears every snapshot whose session is not in `keep`; refuses (0) a keep list that looks incomplete.
[[nodiscard]] Result<std::uint64_t> prune_snapshots(Database& db, const std::vector<std::string>& keep);

// ---- project tags ----

// Records the active project for the session unless it already has one; true when a row was inserted.
[[nodiscard]] Result<bool> register_session_project(Database& db, std::string_view session_id);
Result<bool> register_session_project_with_conn(PoolGuard& conn, std::string_view session_id);
// The session's project tag; nothing for no row or an empty tag.
[[nodiscard]] Result<std::optional<std::string>> session_project_tag(Database& db, std::string_view session_id);
Result<std::optional<std::string>> session_project_tag_with_conn(PoolGuard& conn, std::string_view session_id);
// Session id -> project directory, for the sessions that have one.
[[nodiscard]] Result<std::map<std::string, std::string>> session_project_paths(Database& db, const std::vector<std::string>& ids);
// (session id, tag) of the rows without a directory.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> sessions_missing_project_path(PoolGuard& conn);
// Distinct trimmed directories: bookmarks, then the project directory, then those already recorded.
[[nodiscard]] Result<std::vector<std::string>> backfill_candidate_dirs(PoolGuard& conn, std::span<const std::string> bookmark_paths,
                                                         std::string_view project_dir);
// Fills missing directories from the preferences' projects; returns the number of rows filled.
[[nodiscard]] Result<std::uint64_t> backfill_session_project_paths(Database& db);
Result<std::uint64_t> backfill_session_project_paths_with_conn(PoolGuard& conn,
                                                               const std::vector<std::string>& candidates);

}  // namespace velkor::store
