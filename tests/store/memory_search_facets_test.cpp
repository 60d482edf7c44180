// The filtered full-text search answered from the kinds, times and tags the in-memory word index keeps
// beside each row, against every match ranked by SQLite itself (FTS5's bm25, the entries' own fields and
// tag lists): the same entries in the same order, on a store where most matches tie on time and score,
// for random queries, tags and kinds, after edits and deletes and on the file opened again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "store/fts_index.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

const std::vector<std::string> kWords = {"deploy", "depth", "alpha", "alps", "beta", "gamma", "数据库", "迁移"};
const std::vector<std::string> kTagPool = {"Rust", "rust_lang", "python", "py", "数据库", "数据", "ops", "OPS-night"};
const std::vector<std::string> kFilterTags = {"ru", "RUST", "py", "python", "数据", "ops", "ops-n", "missing"};
const MemoryKind kKinds[] = {MemoryKind::Conversation, MemoryKind::TaskTrace, MemoryKind::Snapshot, MemoryKind::Distill,
                             MemoryKind::Pattern};

class FacetFilterTest : public StoreTest {
 protected:
  std::mt19937 rng{20261229};

  std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
    return out;
  }

  // Few distinct texts, times and tag lists: most matches tie on time and score, and the order among
  // them is the ids'.
  MemoryEntry random_entry(const std::string& id) {
    MemoryEntry e = entry(id, kKinds[rng() % 5], 1'700'000'000'000 + (rng() % 4) * 1000);
    e.intent = words(1 + static_cast<int>(rng() % 2));
    e.summary = rng() % 2 ? std::string() : words(2);
    e.tags.clear();
    for (std::size_t t = rng() % 3; t > 0; --t) e.tags.push_back(kTagPool[rng() % kTagPool.size()]);
    e.session_id = fmt::format("s{}", rng() % 3);
    return e;
  }

  // Every entry matching the query that passes the kind and tag filters, in the filtered order with the id
  // last, straight from SQLite.
  std::vector<std::string> exhaustive(const std::string& query, std::optional<MemoryKind> kind,
                                      std::optional<std::string> tag, std::int64_t limit) {
    auto guard = db->acquire();
    EXPECT_TRUE(guard.has_value());
    auto stmt = (*guard)->prepare(
        "SELECT e.id FROM memory_fts_v4 f JOIN memory_entries e ON e.id = f.id WHERE memory_fts_v4 MATCH ?1 "
        "AND (?2 IS NULL OR e.kind = ?2) AND (?3 IS NULL OR ',' || e.tags || ',' LIKE '%,' || ?3 || '%') "
        "ORDER BY CASE e.kind WHEN 'snapshot' THEN 0 WHEN 'distill' THEN 1 ELSE 2 END, e.wall_clock_ms DESC, "
        "bm25(memory_fts_v4), e.id");
    EXPECT_TRUE(stmt.has_value()) << stmt.error().to_string();
    (void)stmt->bind(1, build_fts_query(query));
    (void)stmt->bind(2, kind ? std::optional<std::string>(memory::to_text(*kind)) : std::nullopt);
    (void)stmt->bind(3, tag);
    std::vector<std::string> out;
    while (limit < 0 || static_cast<std::int64_t>(out.size()) < limit) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value()) << row.error().to_string();
      if (!row || !*row) break;
      out.emplace_back(stmt->as_text(0));
    }
    return out;
  }

  void ready_with_facets() {
    db->start_fts_index_build();
    ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2))) << "the in-memory index was not built";
    auto read = db->fts_index_cache().slot.read();
    ASSERT_TRUE(*read && (*read)->has_facets()) << "the index answers without facets";
  }

  void expect_exhaustive(const std::string& when, int queries = 150) {
    ready_with_facets();
    int found = 0;
    for (int q = 0; q < queries; ++q) {
      std::string query = words(1 + static_cast<int>(rng() % 2));
      // A prefix: "dep" begins deploy and depth, "alp" alpha and alps.
      if (q % 5 == 0 && static_cast<unsigned char>(query[0]) < 0x80) query = query.substr(0, 3);
      std::optional<MemoryKind> kind;
      std::optional<std::string> tag;
      if (rng() % 3 != 0) kind = kKinds[rng() % 5];
      if (!kind || rng() % 2) tag = kFilterTags[rng() % kFilterTags.size()];
      const std::int64_t limits[] = {1, 3, 10, -1};
      const std::int64_t limit = limits[rng() % 4];
      EntryFilter f{.query = query, .kind = kind, .limit = limit, .all_projects = true};
      if (tag) f.tags = std::vector<std::string>{*tag};
      auto got = search_entries_filtered(*db, f);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      const auto want = exhaustive(query, kind, tag, limit);
      EXPECT_EQ(ids_of(*got), want) << when << ": query '" << query << "' kind "
                                    << (kind ? memory::to_text(*kind) : "any") << " tag " << tag.value_or("none")
                                    << " limit " << limit;
      found += !want.empty();
    }
    // Most cases find something, so none passes by finding nothing on both sides.
    EXPECT_GT(found, queries / 2) << when;
  }
};

