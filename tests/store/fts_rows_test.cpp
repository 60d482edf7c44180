#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "store/fts_rows.hpp"
#include "store/memory_search.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

using Ids = std::vector<std::string>;

// id -> rowid of every full-text row (a second row of one id shows as a second pair).
using RowPlaces = std::multimap<std::string, std::int64_t>;

class FtsRowsTest : public StoreTest {
 protected:
  // Opens the file as an older release left it, before the store has touched it.
  void write_older_file() {
    std::filesystem::create_directories(db_path().parent_path());
    auto conn = Connection::open(db_path());
    ASSERT_TRUE(conn.has_value());
    const std::string sql = velkor::testing::read_file(velkor::testing::fixture("store/unaligned_fts.sql"));
    ASSERT_FALSE(sql.empty()) << "fixture not found; run through ctest or set VELKOR_SOURCE_DIR";
    ASSERT_TRUE(conn->execute(sql).has_value());
  }

  // Runs one query on a connection of its own (no pool, no migration).
  static std::vector<std::vector<std::string>> raw_rows(const std::filesystem::path& path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    auto conn = Connection::open(path);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return rows;
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    while (stmt && stmt->step().value_or(false)) {
      std::vector<std::string> row;
      for (int i = 0; i < stmt->column_count(); ++i) {
        auto text = stmt->text(i);
        auto number = stmt->integer(i);
        row.push_back(text ? *text : number ? std::to_string(*number) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  RowPlaces places() {
    RowPlaces out;
    for (const auto& row : raw_rows(db_path(), "SELECT id, rowid FROM memory_fts_v4")) out.emplace(row[0], std::stoll(row[1]));
    return out;
  }

  std::int64_t rowid_of(const std::string& id) {
    return count("SELECT rowid FROM memory_entries WHERE id = '" + id + "'");
  }

  Ids scored_ids(const std::string& query) {
    auto r = search_entries_scored(*db, query, 50, std::nullopt, false, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    Ids ids = r ? ids_of(*r) : Ids{};
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static constexpr const char* kAllColumns =
      "SELECT id, kind, intent, summary, tags, pattern, output FROM memory_fts_v4 ORDER BY id, intent";
};

TEST_F(FtsRowsTest, OlderFileGetsItsRowsMovedToTheirEntriesOnceAndKeepsEveryValue) {
  write_older_file();
  const auto values_before = raw_rows(db_path(), kAllColumns);
  const auto matches_before = raw_rows(db_path(), "SELECT id FROM memory_fts_v4 WHERE memory_fts_v4 MATCH 'printer' ORDER BY id");
  ASSERT_EQ(values_before.size(), 6u);

  ASSERT_TRUE(db->acquire().has_value());  // the first acquire migrates

  EXPECT_EQ(count("PRAGMA user_version"), kFtsAlignedVersion);
  // Every value is kept but e-gamma's older row (its first, at rowid 3).
  auto values_kept = values_before;
  std::erase(values_kept, std::vector<std::string>{"e-gamma", "task_trace", "scanner  calibration", "", "", "", ""});
  ASSERT_EQ(values_kept.size(), 5u);
  EXPECT_EQ(raw_rows(db_path(), kAllColumns), values_kept);
  EXPECT_EQ(raw_rows(db_path(), "SELECT id FROM memory_fts_v4 WHERE memory_fts_v4 MATCH 'printer' ORDER BY id"),
            matches_before);
  // Each entry's row sits at the entry's rowid; the row without an entry goes below them all, where no
  // future entry's row will want to be.
  const RowPlaces expected = {{"e-alpha", 10}, {"e-beta", 11}, {"e-gamma", 12}, {"e-delta", 13}, {"e-ghost", -1}};
  EXPECT_EQ(places(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE rowid = 12 AND intent = 'scanner  calibration  again'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_memory_wall_clock', "
                  "'idx_memory_kind_wall_clock', 'idx_memory_prune')"),
            3);

  // The store finds the old rows through the new layout.
  EXPECT_EQ(scored_ids("printer"), (Ids{"e-alpha", "e-beta"}));
  EXPECT_EQ(scored_ids("数据库"), Ids{"e-delta"});

  // A second start moves nothing.
  reopen();
  ASSERT_TRUE(db->acquire().has_value());
  EXPECT_EQ(places(), expected);
}

TEST_F(FtsRowsTest, RewritingAndDeletingOldEntriesLeaveNoStrayRows) {
  write_older_file();
  ASSERT_TRUE(db->acquire().has_value());

  auto changed = update_entry(*db, "e-alpha", [](MemoryEntry& e) { e.intent = "replace the toner cartridge"; });
  ASSERT_TRUE(changed && *changed);
  ASSERT_TRUE(delete_entry(*db, "e-beta").has_value());
  auto again = update_entry(*db, "e-gamma", [](MemoryEntry& e) { e.intent = "scanner glass cleaning"; });
  ASSERT_TRUE(again && *again);

  const auto now = places();
  EXPECT_EQ(now.count("e-alpha"), 1u);
  EXPECT_EQ(now.find("e-alpha")->second, rowid_of("e-alpha"));
  EXPECT_EQ(now.count("e-beta"), 0u);
  EXPECT_EQ(now.count("e-gamma"), 1u);
  EXPECT_EQ(now.find("e-gamma")->second, rowid_of("e-gamma"));
  EXPECT_EQ(scored_ids("printer"), Ids{"e-alpha"});  // by its tag
  EXPECT_EQ(scored_ids("paper"), Ids{});
  EXPECT_EQ(scored_ids("toner"), Ids{"e-alpha"});
  EXPECT_EQ(scored_ids("scanner"), Ids{"e-gamma"});
}

// Entry rowids can change under the store (a dump and restore renumbers them; another writer may replace
// rows). Results must stay right, and no write may touch another entry's full-text row.
TEST_F(FtsRowsTest, RenumberedEntriesStaySearchableAndWritesStillFindTheirRows) {
  std::uint64_t ms = 1000;
  for (const auto& [id, word] : {std::pair{"a", "apple"}, {"b", "banana"}, {"c", "cherry"}, {"d", "damson"}}) {
    MemoryEntry e = entry(id, MemoryKind::TaskTrace, ms += 1000);
    e.intent = std::string(word) + " notes";
    put(e);
  }
  // a and b swap rowids (each one's locator now points at the other's full-text row); c and d move away.
  exec("UPDATE memory_entries SET rowid = -rowid WHERE id IN ('a', 'b');"
       "UPDATE memory_entries SET rowid = (SELECT rowid FROM memory_fts_v4 WHERE id = 'b') WHERE id = 'a';"
       "UPDATE memory_entries SET rowid = (SELECT rowid FROM memory_fts_v4 WHERE id = 'a') WHERE id = 'b';"
       "UPDATE memory_entries SET rowid = rowid + 1000 WHERE id IN ('c', 'd');");

  EXPECT_EQ(scored_ids("apple"), Ids{"a"});
  EXPECT_EQ(scored_ids("banana"), Ids{"b"});
  EXPECT_EQ(scored_ids("notes"), (Ids{"a", "b", "c", "d"}));

  ASSERT_TRUE(delete_entry(*db, "a").has_value());
  EXPECT_EQ(scored_ids("banana"), Ids{"b"});  // b's row, at a's old locator, survived
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'a'"), 0);

  auto changed = update_entry(*db, "c", [](MemoryEntry& e) { e.intent = "citrus notes"; });
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'c'"), 1);
  EXPECT_EQ(scored_ids("cherry"), Ids{});
  EXPECT_EQ(scored_ids("citrus"), Ids{"c"});

  // Pruning to a cap of 2 takes b, the oldest task trace left, whose row sits at a's old locator.
  auto pruned = prune_entries(*db, 2);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'b'"), 0);
  EXPECT_EQ(scored_ids("notes"), (Ids{"c", "d"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4"), 2);
}

TEST_F(FtsRowsTest, NewEntriesTakeTheRowidOfTheirEntry) {
  for (int i = 0; i < 5; ++i) put(entry("n" + std::to_string(i)));
  put(entry("n2"));  // stored again: the entry row is replaced, and its full-text row follows it
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries e JOIN memory_fts_v4 f ON f.rowid = e.rowid AND f.id = e.id"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4"), 5);
}

// The ranking looks at a window of the best rows first; filters that reject the whole window must still
// leave the best rows that pass.
TEST_F(FtsRowsTest, ScoredSearchLooksPastBestRowsTheFiltersReject) {
  set_project("/work/other");
  for (int i = 0; i < 90; ++i) {
    MemoryEntry e = entry("other-" + std::to_string(i), MemoryKind::Conversation, 100 + i, "s-other");
    e.intent = "printer printer";
    put(e);
  }
  set_project("/work/mine");
  const std::pair<const char*, const char*> mine[] = {
      {"mine-strong", "printer printer toner"},
      {"mine-mid", "printer with a few more words around it"},
      {"mine-weak", "printer with a great many more words around it than the others have"}};
  for (const auto& [id, intent] : mine) {
    MemoryEntry e = entry(id, MemoryKind::Conversation, 1000, "s-mine");
    e.intent = intent;
    put(e);
  }
  auto r = search_entries_scored(*db, "printer", 2, std::nullopt, false, false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(ids_of(*r), (Ids{"mine-strong", "mine-mid"}));
  auto all = search_entries_scored(*db, "printer", -1, std::nullopt, false, false);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids_of(*all), (Ids{"mine-strong", "mine-mid", "mine-weak"}));
  auto everywhere = search_entries_scored(*db, "printer", 100, std::nullopt, false, true);
  ASSERT_TRUE(everywhere.has_value());
  EXPECT_EQ(everywhere->size(), 93u);
  EXPECT_TRUE(std::is_sorted(everywhere->begin(), everywhere->end(),
                             [](const ScoredEntry& a, const ScoredEntry& b) { return a.score < b.score; }));
}

}  // namespace
}  // namespace velkor::store::testing
