/*
 * Splits the ids among the idle connections it can get, one share each, runs all but the last
 * share on new threads, and joins them before the connections go back.
 */
#include "store/entry_read_ahead.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"

namespace velkor::store {

void read_entries_ahead(Database& db, std::span<const std::string_view> ids) {
  if (ids.size() < 2) return;
  std::vector<PoolGuard> guards;
  while (guards.size() < std::min(kReadAheadThreads, ids.size())) {
    auto guard = db.try_acquire();
    if (!guard) break;
    guards.push_back(std::move(*guard));
  }
  if (guards.empty()) return;
  const std::size_t shares = guards.size();
  const auto read_share = [&](std::size_t share) {
    Connection& conn = *guards[share];
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM memory_entries WHERE id = ?1", entry_column_list()));
    if (!stmt) return;  // the lookups themselves report what fails
    // Striding by the number of shares needs no coordination: with 7 ids and 3 shares, share 0
    // reads 0, 3 and 6, share 1 reads 1 and 4.
    for (std::size_t i = share; i < ids.size(); i += shares) {
      stmt->rewind();
      if (!stmt->bind(1, ids[i])) return;
      auto row = stmt->step();
      if (!row || !*row) continue;
      // Every column's value, overflow pages and all.
      for (int c = 0; c < stmt->column_count(); ++c) (void)stmt->as_text(c);
    }
    stmt->rewind();
  };
  std::vector<std::thread> threads;
  std::size_t share = 0;
  for (; share + 1 < shares; ++share) {
    try {
      threads.emplace_back(read_share, share);
    } catch (const std::system_error&) {
      // `share` still names the one that got no thread, so the loop below starts with it.
      break;  // the rest on this thread
    }
  }
  for (; share < shares; ++share) read_share(share);
  // The threads use `guards`, `ids` and `read_share` by reference, so none may outlive this call.
  for (auto& t : threads) t.join();
}

}  // namespace velkor::store