TEST_F(FacetFilterTest, FacetsAnswerAsEveryMatchRankedBySqliteDoes) {
  // Ids stored out of their order, so an order by row differs from the order by id.
  std::vector<int> order(400);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) put(random_entry(fmt::format("e{:04}", i)));
  expect_exhaustive("as stored");

  // Edited texts, kinds, times and tags (the index follows them through its log), deleted entries, and
  // entries stored anew under a deleted id.
  for (int i = 0; i < 400; i += 3) {
    auto changed = update_entry(*db, fmt::format("e{:04}", i), [&](MemoryEntry& e) {
      const MemoryEntry fresh = random_entry(e.id);
      e.intent = fresh.intent;
      e.kind = fresh.kind;
      e.wall_clock_ms = fresh.wall_clock_ms;
      e.tags = fresh.tags;
    });
    ASSERT_TRUE(changed.has_value() && changed->has_value()) << i;
  }
  for (int i = 1; i < 400; i += 7) ASSERT_TRUE(delete_entry(*db, fmt::format("e{:04}", i)).has_value());
  for (int i = 1; i < 400; i += 28) put(random_entry(fmt::format("e{:04}", i)));
  expect_exhaustive("after edits and deletes");

  // A new start reads the saved word index back and the facets from the entries.
  reopen();
  expect_exhaustive("reopened");
  put(random_entry("e9999"));
  ASSERT_TRUE(delete_entry(*db, "e0002").has_value());
  expect_exhaustive("reopened, then changed");
}

TEST_F(FacetFilterTest, RandomWritesKeepTheFacetsInStepAndRolledBackOnesLeaveNoTrace) {
  for (int i = 0; i < 300; ++i) put(random_entry(fmt::format("e{:04}", i)));
  expect_exhaustive("as stored", 60);
  // A write whose entry carries the tag "refused" fails after its entry row and its full-text row are
  // written, and its transaction is rolled back: neither the old entry's kind, time and tags nor the new
  // ones' may be lost or taken up.
  exec("CREATE TRIGGER refuse_tagged_writes BEFORE INSERT ON memory_fts_log WHEN EXISTS (SELECT 1 FROM "
       "memory_entries WHERE ',' || tags || ',' LIKE '%,refused,%') BEGIN SELECT RAISE(ABORT, 'refused'); END");
  int next_id = 300;
  const auto some_id = [&] { return fmt::format("e{:04}", rng() % static_cast<unsigned>(next_id)); };
  const auto refused = [&](MemoryEntry e) {
    e.tags.push_back("refused");
    return e;
  };
  enum class Write { Insert, Rewrite, Retag, Delete, RefusedInsert, RefusedRewrite, RefusedRetag };
  const Write writes[] = {Write::Insert,        Write::Rewrite,        Write::Retag,       Write::Delete,
                          Write::RefusedInsert, Write::RefusedRewrite, Write::RefusedRetag};
  int refusals = 0;
  for (int round = 0; round < 8; ++round) {
    for (int w = 0; w < 25; ++w) {
      const Write write = writes[rng() % std::size(writes)];
      const std::string id = some_id();
      switch (write) {
        case Write::Insert: put(random_entry(fmt::format("e{:04}", next_id++))); break;
        case Write::Rewrite:
        case Write::RefusedRewrite: {
          const bool refuse = write == Write::RefusedRewrite;
          auto changed = update_entry(*db, id, [&](MemoryEntry& e) {
            const MemoryEntry fresh = refuse ? refused(random_entry(e.id)) : random_entry(e.id);
            e.intent = fresh.intent;
            e.kind = fresh.kind;
            e.wall_clock_ms = fresh.wall_clock_ms;
            e.tags = fresh.tags;
          });
          if (changed && !*changed) break;  // deleted before
          EXPECT_EQ(changed.has_value(), !refuse) << id;
          refusals += refuse && !changed.has_value();
          break;
        }
        case Write::Retag:
        case Write::RefusedRetag: {
          const bool refuse = write == Write::RefusedRetag;
          auto changed = update_entry(*db, id, [&](MemoryEntry& e) {
            e.tags = random_entry(e.id).tags;
            if (refuse) e.tags.push_back("refused");
          });
          if (changed && !*changed) break;  // deleted before
          EXPECT_EQ(changed.has_value(), !refuse) << id;
          refusals += refuse && !changed.has_value();
          break;
        }
        case Write::Delete: ASSERT_TRUE(delete_entry(*db, id).has_value()) << id; break;
        case Write::RefusedInsert: {
          const auto st = insert_entry(*db, refused(random_entry(fmt::format("e{:04}", next_id))));
          EXPECT_FALSE(st.has_value()) << "a refused insert was stored";
          refusals += !st.has_value();
          break;
        }
      }
    }
    ASSERT_EQ(count("SELECT count(*) FROM memory_entries WHERE ',' || tags || ',' LIKE '%,refused,%'"), 0);
    expect_exhaustive(fmt::format("after round {} of writes", round), 40);
  }
  EXPECT_GT(refusals, 20) << "too few writes were rolled back to prove anything";
}

// The word index's loader reads the facets a page at a time when the store's indexes of them are there, and
// the whole entries table in order when one is missing: the look says which.
TEST_F(FacetFilterTest, FacetsAreIndexedUntilAnIndexOfThemGoes) {
  ASSERT_TRUE(insert_entry(*db, random_entry("e0001")).has_value());
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  Connection& conn = **guard;
  EXPECT_TRUE(FtsIndex::facets_indexed(conn));
  ASSERT_TRUE(conn.execute("DROP INDEX idx_memory_kind_wall_clock").has_value());
  EXPECT_FALSE(FtsIndex::facets_indexed(conn));
}

}  // namespace
}  // namespace velkor::store::testing
