/*
 * Records in session_meta which project a session belongs to, and fills in directories that were
 * left empty. Registration takes the tag and the directory from the project the connection's hooks
 * report. The backfill gathers candidate directories, lists the rows without one, and lets a hook
 * match each row's tag to a candidate. Registration and backfill acquire the writer connection,
 * the lookups by id an ordinary one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "store/session.hpp"
#include "store/sqlite.hpp"
#include "store/time_text.hpp"
#include "utils/paths.hpp"

namespace velkor::store {

// With no active project nothing is written and the answer is false; it is false too when the
// insert is ignored because the session has its row already.
[[nodiscard]] Result<bool> register_session_project_with_conn(PoolGuard& conn, std::string_view session_id) {
  const auto project = conn.hooks()->project();
  if (!project) return false;
  const std::string now = rfc3339_utc(conn.clock().wall_now());
  auto stmt = conn->prepare(
      "INSERT OR IGNORE INTO session_meta (session_id, project_tag, project_path, created_at) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return fail(stmt.error());
  const Status binds[] = {stmt->bind(1, session_id), stmt->bind(2, project->tag), stmt->bind(3, project->dir),
                          stmt->bind(4, now)};
  for (const auto& b : binds) {
    if (!b) return fail(b.error());
  }
  if (auto st = stmt->run(); !st) return fail(st.error());
  return conn->changes() > 0;
}

[[nodiscard]] Result<bool> register_session_project(Database& db, std::string_view session_id) {
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  return register_session_project_with_conn(*guard, session_id);
}

[[nodiscard]] Result<std::optional<std::string>> session_project_tag_with_conn(PoolGuard& conn, std::string_view session_id) {
  auto stmt = conn->prepare("SELECT project_tag FROM session_meta WHERE session_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, session_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto tag = stmt->text(0);
  // An unreadable tag counts as no tag, like an empty one; only a failed prepare, bind or step is
  // an error.
  if (!tag || tag->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*tag));
}

[[nodiscard]] Result<std::optional<std::string>> session_project_tag(Database& db, std::string_view session_id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  return session_project_tag_with_conn(*guard, session_id);
}

[[nodiscard]] Result<std::map<std::string, std::string>> session_project_paths(Database& db, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  // The ids travel as one JSON array that json_each unpacks, so the statement binds one variable
  // for two ids or ten thousand. Ids without a row or a directory are absent from the map.
  auto stmt = (*guard)->prepare(
      "SELECT session_id, project_path FROM session_meta "
      "WHERE project_path IS NOT NULL AND project_path != '' AND session_id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, json_text_array(ids)); !b) return fail(b.error());
  auto rows = collect_rows(*stmt, text_pair);
  if (!rows) return fail(rows.error());
  for (auto& [id, path] : *rows) out.emplace(std::move(id), std::move(path));
  return out;
}

// Reads the rows into memory to the end, so the backfill can update session_meta with no read of
// it still open. A column that does not convert fails the whole call.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> sessions_missing_project_path(PoolGuard& conn) {
  auto stmt = conn->prepare(
      "SELECT session_id, project_tag FROM session_meta WHERE project_path IS NULL OR project_path = ''");
  if (!stmt) return fail(stmt.error());
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    auto tag = stmt->text(1);
    if (!tag) return fail(tag.error());
    out.emplace_back(std::move(*id), std::move(*tag));
  }
  return out;
}

[[nodiscard]] Result<std::vector<std::string>> backfill_candidate_dirs(PoolGuard& conn, std::span<const std::string> bookmark_paths,
                                                         std::string_view project_dir) {
  std::vector<std::string> out;
  // Keeps the first of equal texts and the order of arrival: bookmarks " /a " and "/b", project
  // directory "/a" and recorded "/c" give /a, /b, /c. Equality is of the trimmed text, so /a and
  // /a/ stay two candidates.
  auto add = [&](std::string_view text) {
    auto trimmed = trim_white_space(text);
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) return;
    out.emplace_back(trimmed);
  };
  for (const auto& path : bookmark_paths) add(path);
  add(project_dir);

  auto stmt = conn->prepare(
      "SELECT DISTINCT project_path FROM session_meta WHERE project_path IS NOT NULL AND project_path != ''");
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto path = stmt->text(0);
    if (!path) return fail(path.error());
    // DISTINCT compares the text as stored, so recorded paths go through `add` as well, to be
    // trimmed and matched against those above.
    add(*path);
  }
  return out;
}

[[nodiscard]] Result<std::uint64_t> backfill_session_project_paths_with_conn(PoolGuard& conn,
                                                               const std::vector<std::string>& candidates) {
  auto missing = sessions_missing_project_path(conn);
  if (!missing) return fail(missing.error());
  if (candidates.empty() || missing->empty()) return std::uint64_t{0};

  const auto hooks = conn.hooks();
  // Remembers each tag that was resolved, so its sessions share one hook call. Three rows tagged
  // t1, t1 and t2, with no directory for t2, make two calls and fill two rows.
  std::unordered_map<std::string, std::string> dir_by_tag;
  std::uint64_t filled = 0;
  for (const auto& [session_id, tag] : *missing) {
    auto known = dir_by_tag.find(tag);
    if (known == dir_by_tag.end()) {
      std::optional<std::string> dir;
      if (hooks->dir_for_project_tag) dir = hooks->dir_for_project_tag(tag, candidates);
      // The row stays empty for a later run. The miss is not remembered, so the next row with this
      // tag asks again.
      if (!dir) continue;
      known = dir_by_tag.emplace(tag, std::move(*dir)).first;
    }
    // Re-checks emptiness so a directory written meanwhile by someone else is never replaced.
    auto stmt = conn->prepare(
        "UPDATE session_meta SET project_path = ?2 "
        "WHERE session_id = ?1 AND (project_path IS NULL OR project_path = '')");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, session_id); !b) return fail(b.error());
    if (auto b = stmt->bind(2, known->second); !b) return fail(b.error());
    if (auto st = stmt->run(); !st) return fail(st.error());
    // Adds 0 for a row filled since it was listed, so the sum counts real changes.
    filled += static_cast<std::uint64_t>(conn->changes());
  }
  return filled;
}

[[nodiscard]] Result<std::uint64_t> backfill_session_project_paths(Database& db) {
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  const auto hooks = guard->hooks();
  // Without the hook, default preferences stand in; directories already recorded in session_meta
  // can still serve as candidates.
  const ProjectPreferences prefs = hooks->load_project_preferences ? hooks->load_project_preferences()
                                                                   : ProjectPreferences{};
  auto candidates = backfill_candidate_dirs(*guard, prefs.bookmark_paths, prefs.project_dir);
  if (!candidates) return fail(candidates.error());
  return backfill_session_project_paths_with_conn(*guard, *candidates);
}

}  // namespace velkor::store
