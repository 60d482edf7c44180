// Rewriting a stored entry (the memory page's mark toggle and edit) in a store of a few thousand entries:
// the entry changes in every index that holds it (the word search, the filters, the tag index, the vectors)
// and nothing else in the store does; and the pages a rewrite reads do not grow with the entries around it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "page_reads.hpp"
#include "store/embedding_index.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

constexpr std::size_t kVectorDim = 8;

// A unit vector of its own for each number, in no order the numbers have.
std::vector<float> vector_numbered(int n) {
  std::mt19937 rng(static_cast<std::uint32_t>(n) * 2654435761u + 17u);
  std::vector<float> v(kVectorDim);
  double norm = 0;
  for (auto& x : v) {
    x = static_cast<float>(double(rng()) / 4294967296.0 - 0.5);
    norm += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

class MemoryUpdateTest : public StoreTest {
 protected:
  MemoryUpdateTest() {
    count_page_reads();
    reopen();
  }

  // `n` entries straight into the tables as the store writes them (the full-text row at its entry's rowid,
  // the tags through the table's triggers), ids seed0000..: every kind, marked and not, tagged "alpha" or
  // "beta", each with a vector of its own.
  void seed(int n) {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
    const TemporaryFilesInMemory in_memory(**guard);
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx.has_value());
    auto row = (*guard)->prepare(
        "INSERT INTO memory_entries (id, session_id, turn_id, created_at, wall_clock_ms, agent_type, kind, intent, "
        "summary, tags, is_marked) VALUES (?1, 's1', 't0', '2024-01-01T00:00:00.000000+00:00', ?2, 'leader', ?3, "
        "?4, ?5, ?6, ?7)");
    auto fts = (*guard)->prepare(
        "INSERT INTO memory_fts_v4 (rowid, id, kind, intent, summary, tags, pattern, output) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', '')");
    auto vec = (*guard)->prepare("INSERT INTO memory_embeddings (id, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(row && fts && vec);
    const char* kinds[] = {"conversation", "task_trace", "distill", "pattern", "snapshot"};
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("seed{:04}", i);
      const std::string kind = kinds[i % 5];
      const std::string intent = fmt::format("seeded note {}", i % 97);
      const std::string summary = fmt::format("ordinary words w{}", i % 31);
      const std::string tags = i % 2 == 0 ? "alpha" : "beta";
      row->reset();
      ASSERT_TRUE(row->bind(1, id) && row->bind(2, std::int64_t{1000} + i) && row->bind(3, kind) &&
                  row->bind(4, intent) && row->bind(5, summary) && row->bind(6, tags) &&
                  row->bind(7, std::int64_t{i % 3 == 0 ? 0 : 1}) && row->run());
      fts->reset();
      ASSERT_TRUE(fts->bind(1, (*guard)->last_insert_rowid()) && fts->bind(2, id) && fts->bind(3, kind) &&
                  fts->bind(4, intent) && fts->bind(5, summary) && fts->bind(6, tags) && fts->run());
      vec->reset();
      ASSERT_TRUE(vec->bind(1, id) && vec->bind_blob(2, encode_embedding(vector_numbered(i))) && vec->run());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }

  // Both indexes of the application, ready.
  void ready_indexes() {
    db->start_fts_index_build();
    ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2)));
    set_vector("warm-up", vector_numbered(-1));
    ASSERT_TRUE(search_entries_semantic(*db, "warm-up", 1, std::nullopt, true).has_value());
    ASSERT_TRUE(db->wait_embedding_index_ready(std::chrono::minutes(2)));
  }

  std::string text(const std::string& sql) {
    auto guard = db->acquire();
    if (!guard) return "no connection: " + guard.error().to_string();
    auto stmt = (*guard)->prepare(sql);
    if (!stmt) return "no statement: " + stmt.error().to_string();
    auto row = stmt->step();
    if (!row || !*row) return "no row";
    auto v = stmt->optional_text(0);
    return v && *v ? **v : std::string();
  }

  // Every row the store holds apart from those of entry `id`, each table's in one text.
  std::string all_rows_but(const std::string& id) {
    const std::string q = "'" + id + "'";
    std::string out;
    for (const std::string& sql : {
             fmt::format("SELECT json_array(rowid, {}) AS r FROM memory_entries WHERE id <> {} ORDER BY id",
                         entry_column_list(), q),
             fmt::format("SELECT json_array(rowid, id, kind, intent, summary, tags, pattern, output) AS r "
                         "FROM memory_fts_v4 WHERE id <> {} ORDER BY rowid", q),
             fmt::format("SELECT json_array(tag, entry_id, kind, wall_clock_ms, session_id, custom_agent_id) AS r "
                         "FROM memory_entry_tags WHERE entry_id <> {} ORDER BY tag, entry_id", q),
             fmt::format("SELECT json_array(id, hex(embedding)) AS r FROM memory_embeddings WHERE id <> {} ORDER BY id", q),
             std::string("SELECT json_array(session_id, project_tag, project_path) AS r FROM session_meta ORDER BY session_id"),
         }) {
      out += text("SELECT group_concat(r, char(10)) FROM (" + sql + ")") + "\n--\n";
    }
    return out;
  }

  std::vector<std::string> word_search(const std::string& words) {
    auto r = search_entries_scored(*db, words, -1, std::nullopt, false, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : std::vector<std::string>{};
  }
  std::vector<std::string> filtered(EntryFilter f) {
    f.all_projects = true;
    auto r = search_entries_filtered(*db, f);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : std::vector<std::string>{};
  }
  std::string nearest(const std::vector<float>& v) {
    set_vector("query", v);
    auto r = search_entries_semantic(*db, "query", 1, std::nullopt, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r && !r->empty() ? r->front().entry.id : std::string();
  }
  static bool has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(MemoryUpdateTest, RewriteChangesTheEntryInEveryIndexAndNothingElse) {
  seed(3000);
  MemoryEntry target = entry("target");
  target.intent = "printer jam";
  target.summary = "toner smudge";
  target.tags = {"hardware"};
  set_vector("printer jam toner smudge ", vector_numbered(5000));
  set_vector("printer jam scanner glass ", vector_numbered(6000));
  put(target);
  ready_indexes();

  struct Case {
    const char* name;
    EntryEdit edit;
    bool vector_changes;
  };
  const Case cases[] = {
      {"mark", {.marked = true}, false},
      {"unmark", {.marked = false}, false},
      {"new summary", {.summary = std::string("scanner glass")}, true},
      {"new tags", {.tags = std::vector<std::string>{"network", "Office"}}, false},
      {"rating and block", {.rating = 4, .block_injection = true}, false},
  };
  const std::string others = all_rows_but("target");
  MemoryEntry expected = target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log_before = count("SELECT COALESCE(MAX(seq), 0) FROM memory_embedding_log");
    auto changed = update_entry(*db, "target", [&](MemoryEntry& e) { apply_entry_edit(e, c.edit); });
    ASSERT_TRUE(changed.has_value() && changed->has_value()) << (changed ? "missing" : changed.error().to_string());
    apply_entry_edit(expected, c.edit);
    EXPECT_EQ(**changed, expected);
    auto stored = get_entry_by_id(*db, "target");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(**stored, expected);
    EXPECT_EQ(all_rows_but("target"), others);

    // One full-text row, at the entry's rowid, and the entry's tags in the tag index.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'target'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 f JOIN memory_entries e ON e.rowid = f.rowid "
                    "WHERE f.id = 'target' AND e.id = 'target'"),
              1);
    std::vector<std::string> tags;  // as the tag index holds them: ASCII lower-cased
    for (std::string t : expected.tags) {
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::tolower(ch); });
      tags.push_back(std::move(t));
    }
    std::sort(tags.begin(), tags.end());
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ",") + t;
    EXPECT_EQ(text("SELECT group_concat(tag, ',') FROM (SELECT tag FROM memory_entry_tags WHERE entry_id = 'target' "
                   "ORDER BY tag)"),
              joined);

    // The word search and the filters find it by what it holds now, and only by that.
    const bool new_summary = expected.summary == "scanner glass";
    EXPECT_EQ(word_search("toner"), new_summary ? std::vector<std::string>{} : std::vector<std::string>{"target"});
    EXPECT_EQ(word_search("scanner"), new_summary ? std::vector<std::string>{"target"} : std::vector<std::string>{});
    EXPECT_EQ(word_search("printer jam"), std::vector<std::string>{"target"});
    EXPECT_EQ(has(filtered({.marked_only = true}), "target"), expected.is_marked);
    const bool networked = std::find(expected.tags.begin(), expected.tags.end(), "network") != expected.tags.end();
    EXPECT_EQ(has(filtered({.tags = std::vector<std::string>{"hardware"}}), "target"), !networked);
    EXPECT_EQ(has(filtered({.tags = std::vector<std::string>{"office"}}), "target"), networked);
    EXPECT_EQ(has(filtered({.query = "printer", .tags = std::vector<std::string>{"network"}}), "target"), networked);
    EXPECT_EQ(filtered({.tags = std::vector<std::string>{"alpha"}}).size(), 1500u);

    // The vector follows the text it is made from; an unchanged one is not written again.
    EXPECT_EQ(count("SELECT COALESCE(MAX(seq), 0) FROM memory_embedding_log") - log_before, c.vector_changes ? 1 : 0);
    EXPECT_EQ(nearest(vector_numbered(new_summary ? 6000 : 5000)), "target");
    if (new_summary) {
      EXPECT_NE(nearest(vector_numbered(5000)), "target");
    }
    EXPECT_EQ(nearest(vector_numbered(1234)), "seed1234");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 3001);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4"), 3001);
}

