/*
 * Checks the totals reported for the entry table and the pruning that keeps it near its cap. Most
 * tests fill the tables directly with seed, which bypasses the store path and the pruning that
 * follows it, then call prune_entries or store one more entry and count rows. An entry has a row
 * in each of three tables (entries, full text, embeddings), so the counts are compared across them
 * to show that a prune removes all three or none.
 */
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

class MemoryStatsTest : public StoreTest {
 protected:
  // Fast bulk rows (entry, full-text and embedding) for the pruning cap: ids prefix0..prefixN-1, times
  // first_ms, first_ms + 1, ...
  void seed(int n, const std::string& prefix, const std::string& kind, bool marked, std::int64_t first_ms) {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value());
    const TemporaryFilesInMemory in_memory(**guard);
    // One transaction for all rows: committing each of up to 12,000 rows separately would make the
    // tests slow, and other connections see the rows just after the commit.
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx.has_value());
    auto entry = (*guard)->prepare(
        "INSERT INTO memory_entries (id, session_id, turn_id, created_at, wall_clock_ms, agent_type, kind, intent, "
        "is_marked) VALUES (?1, 's', 't0', '2024-01-01T00:00:00.000000+00:00', ?2, 'exec', ?3, 'seeded', ?4)");
    auto fts = (*guard)->prepare("INSERT INTO memory_fts_v4 (id, kind, intent) VALUES (?1, ?2, 'seeded')");
    // All rows share one constant blob, which is enough because these tests count embeddings and
    // do not search them.
    auto vec = (*guard)->prepare("INSERT INTO memory_embeddings (id, embedding) VALUES (?1, X'0000803F')");
    ASSERT_TRUE(entry && fts && vec);
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      // SQLite refuses to bind values to a statement that has run and not been reset, so each one
      // is reset before its next row.
      entry->reset();
      fts->reset();
      vec->reset();
      ASSERT_TRUE(entry->bind(1, id) && entry->bind(2, first_ms + i) && entry->bind(3, kind) &&
                  entry->bind(4, std::int64_t{marked ? 1 : 0}) && entry->run());
      ASSERT_TRUE(fts->bind(1, id) && fts->bind(2, kind) && fts->run());
      ASSERT_TRUE(vec->bind(1, id) && vec->run());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }

  std::int64_t entries() { return count("SELECT COUNT(*) FROM memory_entries"); }
  std::int64_t fts_rows() { return count("SELECT COUNT(*) FROM memory_fts_v4"); }
  std::int64_t vectors() { return count("SELECT COUNT(*) FROM memory_embeddings"); }
};

TEST_F(MemoryStatsTest, EmptyTableCountsNothing) {
  auto stats = entry_stats(*db);
  ASSERT_TRUE(stats.has_value());
  // MIN and MAX over no rows are NULL in SQL; the statistics report them as 0.
  EXPECT_EQ(stats->total, 0);
  EXPECT_EQ(stats->oldest_ms, 0);
  EXPECT_EQ(stats->newest_ms, 0);
  EXPECT_TRUE(stats->by_kind.empty());
}

TEST_F(MemoryStatsTest, CountsByAgentOutcomeChainAndKind) {
  MemoryEntry leader = entry("l", MemoryKind::Conversation, 5000);
  leader.success = true;
  put(leader);
  // No outcome is set, so this entry counts as a failure, and its agent type falls under neither
  // the leader nor the exec count.
  MemoryEntry work = entry("w", MemoryKind::Snapshot, 9000);
  work.agent_type = AgentType::Workagent;
  work.task_chain_id = "chain";
  put(work);

  auto stats = entry_stats(*db);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total, 2);
  EXPECT_EQ(stats->leader_count, 1);
  EXPECT_EQ(stats->exec_count, 0);
  EXPECT_EQ(stats->success_count, 1);
  EXPECT_EQ(stats->failure_count, 1);
  EXPECT_EQ(stats->chained_count, 1);
  EXPECT_EQ(stats->oldest_ms, 5000);
  EXPECT_EQ(stats->newest_ms, 9000);
  EXPECT_EQ(stats->by_kind, (std::map<std::string, std::int64_t>{{"conversation", 1}, {"snapshot", 1}}));
}

