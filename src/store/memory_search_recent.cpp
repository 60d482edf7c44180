/*
 * Assembles one SELECT whose conditions and bound values grow together with the filters given,
 * then turns its rows into entries while the connection is still held.
 */
#include "store/memory_search.hpp"

#include <fmt/format.h>

#include "store/memory.hpp"
#include "store/memory_query.hpp"
#include "store/sqlite.hpp"

// Recent entries: newest first, optionally of one kind or without some kinds.
namespace velkor::store {
using namespace sql;

[[nodiscard]] Result<std::vector<MemoryEntry>> recent_entries(Database& db, std::int64_t limit, std::optional<MemoryKind> kind,
                                                const std::vector<MemoryKind>& exclude_kinds, bool all_projects) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  // Numbering starts at 2 because ?1 is the LIMIT: a kind and one excluded kind give "kind = ?2
  // AND kind != ?3".
  Params params(2);
  std::vector<std::string> conds;
  if (kind) conds.push_back("kind = " + params.add(std::string(memory::to_text(*kind))));
  for (auto k : exclude_kinds) conds.push_back("kind != " + params.add(std::string(memory::to_text(k))));
  if (!all_projects) {
    // Without a project tag no condition is added, so entries of every project come back.
    if (auto tag = guard->hooks()->project_tag()) conds.push_back(project_condition("session_id", params.add(*tag)));
  }
  std::string sql = fmt::format("SELECT {} FROM memory_entries", entry_column_list());
  if (!conds.empty()) sql += " WHERE " + join(conds, " AND ");
  sql += " ORDER BY wall_clock_ms DESC LIMIT ?1";

  auto stmt = (*guard)->prepare(sql);
  if (!stmt) return fail(stmt.error());
  // SQLite takes a negative limit as no limit, and zero yields no rows.
  if (auto b = stmt->bind(1, limit); !b) return fail(b.error());
  if (auto b = params.bind_all(*stmt); !b) return fail(b.error());
  return collect_rows(*stmt, [](Statement& s) { return row_to_entry(s); });
}

}  // namespace velkor::store