class RewriteGrowthTest : public MemoryUpdateTest {
 public:
  // Every connection of the pool keeps as few pages as SQLite allows, so that the count is of the pages a
  // statement visits, not of those that did not fit a cache: a larger store would otherwise read more only
  // because less of it stays cached.
  void least_caches() {
    std::vector<PoolGuard> held;
    while (auto guard = db->try_acquire()) held.push_back(std::move(*guard));
    ASSERT_EQ(held.size(), DatabaseOptions{}.pool_size) << "a connection was in use";
    for (auto& guard : held) ASSERT_TRUE(guard->execute("PRAGMA cache_size = 1").has_value());
  }

  // The pages one rewrite reads on the test's own thread (everything a store does runs there), in a store of
  // `n` entries with unmarked task traces among them (so that every rewrite asks whether to prune).
  struct Work {
    std::int64_t pages;  // read from the files, per rewrite
    std::int64_t steps;  // SQLite's instructions, per rewrite
  };
  // What one rewrite costs on the test's own thread (everything a store does runs there), in a store of `n`
  // entries with unmarked task traces among them (so that every rewrite asks whether to prune).
  Work per_rewrite(int n) {
    seed(n);
    ready_indexes();
    auto toggle = [&](int i) {
      auto r = update_entry(*db, fmt::format("seed{:04}", (i * 977 + 1) % n), [](MemoryEntry& e) { e.is_marked = !e.is_marked; });
      EXPECT_TRUE(r.has_value() && r->has_value());
    };
    least_caches();
    for (int i = 0; i < 5; ++i) toggle(i);  // statements compiled, the schema read
    constexpr int kRewrites = 40;
    const auto pages = page_reads_here();
    const auto steps = statement_steps_on_this_thread();
    for (int i = 5; i < 5 + kRewrites; ++i) toggle(i);
    return {(page_reads_here() - pages) / kRewrites, (statement_steps_on_this_thread() - steps) / kRewrites};
  }
};