TEST_F(MemoryStatsTest, StoreAboveTheCapDropsTheOldestUnmarkedTaskTrace) {
  // Times run from 1000 to 10998, so trace0 is the oldest trace and the first to go. Storing
  // through put triggers the pruning; seeding does not.
  seed(9999, "trace", "task_trace", false, 1000);
  put(entry("new-1", MemoryKind::Conversation, 50'000));  // 10000: at the cap, nothing pruned
  EXPECT_EQ(entries(), 10'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id = 'trace0'"), 1);

  put(entry("new-2", MemoryKind::Conversation, 50'001));  // 10001: one goes
  EXPECT_EQ(entries(), 10'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id = 'trace0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'trace0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings WHERE id = 'trace0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id = 'trace1'"), 1);
  EXPECT_EQ(fts_rows(), entries());
}

TEST_F(MemoryStatsTest, OnlyUnmarkedTaskTracesArePruned) {
  seed(200, "trace", "task_trace", false, 1);  // the only candidates, and the oldest
  seed(300, "marked", "task_trace", true, 0);
  // 200 + 300 + 4 * 2500 = 10,500 rows, 500 over the cap with 200 that may go. The store therefore
  // stays above the cap at 10,300, and a second prune succeeds with 0. Each of the other five
  // groups has a row at time 0, older than trace0, and keeps it: kind and mark decide before age
  // does.
  for (const char* kind : {"conversation", "distill", "pattern", "snapshot"}) seed(2500, kind, kind, false, 0);
  ASSERT_EQ(entries(), 10'500);

  auto pruned = prune_entries(*db);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 200u);
  EXPECT_EQ(entries(), 10'300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE kind = 'task_trace' AND is_marked = 0"), 0);
  EXPECT_EQ(fts_rows(), 10'300);
  EXPECT_EQ(vectors(), 10'300);

  auto again = prune_entries(*db);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(entries(), 10'300);
}

TEST_F(MemoryStatsTest, LargeExcessIsDeletedInChunksWithTheirIndexRows) {
  seed(12'000, "trace", "task_trace", false, 0);
  auto pruned = prune_entries(*db);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 2000u);  // chunks of 900, 900 and 200
  EXPECT_EQ(entries(), 10'000);
  EXPECT_EQ(fts_rows(), 10'000);
  EXPECT_EQ(vectors(), 10'000);
  // The traces with times 0 to 1999 are gone, so the chunks together took the oldest 2000 rows.
  EXPECT_EQ(count("SELECT MIN(wall_clock_ms) FROM memory_entries"), 2000);
}

TEST_F(MemoryStatsTest, FailedPruneLeavesEntriesAndFullTextTogether) {
  seed(30, "trace", "task_trace", false, 0);
  // The embedding delete is the last statement; making it fail must undo the deletes before it.
  exec("DROP TABLE memory_embeddings; CREATE VIEW memory_embeddings AS SELECT 'x' AS id, X'00' AS embedding;");
  // SQLite cannot delete from a view that has no INSTEAD OF trigger, so the prune fails after
  // choosing 20 of the 30 rows. The seeding has to come before the swap because it inserts into
  // the real table.
  auto pruned = prune_entries(*db, 10);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(entries(), 30);
  EXPECT_EQ(fts_rows(), 30);
}

TEST_F(MemoryStatsTest, CapIsCountedOverAllKinds) {
  // Six traces alone are below the cap of 10; it is the total of 12 that exceeds it by 2. The
  // conversations have the same times as the traces, yet the two oldest traces are the ones
  // removed.
  seed(6, "trace", "task_trace", false, 0);
  seed(6, "conv", "conversation", false, 0);
  auto pruned = prune_entries(*db, 10);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id IN ('trace0', 'trace1')"), 0);
  EXPECT_EQ(entries(), 10);
}

}  // namespace
}  // namespace velkor::store::testing
