#pragma once
// A database that cannot grow, as on a full disk: every pooled connection gets SQLite's page limit at the
// file's present size, so a write that needs a new page fails with SQLite's own "database or disk is
// full" through the store's real write path; lifting the limit is the space coming back.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace velkor::testing {

inline void set_database_full(store::Database& db, bool full, std::size_t pool_size = store::kPoolSize) {
  // Every connection of the pool at once, so none is left without the limit.
  std::vector<store::PoolGuard> guards;
  for (std::size_t i = 0; i < pool_size; ++i) {
    auto guard = db.acquire();
    ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
    guards.push_back(std::move(*guard));
  }
  for (auto& guard : guards) {
    std::int64_t limit = 1'073'741'823;  // SQLite's largest
    if (full) {
      auto stmt = guard->prepare("PRAGMA page_count");
      ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
      limit = stmt->integer(0).value_or(1);
    }
    auto set = guard->prepare("PRAGMA max_page_count = " + std::to_string(limit));
    ASSERT_TRUE(set.has_value() && set->step().has_value());
  }
}

}  // namespace velkor::testing