TEST_F(RewriteGrowthTest, WorkPerRewriteDoesNotGrowWithTheStore) {
  const auto small = per_rewrite(1000);
  ASSERT_GT(small.pages, 0) << "the counting file layer saw no reads";
  // A fresh store nine times the size (below the cap, as the smaller one), in the same test's folder.
  db.reset();
  std::filesystem::remove_all(db_path().parent_path());
  reopen();
  const auto large = per_rewrite(9000);
  // Each b-tree a rewrite looks into may be a level deeper; reading a table or an index whole instead costs
  // nine times its pages, and an instruction or more for each of its rows.
  EXPECT_LE(large.pages, small.pages + small.pages / 4) << "pages per rewrite at 1000 and at 9000 entries";
  EXPECT_LE(large.steps, small.steps + small.steps / 4) << "instructions per rewrite at 1000 and at 9000 entries";
}

// A store above the cap with one prune candidate: the pruning that follows a store counts the table only up
// to the cap and the candidates, whatever the entries beyond them.
TEST_F(RewriteGrowthTest, PruningAboveTheCapDoesNoMoreWorkForMoreEntries) {
  std::vector<Work> work;
  for (const int n : {2500, 20'000}) {
    db.reset();
    std::filesystem::remove_all(db_path().parent_path());
    reopen();
    seed(n);
    exec("UPDATE memory_entries SET is_marked = 1");
    const std::string trace = "seed0001";  // the oldest task trace
    exec("UPDATE memory_entries SET is_marked = 0 WHERE id = '" + trace + "'");
    least_caches();
    const auto pages = page_reads_here();
    const auto steps = statement_steps_on_this_thread();
    auto pruned = prune_entries(*db, 1000);
    work.push_back({page_reads_here() - pages, statement_steps_on_this_thread() - steps});
    ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
    EXPECT_EQ(*pruned, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id = '" + trace + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), n - 1);
  }
  // Eight times the entries: a count of the whole table reads eight times the pages of an index.
  EXPECT_LE(work[1].pages, work[0].pages + work[0].pages / 4) << "pages per prune at 2500 and at 20000 entries";
  EXPECT_LE(work[1].steps, work[0].steps + work[0].steps / 4) << "instructions per prune at 2500 and at 20000 entries";
}

}  // namespace
}  // namespace velkor::store::testing
