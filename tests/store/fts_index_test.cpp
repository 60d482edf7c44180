#include "store/fts_index.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <tuple>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>
#include <xxhash.h>

#include "store/fts_plain_cut.hpp"
#include "store/fts_rows.hpp"
#include "store/sqlite.hpp"
#include "store/text_ids.hpp"
#include "store/fts_words.hpp"
#include "store/memory.hpp"
#include "store/memory_query.hpp"
#include "store/memory_search.hpp"
#include "utils/fs.hpp"
#include "store_fixture.hpp"
#include "map_advice.hpp"

namespace velkor::store::testing {
namespace {

// Words that begin one another, in both scripts, so prefix phrases gather several indexed words.
const std::vector<std::string> kVocabulary = {
    "data",   "database", "databases", "dataset", "sqlite", "sqlite3", "sqlite_vec", "python", "pythonic",
    "rust",   "rusty",    "docker",    "数据",    "数据库", "数据集",  "文件",       "文件夹", "浏览器",
    "截图",   "配置",     "配置文件",  "部署",    "测试",   "测试用例", "网络",      "代理"};

using Scores = std::map<std::string, float>;

// Every match of a query ranked by FTS5 itself: bm25, then rowid.
struct RankedRow {
  std::int64_t rowid;
  double score;
  std::string id;
  bool operator==(const RankedRow&) const = default;
};
std::vector<RankedRow> fts5_ranked(Database& on, const std::string& query) {
  std::vector<RankedRow> out;
  auto guard = on.acquire();
  EXPECT_TRUE(guard.has_value());
  if (!guard) return out;
  auto stmt = (*guard)->prepare(
      "SELECT rowid, bm25(memory_fts_v4) AS s, id FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1 ORDER BY s, rowid");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind(1, build_fts_query(query)).has_value());
  while (stmt->step().value_or(false)) out.push_back(RankedRow{*stmt->integer(0), *stmt->real(1), *stmt->text(2)});
  return out;
}

// The saved file's inode: a build saves a new file (a rename over the old one), a read-back keeps it.
ino_t inode_of(const std::filesystem::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FtsIndexTest : public StoreTest {
 protected:
  // Entries of one to a dozen vocabulary words in intent, summary and output, with repeats, so that rows
  // differ in size and in how often they hold a word.
  void seed(int n, std::uint64_t seed_value, const std::string& prefix = "e") {
    std::mt19937_64 rng(seed_value);
    auto text = [&](int words) {
      std::string out;
      for (int i = 0; i < words; ++i) out += kVocabulary[rng() % kVocabulary.size()] + " ";
      return out;
    };
    for (int i = 0; i < n; ++i) {
      MemoryEntry e = entry(prefix + std::to_string(i), MemoryKind::Conversation, 1'700'000'000'000 + i);
      e.intent = text(1 + static_cast<int>(rng() % 4));
      e.summary = text(static_cast<int>(rng() % 9));
      if (rng() % 2 == 0) e.output = text(1 + static_cast<int>(rng() % 3));
      put(e);
    }
  }

  // What FTS5 itself answers: every matching row's id and bm25 score.
  Scores fts5_scores(Database& on, const std::string& query) {
    Scores out;
    for (const auto& r : fts5_ranked(on, query)) out[r.id] = static_cast<float>(r.score);
    return out;
  }

  // What the scored search answers over every entry, checked to come best first.
  Scores searched(Database& on, const std::string& query) {
    Scores out;
    auto found = search_entries_scored(on, query, -1, std::nullopt, false, true);
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    if (!found) return out;
    for (std::size_t i = 1; i < found->size(); ++i) EXPECT_LE((*found)[i - 1].score, (*found)[i].score) << query;
    for (const auto& s : *found) out[s.entry.id] = s.score;
    return out;
  }

  bool index_built(Database& on) { return *on.fts_index_cache().slot.read() != nullptr; }

  // Starts the background build of the copy and waits (bounded) until it is ready.
  void build_index() {
    db->start_fts_index_build();
    ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2))) << "the in-memory index was not built";
  }

  void expect_same_as_fts5(Database& on, const std::vector<std::string>& queries) {
    for (const auto& q : queries) EXPECT_EQ(searched(on, q), fts5_scores(on, q)) << "query: " << q;
  }

  // Another database in this one's place, of `rows` entries of other words, gets this one's saved copy;
  // with `empty_log` its log holds nothing, as in a store written before the log was kept.
  void give_copy_to_another_database(int rows, bool empty_log) {
    const auto kept = dir.path() / "other.words";
    std::filesystem::copy_file(db->fts_index_file(), kept, std::filesystem::copy_options::overwrite_existing);
    db.reset();
    std::filesystem::remove_all(db_path().parent_path());
    reopen();
    seed(rows, 99, "o");
    if (empty_log) exec("DELETE FROM memory_fts_log");
    std::filesystem::copy_file(kept, db->fts_index_file(), std::filesystem::copy_options::overwrite_existing);
  }

  // A case of a store spoiled while no builder runs.
  struct Spoiled {
    const char* name;
    std::function<void()> spoil;
    bool kept = false;  // whether the saved copy is still to be read back
  };
  // Each case spoils the same store with its copy saved (made once by `make`, copied for each); then a new
  // process starts on it, `start` given the case and the saved copy's inode before the start.
  void start_each_spoiled(const std::function<void()>& make, const std::vector<Spoiled>& cases,
                          const std::function<void(const Spoiled&, ino_t)>& start) {
    const auto data = db_path().parent_path();
    const auto pristine = dir.path() / "pristine";
    make();
    build_index();
    db.reset();
    std::filesystem::remove_all(pristine);
    std::filesystem::copy(data, pristine, std::filesystem::copy_options::recursive);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      db.reset();
      std::filesystem::remove_all(data);
      std::filesystem::copy(pristine, data, std::filesystem::copy_options::recursive);
      reopen();
      ASSERT_TRUE(std::filesystem::exists(db->fts_index_file()));
      c.spoil();
      db.reset();
      const ino_t before = inode_of(db_path().string() + ".words");
      ASSERT_NE(before, 0u);
      start(c, before);
    }
  }
};

// The in-memory index gives FTS5's own matches and bm25 scores, to the float, for single words, prefixes
// that gather many words, several words at once, repeated words, words nothing holds, and stop words and
// one-character words left out of a query.
TEST_F(FtsIndexTest, MatchesAndScoresAreThoseOfFts5) {
  seed(160, 7);
  const std::vector<std::string> queries = {
      "data",          "datab",        "sqlite",       "python rust", "数据",          "数据库",
      "配置 文件",     "data 数据",    "sqlite data 测试", "rust rust",   "docker 截图 网络", "nothing_here",
      "数据 nothing",  "intent",       "e15",         "how to sqlite", "怎么 配置",      "的 数据库 the"};
  // Before the background build a search never builds the copy itself: FTS5 answers.
  expect_same_as_fts5(*db, queries);
  EXPECT_FALSE(index_built(*db));
  build_index();
  expect_same_as_fts5(*db, queries);
  EXPECT_TRUE(index_built(*db));
  // Some queries must match many rows, or the comparison proves little.
  EXPECT_GT(fts5_scores(*db, "data").size(), 40u);
}

struct FilteredCase {
  std::string query;
  EntryFilter filter;
  std::string condition;  // the same filter, in SQL
};

const std::vector<FilteredCase> kFilteredCases = {
    {"data", {.limit = 10}, "1"},
    {"data", {.limit = -1}, "1"},
    {"数据 data", {.limit = 5}, "1"},
    {"rusty", {.limit = 10}, "1"},
    {"sqlite", {.kind = MemoryKind::Snapshot, .limit = 4}, "e.kind = 'snapshot'"},
    {"data", {.tags = std::vector<std::string>{"alp"}, .limit = 12}, "e.tags LIKE 'alp%'"},
    {"data", {.success = false, .limit = 8}, "e.success = 0"},
    {"数据", {.marked_only = true, .limit = 30}, "(e.is_marked = 1 OR e.kind = 'distill')"},
    {"data", {.keyword = "DATABASE", .limit = 6}, "LOWER(e.intent) LIKE '%database%'"},
};

class FilteredSearchTest : public FtsIndexTest {
 protected:
  // Entries of every kind, half of them failed, two tags, times from `time_of`.
  void seed_kinds(const std::function<std::uint64_t(int)>& time_of, int n = 150) {
    std::mt19937_64 rng(13);
    const MemoryKind kinds[] = {MemoryKind::Conversation, MemoryKind::Snapshot, MemoryKind::TaskTrace,
                                MemoryKind::Distill, MemoryKind::Pattern};
    for (int i = 0; i < n; ++i) {
      // One id with what a JSON text must escape, as ids are passed to SQLite in a JSON array.
      const std::string id = i == 7 ? "f7 \"quoted\" \\ back\tslash" : "f" + std::to_string(i);
      MemoryEntry e = entry(id, kinds[i % 5], time_of(i));
      e.intent.clear();
      for (int w = 0; w < 1 + static_cast<int>(rng() % 6); ++w) e.intent += kVocabulary[rng() % kVocabulary.size()] + " ";
      e.success = i % 3 != 0;
      e.tags = {i % 2 == 0 ? "alpha" : "beta"};
      if (i == 7) e.intent += "data";
      put(e);
    }
  }

  // (kind rank, time, bm25 score) of each result, and the ids, from the search and from FTS5's statement.
  using Keys = std::vector<std::tuple<int, std::int64_t, float>>;
  std::pair<Keys, Keys> run(const FilteredCase& c, std::vector<std::string>& found_ids,
                            std::vector<std::string>& expected_ids) {
    EntryFilter f = c.filter;
    f.query = c.query;
    f.all_projects = true;
    auto found = search_entries_filtered(*db, f);
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    const auto scores = fts5_scores(*db, c.query);
    Keys found_keys, expected_keys;
    auto rank = [](const std::string& kind) { return kind == "snapshot" ? 0 : kind == "distill" ? 1 : 2; };
    for (const auto& e : found.value_or(std::vector<MemoryEntry>{})) {
      found_ids.push_back(e.id);
      found_keys.emplace_back(rank(std::string(memory::to_text(e.kind))), static_cast<std::int64_t>(e.wall_clock_ms),
                              scores.contains(e.id) ? scores.at(e.id) : 1e9f);
    }
    auto guard = db->acquire();
    EXPECT_TRUE(guard.has_value());
    auto stmt = (*guard)->prepare(
        "SELECT e.id, e.kind, e.wall_clock_ms, bm25(memory_fts_v4) FROM memory_entries e JOIN memory_fts_v4 fts ON "
        "e.id = fts.id WHERE memory_fts_v4 MATCH ?1 AND " + c.condition +
        " ORDER BY CASE e.kind WHEN 'snapshot' THEN 0 WHEN 'distill' THEN 1 ELSE 2 END, e.wall_clock_ms DESC, "
        "bm25(memory_fts_v4) LIMIT ?2");
    EXPECT_TRUE(stmt.has_value()) << c.condition;
    if (!stmt) return {};
    EXPECT_TRUE(stmt->bind(1, build_fts_query(c.query)) && stmt->bind(2, c.filter.limit));
    while (stmt->step().value_or(false)) {
      expected_ids.push_back(*stmt->text(0));
      expected_keys.emplace_back(rank(*stmt->text(1)), *stmt->integer(2), static_cast<float>(*stmt->real(3)));
    }
    return {found_keys, expected_keys};
  }
};

// The filtered search with a query gives the order of FTS5's statement (kind rank, newest first, best score),
// whether the index walks the entries newest first (common words, a small limit) or looks up each match
// (rare words, no limit), under each filter.
TEST_F(FilteredSearchTest, OrdersAsTheFts5Statement) {
  seed_kinds([](int i) { return 1'700'000'000'000 + static_cast<std::uint64_t>((i * 7919) % 150); });
  build_index();
  for (const auto& c : kFilteredCases) {
    std::vector<std::string> found, expected;
    run(c, found, expected);
    EXPECT_EQ(found, expected) << "query: " << c.query << ", condition: " << c.condition;
  }
  EXPECT_TRUE(index_built(*db));
}

// Entries of one time are ordered by score, and the last place goes to the best of those tied for it.
TEST_F(FilteredSearchTest, EntriesOfOneTimeAreOrderedByScore) {
  seed_kinds([](int i) { return 1'700'000'000'000 + static_cast<std::uint64_t>(i % 4); });
  build_index();
  for (const auto& c : kFilteredCases) {
    std::vector<std::string> found, expected;
    auto [found_keys, expected_keys] = run(c, found, expected);
    EXPECT_EQ(found_keys, expected_keys) << "query: " << c.query << ", condition: " << c.condition;
  }
}

// More matches of one kind and time than the facets' window scores first: all of them tie on kind and time,
// so each place still goes to the best score among them all, under every filter and limit.
TEST_F(FilteredSearchTest, ManyEntriesOfOneTimeAreOrderedByScoreAmongThemAll) {
  seed_kinds([](int) { return std::uint64_t{1'700'000'000'000}; }, 1500);
  build_index();
  auto cases = kFilteredCases;
  cases.push_back({"data", {.kind = MemoryKind::Conversation}, "e.kind = 'conversation'"});
  cases.push_back({"dat", {.kind = MemoryKind::Conversation, .tags = std::vector<std::string>{"alp"}},
                   "e.kind = 'conversation' AND e.tags LIKE 'alp%'"});
  for (const auto& c : cases) {
    for (const std::int64_t limit : {1, 5, 20}) {
      FilteredCase limited = c;
      limited.filter.limit = limit;
      std::vector<std::string> found, expected;
      auto [found_keys, expected_keys] = run(limited, found, expected);
      EXPECT_EQ(found_keys, expected_keys) << "query: " << c.query << ", condition: " << c.condition << ", limit " << limit;
    }
  }
}

// Random queries under random filters (a kind, a tag, both, none; limits from one to every match) on entries
// that tie on kind and time in groups, so the score decides: each answer has the keys of FTS5's statement in
// its order, whichever way the search takes (walking the tag's rows, walking the entries, looking matches up).
TEST_F(FilteredSearchTest, RandomQueriesUnderRandomFiltersOrderAsTheFts5Statement) {
  // More rows of a tag than the tag's walk keeps for a small limit, so it passes rows over.
  seed_kinds([](int i) { return 1'700'000'000'000 + static_cast<std::uint64_t>(i % 97); }, 900);
  build_index();
  std::mt19937_64 rng(77);
  const std::pair<std::optional<MemoryKind>, const char*> kinds[] = {
      {std::nullopt, "1"}, {MemoryKind::Conversation, "e.kind = 'conversation'"}, {MemoryKind::Snapshot, "e.kind = 'snapshot'"}};
  const std::pair<std::optional<std::string>, const char*> tags[] = {
      {std::nullopt, "1"}, {"alp", "e.tags LIKE 'alp%'"}, {"beta", "e.tags LIKE 'beta%'"}};
  const std::int64_t limits[] = {1, 3, 20, -1};
  for (int n = 0; n < 60; ++n) {
    std::string query;
    for (int w = 0; w < 1 + static_cast<int>(rng() % 2); ++w) query += kVocabulary[rng() % kVocabulary.size()] + " ";
    const auto& [kind, kind_sql] = kinds[rng() % std::size(kinds)];
    const auto& [tag, tag_sql] = tags[rng() % std::size(tags)];
    FilteredCase c{query, {.kind = kind, .limit = limits[rng() % std::size(limits)]},
                   std::string(kind_sql) + " AND " + tag_sql};
    if (tag) c.filter.tags = std::vector<std::string>{*tag};
    std::vector<std::string> found, expected;
    auto [found_keys, expected_keys] = run(c, found, expected);
    EXPECT_EQ(found_keys, expected_keys) << "query: " << query << ", condition: " << c.condition
                                         << ", limit: " << c.filter.limit;
  }
}

// Changes made through another pool on the same file (as by another process) reach the copy of this pool:
// new rows, rewritten rows, deleted rows and pruned rows, with the table's new sizes in every score.
TEST_F(FtsIndexTest, FollowsChangesWrittenByAnotherConnectionPool) {
  seed(60, 11);
  build_index();
  const std::vector<std::string> queries = {"data", "数据 文件", "sqlite", "unicornword", "rewritten"};
  expect_same_as_fts5(*db, queries);
  ASSERT_TRUE(index_built(*db));

  Database other({.path = db_path(), .clock = &clock, .hooks = hooks_for(services)});
  MemoryEntry fresh = entry("fresh", MemoryKind::Conversation, 1'800'000'000'000);
  fresh.intent = "unicornword data";
  ASSERT_TRUE(insert_entry(other, fresh).has_value());
  auto found = searched(*db, "unicornword");
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.contains("fresh"));
  expect_same_as_fts5(*db, queries);

  auto changed = update_entry(other, "e3", [](MemoryEntry& e) { e.intent = "rewritten"; e.summary.clear(); });
  ASSERT_TRUE(changed && *changed);
  EXPECT_TRUE(searched(*db, "rewritten").contains("e3"));
  expect_same_as_fts5(*db, queries);

  ASSERT_TRUE(delete_entry(other, "fresh").has_value());
  EXPECT_TRUE(searched(*db, "unicornword").empty());
  expect_same_as_fts5(*db, queries);

  MemoryEntry trace = entry("trace", MemoryKind::TaskTrace, 1);  // the oldest unmarked trace goes first
  trace.intent = "unicornword trace";
  ASSERT_TRUE(insert_entry(other, trace).has_value());
  EXPECT_TRUE(searched(*db, "unicornword").contains("trace"));
  ASSERT_EQ(prune_entries(other, 60).value_or(0), 1u);
  EXPECT_TRUE(searched(*db, "unicornword").empty());
  expect_same_as_fts5(*db, queries);
}

// When the log no longer reaches back to the copy, or records a change of every row, the copy is built
// again from the table rather than trusted.
TEST_F(FtsIndexTest, RebuildsWhenTheLogCannotBridgeTheGap) {
  seed(30, 3);
  build_index();
  ASSERT_EQ(searched(*db, "data"), fts5_scores(*db, "data"));
  Database other({.path = db_path(), .clock = &clock, .hooks = hooks_for(services)});

  // Two new rows, the log entry of the first lost (as when the log is trimmed past a reader).
  for (const char* id : {"gap1", "gap2"}) {
    MemoryEntry e = entry(id, MemoryKind::Conversation, 1'800'000'000'000);
    e.intent = "gapword";
    ASSERT_TRUE(insert_entry(other, e).has_value());
  }
  exec("DELETE FROM memory_fts_log WHERE seq < (SELECT MAX(seq) FROM memory_fts_log)");
  auto found = searched(*db, "gapword");
  EXPECT_TRUE(found.contains("gap1") && found.contains("gap2"));
  // The search dropped the copy and asked for another; the builder makes it.
  ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2)));
  found = searched(*db, "gapword");
  EXPECT_TRUE(found.contains("gap1") && found.contains("gap2"));

  // A row changed behind the store's back, with a log entry saying any row may have changed.
  exec("UPDATE memory_fts_v4 SET intent = 'sneakyword' WHERE id = 'e5'");
  {
    auto guard = other.acquire();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(log_fts_change(**guard, std::nullopt).has_value());
  }
  EXPECT_TRUE(searched(*db, "sneakyword").contains("e5"));
  expect_same_as_fts5(*db, {"data", "gapword", "sneakyword"});
}

// A word the table's tokenizer cuts into several tokens must match them side by side, which only FTS5
// knows: such a query goes to FTS5 (no copy is built for it) and still answers FTS5's results.
TEST_F(FtsIndexTest, WordsOfSeveralTokensAreLeftToFts5) {
  std::string query;
  for (const char* candidate : {"v1.2", "node.js", "e-mail", "foo_bar", "1.2.3"}) {
    for (const auto& w : fts_words(candidate)) {
      if (w.find_first_of(".-_") != std::string::npos) query = candidate;
    }
    if (!query.empty()) break;
  }
  ASSERT_FALSE(query.empty()) << "no candidate stays one word with a separator inside";
  MemoryEntry e = entry("dotted", MemoryKind::Conversation);
  e.intent = query + " notes";
  put(e);
  MemoryEntry apart = entry("apart", MemoryKind::Conversation);
  apart.intent = "notes";
  put(apart);

  auto found = searched(*db, query);
  EXPECT_TRUE(found.contains("dotted"));
  EXPECT_EQ(found, fts5_scores(*db, query));
  EXPECT_FALSE(index_built(*db));
}

// Searches on several threads share the copy while stores go on: no search fails, none sees fewer of the
// new rows than one before it on the same thread, and the end state is FTS5's.
TEST_F(FtsIndexTest, SearchesShareTheCopyWhileStoresGoOn) {
  seed(40, 5);
  build_index();
  constexpr int kStores = 24;
  std::atomic<bool> failed{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&, t] {
      std::size_t seen = 0;
      for (int i = 0; i < 40; ++i) {
        auto found = search_entries_scored(*db, t == 0 ? "racing" : "racing data", -1, std::nullopt, false, true);
        if (!found || found->size() < seen) failed = true;
        if (found) seen = found->size();
      }
    });
  }
  for (int i = 0; i < kStores; ++i) {
    MemoryEntry e = entry("race" + std::to_string(i), MemoryKind::Conversation, 1'800'000'000'000 + i);
    e.intent = "racing data";
    put(e);
  }
  for (auto& t : searchers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(searched(*db, "racing").size(), static_cast<std::size_t>(kStores));
  expect_same_as_fts5(*db, {"racing", "racing data", "data"});
}

// Every search looks whether the word index is ready; a look that slept, even on a wait already over, gave
// the thread's processor away, and on a busy machine right after a start the search got it back only after
// the loaders' next stretch of work. Neither before the copy exists nor once it does does a look sleep.
TEST_F(FtsIndexTest, ALookAtWhetherTheIndexIsReadyNeverSleeps) {
  seed(50, 41);
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built ? "index ready" : "no index yet");
    if (built) build_index();
    ASSERT_EQ(index_built(*db), built);
    EXPECT_EQ(fewest_sleeps([&] {
                for (int i = 0; i < 200; ++i) ASSERT_EQ(db->wait_fts_index_ready(std::chrono::milliseconds(0)), built);
              }),
              0);
  }
  // Nor while a writer holds the copy this moment (installing it, or following the change log, put off the
  // processor on a busy machine): the look answers as the last one did.
  const long slept = sleeps_while_written(db->fts_index_cache().slot, [&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(db->wait_fts_index_ready(std::chrono::milliseconds(0)));
  });
  EXPECT_EQ(slept, 0);
}

// The builder's thread belongs to its database: a build can be cancelled, stopped and started again, and
// destroying the database joins a builder that is still at work.
TEST_F(FtsIndexTest, BackgroundBuildIsCancellableAndJoined) {
  seed(300, 17);
  {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value());
    auto log = fts_log_span(**guard);
    ASSERT_TRUE(log.has_value());
    std::stop_source cancelled;
    cancelled.request_stop();
    auto built = FtsIndex::build(**guard, *log, cancelled.get_token());
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().to_string().find("cancelled"), std::string::npos) << built.error().to_string();
    auto whole = FtsIndex::build(**guard, *log);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ((*whole)->rows(), 300);
  }
  db->start_fts_index_build();
  db->stop_fts_index_build();  // whether or not the build had begun, it is over and joined
  build_index();
  expect_same_as_fts5(*db, {"data", "数据"});
  // Stores after the build reach it through the log; rebuilding is not needed.
  seed(5, 18, "late");
  expect_same_as_fts5(*db, {"data", "数据"});
  db->fts_index_cache().request_build();  // a rebuild under way when the database goes
  reopen();  // the destructor stops and joins the builder, at whatever point it is
  EXPECT_FALSE(index_built(*db));
  expect_same_as_fts5(*db, {"data"});
}

// However many threads cut the rows and however the rows are batched, the build makes the same copy: the
// same words at the same ids, the same postings, saved byte for byte alike, with the same matches. Some
// rows are removed first, so the rowids have gaps.
TEST_F(FtsIndexTest, ABuildOnSeveralThreadsMakesTheSameCopyAsOneThread) {
  seed(260, 21);
  for (const char* id : {"e0", "e7", "e100"}) ASSERT_TRUE(delete_entry(*db, id).has_value());
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  auto log = fts_log_span(**guard);
  ASSERT_TRUE(log.has_value());
  auto saved_bytes = [&](const FtsIndex& index, const std::string& name) {
    const auto file = dir.path() / name;
    EXPECT_TRUE(index.save(file, FtsLogOrigin{}).has_value());
    auto bytes = read_file_bytes(file);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  };
  auto one = FtsIndex::build(**guard, *log, {}, 0, kFtsBuildBatchRows);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  const std::string expected = saved_bytes(**one, "one.words");
  ASSERT_FALSE(expected.empty());
  const std::vector<std::vector<std::string>> queries = {{"data"}, {"数据"}, {"sqlite", "data"}, {"nothing"}};
  struct Case {
    std::size_t workers, batch_rows;
  };
  for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {3, 7}, {2, 64}, {8, 259}, {4, kFtsBuildBatchRows}}) {
    auto built = FtsIndex::build(**guard, *log, {}, c.workers, c.batch_rows);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ((*built)->rows(), 257);
    EXPECT_EQ(saved_bytes(**built, "many.words"), expected) << c.workers << " workers, " << c.batch_rows << " rows";
    for (const auto& q : queries) {
      auto by_rowid = [](std::vector<FtsIndex::Match> m) {
        std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
        std::vector<std::pair<std::int64_t, double>> out;
        for (const auto& x : m) out.emplace_back(x.rowid, x.score);
        return out;
      };
      EXPECT_EQ(by_rowid((*built)->match(q)), by_rowid((*one)->match(q))) << q.front();
    }
  }
  // A stop asked before the build ends it, with every thread joined.
  std::stop_source cancelled;
  cancelled.request_stop();
  auto stopped = FtsIndex::build(**guard, *log, cancelled.get_token(), 3, 5);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().to_string().find("cancelled"), std::string::npos);
}

// The build's own cut of plain text gives unicode61's very tokens, and refuses (cutting nothing) any text
// with a character it does not know: the ideographs at either end of its range and just past them, capitals,
// digits, every ASCII separator, accents, full-width forms, other scripts, four-byte characters and broken
// UTF-8. Then the same over random mixes of those pieces.
TEST_F(FtsIndexTest, ThePlainCutIsUnicode61OrNothing) {
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  auto tokenizer = TextTokenizer::open(**guard, kMemoryFtsTokenizer);
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error().to_string();
  const auto by_tokenizer = [&](std::string_view text) {
    std::vector<std::string> out;
    EXPECT_TRUE(tokenizer->tokenize(text, false, [&](std::string_view t) { out.emplace_back(t); }).has_value());
    return out;
  };
  const auto by_plain_cut = [](std::string_view text) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    std::string scratch;
    if (!plain_cut(text, scratch, [&](std::string_view t) { out.emplace_back(t); })) {
      EXPECT_TRUE(out.empty()) << text;
      return std::nullopt;
    }
    return out;
  };
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  struct Case {
    std::string text;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"sqlite 数据库 配置文件", true},
      {"SQLite3 Kubernetes_POD v1.2 e-mail foo_bar 1.2.3", true},
      {every_ascii, true},
      {std::string("nul\0inside", 10), true},
      {"\xe4\xb8\x80 \xe9\xbe\xa5 \xe4\xb8\x80\xe9\xbe\xa5x", true},  // U+4E00, U+9FA5
      {"", true},
      {"   ,;  ", true},
      {"\xe4\xb7\xbf", false},      // U+4DFF, just below the range
      {"\xe9\xbe\xa6", false},      // U+9FA6, just above
      {"Café", false},
      {"ÉCOLE naïve Straße", false},
      {"Ｆｕｌｌ　ｗｉｄｔｈ", false},
      {"数据，配置。", false},     // CJK punctuation
      {"カタカナ ｶﾀｶﾅ 한국어", false},
      {"\xf0\xa0\x80\x80 ext B", false},  // U+20000
      {"emoji \xf0\x9f\x98\x80", false},
      {"broken \xe4\xb8", false},
      {"broken \xe4\x28\x80", false},
      {"overlong \xe0\x80\xb8", false},
      {"stray \x80 byte", false},
  };
  for (const auto& c : cases) {
    const auto plain = by_plain_cut(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (plain) {
      EXPECT_EQ(*plain, by_tokenizer(c.text)) << c.text;
    }
  }

  const std::vector<std::string> pieces = {"a", "Z", "q9", "_", " ", ".", "-", "\t", "数", "据", "\xe4\xb8\x80",
                                           "\xe9\xbe\xa5", "Ab", "XYZ", "0", "é", "Ｆ", "，", "\xe9\xbe\xa6", "\xf0\x9f\x98\x80"};
  std::mt19937_64 rng(99);
  int plain_texts = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    // Most texts from the plain pieces alone, so both answers are compared often.
    const std::size_t choices = rng() % 4 == 0 ? pieces.size() : 15;
    for (int j = 0; j < n; ++j) text += pieces[rng() % choices];
    const auto plain = by_plain_cut(text);
    if (!plain) continue;
    ++plain_texts;
    ASSERT_EQ(*plain, by_tokenizer(text)) << text;
  }
  EXPECT_GT(plain_texts, 2000);
}

// The ids by text find what was filed under them and nothing else, whatever was assigned over or removed
// before, for short texts kept in their slots and long ones compared with the caller's, through growth and
// the clearing of removed slots; checked at every step against a map.
TEST(TextIdsTest, FindsWhatWasFiledAndNothingElse) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(i % 3 == 0 ? fmt::format("a long text of more than fifteen bytes #{}", i) : fmt::format("t{}", i));
  }
  texts.push_back("");
  texts.push_back("exactly15bytes!");
  texts.push_back("exactly16bytes!!");
  const auto text_of = [&](std::uint32_t id) -> std::string_view { return texts[id % texts.size()]; };
  TextIds ids;
  std::map<std::string, std::uint32_t> expected;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 40000; ++step) {
    const std::size_t t = rng() % texts.size();
    const std::string& text = texts[t];
    const auto key = TextIds::key_of(text);
    // Ids name texts as text_of does: t, or t plus a multiple of the texts' count.
    const auto id = static_cast<std::uint32_t>(t + texts.size() * (rng() % 3));
    switch (rng() % 3) {
      case 0:
        ids.assign(key, text, id, text_of);
        expected[text] = id;
        break;
      case 1: {
        auto it = expected.find(text);
        const auto filed = it == expected.end() ? id : it->second;
        const auto removed = rng() % 2 == 0 ? filed : id;  // sometimes an id that is not the one filed
        ids.erase(key, text, removed, text_of);
        if (it != expected.end() && it->second == removed) expected.erase(it);
        break;
      }
      default:
        break;
    }
    auto it = expected.find(text);
    ASSERT_EQ(ids.find(key, text, text_of), it == expected.end() ? std::nullopt : std::optional(it->second))
        << "step " << step << ": " << text;
    ASSERT_EQ(ids.size(), expected.size());
  }
  for (const auto& text : texts) {
    auto it = expected.find(text);
    EXPECT_EQ(ids.find(TextIds::key_of(text), text, text_of), it == expected.end() ? std::nullopt : std::optional(it->second));
  }
  // An empty view without any bytes behind it is the empty text.
  auto empty = expected.find("");
  EXPECT_EQ(ids.find(TextIds::key_of(std::string_view()), std::string_view(), text_of),
            empty == expected.end() ? std::nullopt : std::optional(empty->second));
}

// Rows whose text the build cuts itself, rows it leaves to the tokenizer (accents, full-width forms, other
// scripts, capitals among them) and rows of both: a build on the reading thread and one on several give
// FTS5's own matches and bm25 scores for every query.
TEST_F(FtsIndexTest, ABuildOverTextOfEveryKindScoresAsFts5) {
  const std::vector<std::string> words = {"data",  "DataBase", "café",   "Café",    "naïve", "Ｆｕｌｌ", "数据库",
                                          "数据",  "配置。",   "カタカナ", "한국어", "SQLite3", "sqlite", "ÉCOLE",
                                          "école", "emoji😀",  "v1.2",   "Straße", "straße", "data_set"};
  std::mt19937_64 rng(17);
  for (int i = 0; i < 120; ++i) {
    MemoryEntry e = entry("m" + std::to_string(i), MemoryKind::Conversation, 1'700'000'000'000 + i);
    const bool plain_only = i % 3 == 0;
    auto text = [&](int n) {
      std::string out;
      for (int j = 0; j < n; ++j) {
        const auto& w = words[rng() % words.size()];
        if (plain_only && (w == "café" || w == "Café" || w == "naïve" || w == "Ｆｕｌｌ" || w == "配置。" ||
                           w == "カタカナ" || w == "한국어" || w == "ÉCOLE" || w == "école" || w == "emoji😀" ||
                           w == "Straße" || w == "straße")) {
          out += "plain ";
          continue;
        }
        out += w + " ";
      }
      return out;
    };
    e.intent = text(1 + static_cast<int>(rng() % 4));
    e.summary = text(static_cast<int>(rng() % 8));
    put(e);
  }
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  auto log = fts_log_span(**guard);
  ASSERT_TRUE(log.has_value());
  const std::vector<std::string> queries = {"data", "caf", "café", "ecole", "école", "数据", "sqlite", "ｆｕｌｌ",
                                            "strasse", "straße", "plain", "카", "data 数据", "naïve café"};
  for (const std::size_t workers : {std::size_t{0}, std::size_t{2}}) {
    auto built = FtsIndex::build(**guard, *log, {}, workers, 16);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    std::size_t compared = 0;
    for (const auto& q : queries) {
      auto prefixes = sql::single_token_words(**guard, fts_words(q));
      if (!prefixes) continue;
      std::map<std::int64_t, double> mine;
      for (const auto& m : (*built)->match(*prefixes)) mine[m.rowid] = m.score;
      std::map<std::int64_t, double> theirs;
      auto stmt = (*guard)->prepare("SELECT rowid, bm25(memory_fts_v4) FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->bind(1, build_fts_query(q)).has_value());
      while (stmt->step().value_or(false)) theirs[*stmt->integer(0)] = *stmt->real(1);
      EXPECT_EQ(mine, theirs) << q << ", " << workers << " workers";
      compared += theirs.size();
    }
    EXPECT_GT(compared, 200u);
  }
}

// The log keeps only its newest entries; a copy more than that far behind is rebuilt, not misled.
TEST_F(FtsIndexTest, LogIsTrimmedToItsNewestEntries) {
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  auto tx = Transaction::begin(**guard);
  ASSERT_TRUE(tx.has_value());
  for (std::int64_t i = 0; i < kFtsLogKeep + 2048; ++i) ASSERT_TRUE(log_fts_change(**guard, i).has_value());
  ASSERT_TRUE(tx->commit().has_value());
  auto span = fts_log_span(**guard);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->newest, kFtsLogKeep + 2048);
  EXPECT_GT(span->oldest, 1);
  EXPECT_LE(span->newest - span->oldest + 1, kFtsLogKeep + 1024);
  EXPECT_GE(span->newest - span->oldest + 1, kFtsLogKeep);
}

// ---- the copy saved beside the database ----


const std::vector<std::string> kSavedQueries = {"data", "datab", "数据库", "配置 文件", "sqlite data", "rust"};

TEST_F(FtsIndexTest, ACopyReadBackAtStartAnswersAsFts5AndFollowsChangesMadeAfterItsSave) {
  seed(120, 3);
  build_index();
  const auto file = db->fts_index_file();
  const ino_t saved = inode_of(file);
  ASSERT_NE(saved, 0u);  // saved after the build

  reopen();  // a new process
  build_index();
  EXPECT_EQ(inode_of(file), saved);  // read back, not built
  expect_same_as_fts5(*db, kSavedQueries);

  // Changes after the save, and a process that ends without saving again (the old file is put back).
  const auto kept = dir.path() / "kept.words";
  std::filesystem::copy_file(file, kept);
  seed(30, 5, "n");
  ASSERT_TRUE(delete_entry(*db, "e4").has_value());
  ASSERT_TRUE(update_entry(*db, "e9", [](MemoryEntry& e) { e.summary = "docker docker rusty"; }).has_value());
  db.reset();
  std::filesystem::copy_file(kept, file, std::filesystem::copy_options::overwrite_existing);
  const ino_t restored = inode_of(file);

  reopen();
  build_index();
  EXPECT_EQ(inode_of(file), restored);  // the old copy, brought up to date through the log
  expect_same_as_fts5(*db, kSavedQueries);
  expect_same_as_fts5(*db, {"docker", "rusty"});
}

// Matches by rowid, with their scores: what two readers of one file must agree on.
std::vector<std::pair<std::int64_t, double>> by_rowid(const std::vector<FtsIndex::Match>& m) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& x : m) out.emplace_back(x.rowid, x.score);
  std::sort(out.begin(), out.end());
  return out;
}

// The saved file read in one go matches and scores as the copy read into memory from it, to the last bit.
TEST_F(FtsIndexTest, TheSavedFileAnswersAsTheCopyReadFromIt) {
  seed(150, 4);
  build_index();
  ASSERT_TRUE(delete_entry(*db, "e3").has_value());  // a row the copy keeps, no longer in the table
  seed(20, 6, "late");  // words the copy keeps apart, unsorted, until there are many
  expect_same_as_fts5(*db, {"data"});  // followed: the copy moves on
  db->stop_fts_index_build();        // and saves
  auto saved = SavedFtsIndex::open(db->fts_index_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  auto loaded = FtsIndex::load(db->fts_index_file());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ((*saved)->origin(), loaded->origin);
  EXPECT_EQ((*saved)->log_seq(), loaded->index->log_seq());
  EXPECT_EQ((*saved)->rows(), loaded->index->rows());
  const std::vector<std::vector<std::string>> queries = {
      {"data"}, {"datab"}, {"sqlite"}, {"数据"}, {"配置", "文件"}, {"rust", "docker"}, {"late"}, {"nothing"}};
  for (const auto& q : queries) {
    SCOPED_TRACE(q.front());
    EXPECT_EQ(by_rowid((*saved)->match(q)), by_rowid(loaded->index->match(q)));
    const auto a = (*saved)->scores(q);
    const auto b = loaded->index->scores(q);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.ids(), b.ids());
    for (const auto id : b.ids()) EXPECT_EQ(a.of_id(id), b.of_id(id));
    EXPECT_FALSE(a.of_id("e3").has_value());
  }
  EXPECT_GT(by_rowid(loaded->index->match(std::vector<std::string>{"data"})).size(), 40u);
}

// Where a saved file's tables lie, from the counts of its header (each table 8-aligned after the header):
// rowids, text ends (rows' ids, then words), postings' ends, rows' sizes, word order, words met since the
// last sort, postings, rows' flags, texts.
struct SavedPlaces {
  std::uint64_t docs = 0, terms = 0, sorted = 0, unsorted = 0, postings = 0, text_bytes = 0;
  std::size_t text_end = 0, postings_end = 0, word_order = 0, posting = 0, text = 0;
  template <typename T>
  static T at(const std::string& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  explicit SavedPlaces(const std::string& bytes) {
    docs = at<std::uint64_t>(bytes, 80);
    terms = at<std::uint64_t>(bytes, 88);
    sorted = at<std::uint64_t>(bytes, 96);
    unsorted = at<std::uint64_t>(bytes, 104);
    postings = at<std::uint64_t>(bytes, 112);
    text_bytes = at<std::uint64_t>(bytes, 120);
    const auto aligned = [](std::size_t n) { return (n + 7) & ~std::size_t{7}; };
    text_end = 136 + docs * 8;
    postings_end = text_end + (docs + terms) * 8;
    word_order = aligned(postings_end + terms * 8 + docs * 4);
    posting = aligned(aligned(word_order + sorted * 4) + unsorted * 4);
    text = bytes.size() - text_bytes;
  }
  std::string_view word(const std::string& bytes, std::uint64_t w) const {
    const auto end = at<std::uint64_t>(bytes, text_end + (docs + w) * 8);
    const auto begin = at<std::uint64_t>(bytes, text_end + (docs + w - 1) * 8);
    return std::string_view(bytes).substr(text + begin, end - begin);
  }
};

// The same copy as `bytes` (a file saved in word order), its words' ids reversed, as a file saved before
// words were kept in word order holds them in some other order; with its checksum and slice file.
std::string with_words_reversed(const std::string& bytes, const std::filesystem::path& file) {
  const SavedPlaces p(bytes);
  std::string out = bytes;
  const auto posting_end = [&](std::uint64_t w) { return w == 0 ? 0 : SavedPlaces::at<std::uint64_t>(bytes, p.postings_end + (w - 1) * 8); };
  std::uint64_t text_at = p.docs == 0 ? SavedPlaces::at<std::uint64_t>(bytes, 128)
                                      : SavedPlaces::at<std::uint64_t>(bytes, p.text_end + (p.docs - 1) * 8);
  std::uint64_t posting_at = 0;
  for (std::uint64_t j = 0; j < p.terms; ++j) {
    const std::uint64_t w = p.terms - 1 - j;
    const auto text = p.word(bytes, w);
    std::memcpy(out.data() + p.text + text_at, text.data(), text.size());
    text_at += text.size();
    std::memcpy(out.data() + p.text_end + (p.docs + j) * 8, &text_at, 8);
    const std::uint64_t n = posting_end(w + 1) - posting_end(w);
    std::memcpy(out.data() + p.posting + posting_at * 8, bytes.data() + p.posting + posting_end(w) * 8, n * 8);
    posting_at += n;
    std::memcpy(out.data() + p.postings_end + j * 8, &posting_at, 8);
    // The word order: the j-th word by text, old id j, now has id n-1-j.
    const auto reversed = static_cast<std::uint32_t>(w);
    std::memcpy(out.data() + p.word_order + j * 4, &reversed, 4);
  }
  out[23] = 0;  // the layout byte: words as met
  const std::uint64_t sum = XXH3_64bits(out.data() + 136, out.size() - 136);
  std::memcpy(out.data() + 32, &sum, 8);
  EXPECT_TRUE(write_file_atomic(file, out).has_value());
  EXPECT_TRUE(SavedFtsIndex::write_block_sums(file).has_value());
  return out;
}

// A saved file keeps its words in word order, whatever order the copy met them in (words added since its
// last sort included): each word's id is its place in the word order, so a prefix's words and postings lie
// side by side. Read in place or into memory, it answers as the copy that saved it, whose ids are those of
// the order it met the words in; so does a file whose words are in another order, as files saved before
// were, which a start reads back and saves again in word order, once. A file whose header says it is in
// word order when it is not, or whose header changed, is refused.
TEST_F(FtsIndexTest, ASavedFileKeepsItsWordsInWordOrderAndAnswersAsTheCopyThatSavedIt) {
  seed(200, 31);
  build_index();
  for (int i = 0; i < 6; ++i) {  // words new to the copy, which keeps them apart until there are many
    MemoryEntry e = entry("late" + std::to_string(i), MemoryKind::Conversation, 1'800'000'000'000 + i);
    e.intent = i % 2 ? "zebra latecomer data" : "zebrafish 数据湖";
    put(e);
  }
  const std::vector<std::vector<std::string>> queries = {
      {"data"}, {"datab"}, {"sqlite"}, {"数据"}, {"配置", "文件"}, {"rust", "docker"}, {"d"}, {"zebra"}, {"late"},
      {"zebra", "data"}, {"nothing"}};
  struct Answers {
    std::vector<std::pair<std::int64_t, double>> matched;
    std::vector<std::tuple<std::int64_t, double, std::string>> best;
  };
  const auto answers_of = [&](const auto& index) {
    std::vector<Answers> out;
    for (const auto& q : queries) {
      Answers a{by_rowid(index.match(q)), {}};
      for (const auto& r : index.top(q, 7)) a.best.emplace_back(r.rowid, r.score, r.id);
      out.push_back(std::move(a));
    }
    return out;
  };
  expect_same_as_fts5(*db, {"zebra"});  // the copy has followed the late rows
  std::vector<Answers> expected;
  {
    auto read = db->fts_index_cache().slot.read();
    ASSERT_TRUE(*read != nullptr);
    expected = answers_of(**read);
  }
  ASSERT_GT(expected.front().matched.size(), 100u);
  db->stop_fts_index_build();  // saves
  const auto file = db->fts_index_file();
  const std::string bytes = *read_file_bytes(file);
  const SavedPlaces places(bytes);
  EXPECT_EQ(bytes[23], 1);  // the layout byte: in word order
  EXPECT_EQ(places.unsorted, 0u);
  ASSERT_EQ(places.sorted, places.terms);
  for (std::uint64_t w = 0; w < places.terms; ++w) {
    EXPECT_EQ(SavedPlaces::at<std::uint32_t>(bytes, places.word_order + w * 4), w);
    if (w > 0) {
      EXPECT_LT(places.word(bytes, w - 1), places.word(bytes, w)) << w;
    }
  }
  const auto expect_answers = [&](const std::vector<Answers>& got, const char* how) {
    SCOPED_TRACE(how);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].matched, expected[i].matched) << "query #" << i << ", " << queries[i].front();
      EXPECT_EQ(got[i].best, expected[i].best) << "query #" << i << ", " << queries[i].front();
    }
  };
  const auto answers_of_file = [&](const std::filesystem::path& f, bool in_word_order) {
    auto mapped = SavedFtsIndex::map(f);
    EXPECT_TRUE(mapped.has_value()) << mapped.error().to_string();
    if (!mapped) return;
    EXPECT_EQ((*mapped)->words_in_word_order(), in_word_order);
    ASSERT_TRUE((*mapped)->checked_by_slice());
    (*mapped)->ask_for_words();
    expect_answers(answers_of(**mapped), "slice by slice, before the whole check");
    EXPECT_FALSE((*mapped)->damaged());
    EXPECT_TRUE((*mapped)->check());
    auto loaded = FtsIndex::load(f);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    expect_answers(answers_of(*loaded->index), "read into memory");
  };
  {
    SCOPED_TRACE("saved in word order");
    answers_of_file(file, true);
  }
  const auto reversed = with_words_reversed(bytes, dir.path() / "reversed.words");
  {
    SCOPED_TRACE("words in another order");
    EXPECT_EQ(SavedPlaces::at<std::uint32_t>(reversed, places.word_order), places.terms - 1);
    answers_of_file(dir.path() / "reversed.words", false);
  }

  // A start on the file in another order reads it back and saves it again in word order; a start on that
  // one saves nothing.
  db.reset();
  std::filesystem::copy_file(dir.path() / "reversed.words", file, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(dir.path() / "reversed.words.slices", SavedFtsIndex::block_sums_file(file),
                             std::filesystem::copy_options::overwrite_existing);
  const ino_t as_met = inode_of(file);
  reopen();
  build_index();
  EXPECT_EQ(inode_of(file), as_met);  // read back, not built
  expect_same_as_fts5(*db, {"data", "sqlite", "zebra", "数据"});
  db->stop_fts_index_build();
  const ino_t resaved = inode_of(file);
  EXPECT_NE(resaved, as_met);
  EXPECT_TRUE(*read_file_bytes(file) == bytes);  // the very file the copy saved first
  reopen();
  build_index();
  db->stop_fts_index_build();
  EXPECT_EQ(inode_of(file), resaved);

  // A file in word order is searched by its words' ids alone: one whose header says so wrongly is refused
  // by the whole check, and a header changed after the save fails its slice at once.
  struct Spoilt {
    const char* name;
    std::string bytes;
    bool slices_follow;  // the slice file written again for the spoilt bytes
    bool loads;          // read whole, without the slice file: a layout of zero claims nothing
  };
  std::string says_in_order = reversed;
  says_in_order[23] = 1;
  std::string says_as_met = bytes;
  says_as_met[23] = 0;
  const auto spoilt_file = dir.path() / "spoilt.words";
  for (const auto& c : {Spoilt{"words in another order, said to be in word order", says_in_order, true, false},
                        Spoilt{"the layout byte changed after the save", says_as_met, false, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(spoilt_file, c.bytes).has_value());
    std::filesystem::copy_file(SavedFtsIndex::block_sums_file(file), SavedFtsIndex::block_sums_file(spoilt_file),
                               std::filesystem::copy_options::overwrite_existing);
    if (c.slices_follow) {
      ASSERT_TRUE(SavedFtsIndex::write_block_sums(spoilt_file).has_value());
    }
    auto mapped = SavedFtsIndex::map(spoilt_file);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
    ASSERT_TRUE((*mapped)->checked_by_slice());
    EXPECT_EQ((*mapped)->damaged(), !c.slices_follow);
    EXPECT_FALSE((*mapped)->check());
    EXPECT_TRUE((*mapped)->damaged());
    EXPECT_EQ(FtsIndex::load(spoilt_file).has_value(), c.loads);
  }
}

// The best few matches of a query, from the copy and from the saved file, are the first of every match as
// FTS5 ranks them, scores to the last bit and rows tied on their score in rowid order; and the scored search
// hands out the entries in that order, reading past the best few when its filters reject them. On a store
// where many rows tie (the same texts again and again), with random words and prefixes, words most rows
// hold beside words a few hold, before and after changes the copy followed (rows removed and rewritten, so
// it keeps rows no longer in the table).
TEST_F(FtsIndexTest, TheBestFewAreTheFirstOfEveryMatchRankedWithTiesInRowOrder) {
  std::mt19937_64 rng(2024);
  auto text = [&](int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += kVocabulary[rng() % kVocabulary.size()] + " ";
    return out;
  };
  std::vector<std::string> repeated;  // texts many rows share
  for (int i = 0; i < 6; ++i) repeated.push_back(text(2 + i));
  std::map<std::string, MemoryKind> kind_of;
  const auto seed_rows = [&](int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      // Most of the tied rows are task traces, which the search below leaves out.
      const bool tied = rng() % 3 != 0;
      const MemoryKind kind = tied && rng() % 10 != 0 ? MemoryKind::TaskTrace : MemoryKind::Conversation;
      MemoryEntry e = entry(id, kind, 1'700'000'000'000 + static_cast<std::uint64_t>(i));
      e.intent = tied ? repeated[rng() % repeated.size()] : text(1 + static_cast<int>(rng() % 4));
      e.summary = tied ? std::string() : text(static_cast<int>(rng() % 9));
      if (i % 61 == 0) e.summary += " zebra";  // a word a few rows hold
      // Numbered names, each held by a few rows: a prefix gathers hundreds of rare words, whose rows the
      // copy keeps gathered between searches and brings up to date with each row added.
      if (rng() % 4 == 0) e.summary += fmt::format(" sqlite{} data{}", rng() % 300, rng() % 40);
      kind_of[id] = kind;
      put(e);
    }
  };
  seed_rows(900, "e");
  build_index();

  std::vector<std::string> queries = {"data", "zebra data", "zebra", "数据 data", "sqlite rust 数据库", "d",
                                      "sqlite", "sqlite1", "sqlite data2", "sq 数据"};
  for (int i = 0; i < 60; ++i) {
    std::string q;
    for (int w = 0, n = 1 + static_cast<int>(rng() % 3); w < n; ++w) {
      std::string word = kVocabulary[rng() % kVocabulary.size()];
      // One cut into several tokens is left to FTS5.
      if (word.find('_') != std::string::npos) word = "rust";
      // A prefix of an English word, gathering the words it begins.
      if (static_cast<unsigned char>(word[0]) < 0x80 && rng() % 2 == 0) word.resize(2 + rng() % (word.size() - 1));
      q += word + " ";
    }
    queries.push_back(q);
  }

  // The best n matches, from the copy brought up to the table as it is, against FTS5's ranking of all; and
  // how often the ranking passed over blocks that could not hold one of them.
  std::size_t pruned = 0;
  const auto expect_best_few = [&](const std::string& q, const std::vector<RankedRow>& every) {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value());
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx.has_value());
    const auto prefixes = sql::single_token_words(**guard, fts_words(q));
    ASSERT_TRUE(prefixes.has_value());
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{64}, every.size() + 1}) {
      const auto expected = std::span(every).first(std::min(n, every.size()));
      FtsIndex::RankingStats stats;
      const auto best = sql::with_current_index(**guard, db->fts_index_cache(),
                                                [&](const auto& index) { return index.top(*prefixes, n, &stats); });
      ASSERT_TRUE(best.has_value()) << "the copy did not answer";
      pruned += stats.scored < stats.blocks;
      ASSERT_EQ(best->size(), expected.size()) << n;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*best)[i].rowid, expected[i].rowid) << n << " #" << i;
        EXPECT_EQ((*best)[i].score, expected[i].score) << n << " #" << i;
      }
    }
    (void)tx->commit();
  };
  const auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    std::size_t many = 0;
    for (const auto& q : queries) {
      SCOPED_TRACE(q);
      const auto every = fts5_ranked(*db, q);
      many += every.size() > 100;
      expect_best_few(q, every);

      // Ten entries that are no task trace, best first: the tied task traces push them past the first 64.
      std::vector<std::pair<std::string, float>> wanted;
      for (const auto& r : every) {
        if (wanted.size() < 10 && kind_of.at(r.id) != MemoryKind::TaskTrace) {
          wanted.emplace_back(r.id, static_cast<float>(r.score));
        }
      }
      auto found = search_entries_scored(*db, q, 10, std::nullopt, true, true);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      std::vector<std::pair<std::string, float>> got;
      for (const auto& s : *found) got.emplace_back(s.entry.id, s.score);
      EXPECT_EQ(got, wanted);
    }
    EXPECT_GT(many, 10u) << "too few queries match many rows to prove anything";
    EXPECT_GT(pruned, 20u) << "the ranking scored every block of too many queries to prove anything";
    pruned = 0;
  };
  check("built");

  for (int i = 0; i < 900; i += 7) ASSERT_TRUE(delete_entry(*db, "e" + std::to_string(i)).has_value());
  for (int i = 3; i < 900; i += 11) {
    ASSERT_TRUE(update_entry(*db, "e" + std::to_string(i), [&](MemoryEntry& e) { e.summary = repeated[0]; }).has_value());
  }
  seed_rows(200, "late");
  check("followed");

  // The saved file, searched in place, ranks as the copy it was saved from: checked whole first, or slice by
  // slice before that check, as a start searches it.
  db->stop_fts_index_build();
  auto saved = SavedFtsIndex::open(db->fts_index_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  auto by_slice = SavedFtsIndex::map(db->fts_index_file());
  ASSERT_TRUE(by_slice.has_value()) << by_slice.error().to_string();
  ASSERT_TRUE((*by_slice)->checked_by_slice());
  for (const auto* file : {saved->get(), by_slice->get()}) {
    for (const auto& q : queries) {
      SCOPED_TRACE(q);
      const auto every = fts5_ranked(*db, q);
      auto guard = db->acquire();
      ASSERT_TRUE(guard.has_value());
      const auto prefixes = sql::single_token_words(**guard, fts_words(q));
      ASSERT_TRUE(prefixes.has_value());
      for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        FtsIndex::RankingStats stats;
        const auto best = file->top(*prefixes, n, &stats);
        pruned += stats.scored < stats.blocks;
        ASSERT_EQ(best.size(), std::min(n, every.size()));
        for (std::size_t i = 0; i < best.size(); ++i) {
          EXPECT_EQ(best[i].rowid, every[i].rowid) << n << " #" << i;
          EXPECT_EQ(best[i].score, every[i].score) << n << " #" << i;
        }
      }
    }
    EXPECT_GT(pruned, 20u) << "the saved file's ranking scored every block of too many queries";
    pruned = 0;
  }
  EXPECT_FALSE((*by_slice)->damaged());
  EXPECT_FALSE((*by_slice)->checked()) << "searched after a whole check, not slice by slice";
  saved->reset();
  by_slice->reset();

  // A new process reads the copy back from that file, then follows more changes.
  reopen();
  build_index();
  check("read back");
  for (int i = 1; i < 900; i += 13) ASSERT_TRUE(delete_entry(*db, "e" + std::to_string(i)).has_value());
  seed_rows(150, "after");
  check("read back and followed");
}

// Right after a start, before the saved copy is read into memory, the file answers searches for the table
// as saved, scored and filtered alike; once a store moves the log on, FTS5 answers with the change.
TEST_F(FtsIndexTest, ASearchBeforeTheCopyIsReadAnswersFromTheFileOrFts5) {
  seed(120, 8);
  build_index();
  db->stop_fts_index_build();
  reopen();  // a new process whose builder is still reading the file: the slot is empty
  auto saved = SavedFtsIndex::open(db->fts_index_file());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  db->fts_index_cache().saved = std::move(*saved);
  expect_same_as_fts5(*db, kSavedQueries);
  for (const auto& c : std::vector<EntryFilter>{{.query = "data", .limit = 5, .all_projects = true},
                                                {.query = "数据 data", .limit = -1, .all_projects = true}}) {
    auto found = search_entries_filtered(*db, c);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->size(), c.limit < 0 ? fts5_scores(*db, *c.query).size() : std::size_t(5));
  }
  // The file answered, not FTS5: a row changed behind the log's back is seen by FTS5 only.
  exec("UPDATE memory_fts_v4 SET intent = 'zzzunseen' WHERE id = 'e1'");
  EXPECT_TRUE(searched(*db, "zzzunseen").empty());
  EXPECT_EQ(fts5_scores(*db, "zzzunseen").size(), 1u);

  seed(10, 9, "moved");  // the log moves past the file
  expect_same_as_fts5(*db, {"data", "数据", "zzzunseen"});
  EXPECT_FALSE(index_built(*db));
}

// The saved file's readers refuse damage alike: a file its header does not describe (cut short, bytes
// after its end, another magic text), any changed byte, and a file whose checksum holds but whose tables do
// not (the seeds of the file's fuzz target, each made so). The reader in place once took a file on its
// header alone and searched it with ids and scores that disagreed; now what it takes holds together.
TEST_F(FtsIndexTest, TheSavedFileReadersRefuseDamage) {
  seed(60, 12);
  build_index();
  db->stop_fts_index_build();
  const auto file = db->fts_index_file();
  const auto bytes = *read_file_bytes(file);
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    bool opens;  // by the reader in place
  };
  const std::vector<Case> cases = {
      {"cut short", [](std::string& b) { b.resize(b.size() - 3); }, false},
      {"bytes after the end", [](std::string& b) { b += '\0'; }, false},
      {"another magic text", [](std::string& b) { b[0] = 'w'; }, false},
      {"a byte of the tables changed", [](std::string& b) { b[b.size() / 2] ^= 0x20; }, false},
      {"the last byte changed", [](std::string& b) { b.back() ^= 0x01; }, false},
  };
  const std::vector<std::vector<std::string>> queries = {{"data"}, {"数据"}, {"配置", "文件"}};
  const auto searched_whole = [&](const SavedFtsIndex& saved) {
    for (const auto& q : queries) {
      const auto scores = saved.scores(q);
      EXPECT_EQ(scores.ids().size(), scores.size());
      EXPECT_EQ(saved.match(q).size(), scores.size());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string spoiled = bytes;
    c.spoil(spoiled);
    ASSERT_TRUE(write_file_atomic(file, spoiled).has_value());
    auto saved = SavedFtsIndex::open(file);
    EXPECT_EQ(saved.has_value(), c.opens);
    if (saved) searched_whole(**saved);
    EXPECT_FALSE(FtsIndex::load(file).has_value());
  }

  const std::filesystem::path seeds = VELKOR_WORD_INDEX_SEEDS;
  const std::vector<std::tuple<const char*, bool, bool>> seeded = {
      // name, opens in place, loads
      {"four_rows", true, true},
      {"unsorted_words", true, true},
      {"four_rows_in_word_order", true, true},
      {"says_word_order_but_is_not", false, false},
      {"cut_short", false, false},
      {"checksum_unlike_bytes", false, false},
      {"out_of_order", false, false},
      {"posting_outside", false, false},
      {"posting_counts_unlike_tokens", false, false},
      {"texts_past_their_end", false, false},
  };
  for (const auto& [name, opens, loads] : seeded) {
    SCOPED_TRACE(name);
    auto saved = SavedFtsIndex::open(seeds / name);
    EXPECT_EQ(saved.has_value(), opens);
    if (saved) searched_whole(**saved);
    auto loaded = FtsIndex::load(seeds / name);
    EXPECT_EQ(loaded.has_value(), loads);
    if (saved && loaded) {
      EXPECT_EQ((*saved)->match(std::vector<std::string>{"data"}).size(), 2u);
      EXPECT_EQ(loaded->index->match(std::vector<std::string>{"数"}).size(), 2u);  // one of its rows is gone
    }
  }
}

// A saved file cut short by another process while it is mapped (the reads of its lost pages would raise
// SIGBUS) is read as zeros and found damaged: the search it was answering goes to FTS5, the file is no
// longer asked, and the builder, whose read of the file fails, builds from the table.
TEST_F(FtsIndexTest, ASavedFileCutShortWhileMappedIsDroppedAndFts5Answers) {
  seed(150, 14);
  build_index();
  db->stop_fts_index_build();
  const auto file = db->fts_index_file();
  {
    auto saved = SavedFtsIndex::open(file);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    EXPECT_FALSE((*saved)->damaged());
    std::filesystem::resize_file(file, 0);  // in place: the mapping's own file loses its pages
    (void)(*saved)->match(std::vector<std::string>{"data"});
    EXPECT_TRUE((*saved)->damaged());
  }
  reopen();
  build_index();  // from the table, the file being refused: a file to map again
  db->stop_fts_index_build();
  reopen();  // a builder still reading the file: the slot is empty, the file answers
  auto saved = SavedFtsIndex::open(file);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  db->fts_index_cache().saved = std::move(*saved);
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 3);
  expect_same_as_fts5(*db, kSavedQueries);
  EXPECT_EQ(db->fts_index_cache().saved, nullptr);
  const ino_t cut = inode_of(file);
  build_index();
  EXPECT_NE(inode_of(file), cut);  // built and saved anew
  expect_same_as_fts5(*db, kSavedQueries);
}

// A saved copy that cannot be trusted is not used: the builder builds from the table and saves anew.
TEST_F(FtsIndexTest, AStaleOrDamagedSavedCopyIsNotUsed) {
  const std::vector<Spoiled> cases = {
      {"the log no longer reaches back to the copy",
       [this] {
         seed(5, 11, "x");
         exec("DELETE FROM memory_fts_log");  // as after more changes than the log keeps
       }},
      {"the copy is cut short",
       [this] { std::filesystem::resize_file(db->fts_index_file(), std::filesystem::file_size(db->fts_index_file()) / 2); }},
      // Taken by the searches before the builder's check of the whole file refuses it.
      {"a byte of the copy changed",
       [this] {
         auto bytes = *read_file_bytes(db->fts_index_file());
         bytes[bytes.size() / 2] ^= 0x01;
         ASSERT_TRUE(write_file_atomic(db->fts_index_file(), bytes).has_value());
       }},
      // With as many changes, so at the same log position.
      {"the copy belongs to another database", [this] { give_copy_to_another_database(80, false); }},
  };
  start_each_spoiled([this] { seed(80, 21); }, cases, [this](const Spoiled&, ino_t before) {
    reopen();
    build_index();
    EXPECT_NE(inode_of(db->fts_index_file()), before);  // built and saved again
    expect_same_as_fts5(*db, kSavedQueries);
  });
}

// Every statement run on a connection the process opens while it is on, with the most SQLite
// instructions one run of it took (SQLite's trace hook, put on each connection as it opens): a statement
// that reads every row of a table takes a few for each.
class StatementTrace {
 public:
  StatementTrace() {
    std::lock_guard lock(mutex_);
    run_.clear();
    EXPECT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open)), SQLITE_OK);
  }
  ~StatementTrace() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open)); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // Instructions of the statements whose text names `table` (its shadow tables included), each listed.
  std::int64_t instructions(std::string_view table, std::string* listed) const {
    std::lock_guard lock(mutex_);
    std::int64_t rows = 0;
    for (const auto& [stmt, run] : run_) {
      if (run.sql.find(table) == std::string::npos) continue;
      rows += run.steps;
      *listed += fmt::format("{} instructions: {}\n", run.steps, run.sql);
    }
    return rows;
  }

 private:
  struct Run {
    std::string sql;
    std::int64_t steps = 0;  // the most of any of its ends
  };
  static int on_open(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_event, nullptr);
    return SQLITE_OK;
  }
  static int on_event(unsigned, void*, void* p, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = sqlite3_sql(stmt);
    // Counted since it was compiled or the store last handed it out again.
    const std::int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
    std::lock_guard lock(mutex_);
    Run& run = run_[stmt];
    run.sql = sql != nullptr ? sql : "";
    run.steps = std::max(run.steps, steps);
    return 0;
  }
  static inline std::mutex mutex_;
  static inline std::map<sqlite3_stmt*, Run> run_;
};

// A store whose change log holds nothing (written before the log was kept) has its saved copy checked at
// start without a read of the whole full-text table, and still refused when the table changed outside the
// log or when the copy is another database's (of as many rows, saved at the same empty log).
TEST_F(FtsIndexTest, ACopySavedAtAnEmptyLogIsCheckedWithoutAScanOfTheTable) {
  static constexpr int kRows = 300;
  const std::vector<Spoiled> cases = {
      {"nothing changed", [] {}, true},
      {"rows removed outside the log",
       [this] { exec("DELETE FROM memory_fts_v4 WHERE rowid IN (SELECT rowid FROM memory_fts_v4 LIMIT 3)"); }},
      {"the copy belongs to another database", [this] { give_copy_to_another_database(kRows, true); }},
  };
  const auto make = [this] {
    seed(kRows, 23);
    exec("DELETE FROM memory_fts_log");  // as in a store written before the log was kept
  };
  start_each_spoiled(make, cases, [this](const Spoiled& c, ino_t before) {
    {
      const StatementTrace trace;
      reopen();
      build_index();
      db->stop_fts_index_build();
      if (c.kept) {
        std::string listed;
        EXPECT_LT(trace.instructions("memory_fts_v4", &listed), kRows) << listed;  // fewer than the rows
      }
    }
    EXPECT_EQ(inode_of(db->fts_index_file()) == before, c.kept);  // read back, or built and saved again
    expect_same_as_fts5(*db, kSavedQueries);
  });
}

// ---- a saved file searched before it is read whole ----

// With the slice file its save wrote beside it, a mapped file answers before its check of the whole file,
// as the copy read into memory answers; a changed byte is caught by the first search that reads its slice,
// whose answer is then not taken (damaged()). A slice file from another save is not taken: the file then
// answers nothing until it is checked whole.
TEST_F(FtsIndexTest, ASavedFileIsSearchedSliceBySliceBeforeItIsCheckedWhole) {
  seed(400, 21);
  build_index();
  db->stop_fts_index_build();
  // The saved file and its slice file, copied to a disk (the store's own folder may be in memory, where
  // dropping the page cache does nothing), so the searches below really read them cold.
  const auto disk = temp_dir_on_disk();
  const auto saved = db->fts_index_file();
  ASSERT_TRUE(std::filesystem::exists(SavedFtsIndex::block_sums_file(saved)));
  const auto file = disk->path() / saved.filename();
  const auto slices = SavedFtsIndex::block_sums_file(file);
  std::filesystem::copy_file(saved, file);
  std::filesystem::copy_file(SavedFtsIndex::block_sums_file(saved), slices);
  const auto bytes = *read_file_bytes(file);
  const std::vector<std::vector<std::string>> queries = {{"data"}, {"sqlite"}, {"数据"}, {"配置", "文件"}, {"nothing"}};
  auto loaded = FtsIndex::load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // Searched from a cold disk as a start does, the words' stretches asked for first or not: the same
  // answers, each missing page of the map read alone (the whole check reads with the read-around).
  {
    auto whole = SavedFtsIndex::open(file);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    const auto flags = map_flags_of(file);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_FALSE(read_by_page(flags.front()));
  }
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "words asked for first" : "nothing asked for");
    drop_from_page_cache(file);
    auto mapped = SavedFtsIndex::map(file);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
    const auto flags = map_flags_of(file);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_TRUE(read_by_page(flags.front()));
    EXPECT_TRUE((*mapped)->checked_by_slice());
    EXPECT_FALSE((*mapped)->checked());
    if (asked) (*mapped)->ask_for_words();
    for (const auto& q : queries) {
      SCOPED_TRACE(q.front());
      EXPECT_EQ(by_rowid((*mapped)->match(q)), by_rowid(loaded->index->match(q)));
      const auto a = (*mapped)->scores(q);
      const auto b = loaded->index->scores(q);
      EXPECT_EQ(a.ids(), b.ids());
      for (const auto id : b.ids()) EXPECT_EQ(a.of_id(id), b.of_id(id));
      // The best few, ranked by blocks over the rows gathered from the file as the copy ranks its own.
      for (const std::size_t n : {std::size_t{1}, std::size_t{10}}) {
        const auto from_file = (*mapped)->top(q, n);
        const auto from_copy = loaded->index->top(q, n);
        ASSERT_EQ(from_file.size(), from_copy.size()) << n;
        for (std::size_t i = 0; i < from_file.size(); ++i) {
          EXPECT_EQ(from_file[i].rowid, from_copy[i].rowid) << n << " #" << i;
          EXPECT_EQ(from_file[i].score, from_copy[i].score) << n << " #" << i;
          EXPECT_EQ(from_file[i].id, from_copy[i].id) << n << " #" << i;
        }
      }
    }
    EXPECT_FALSE((*mapped)->damaged());
    EXPECT_FALSE((*mapped)->checked());  // nothing read it whole
    EXPECT_TRUE((*mapped)->check());
    auto copy = FtsIndex::copy_of(**mapped);
    ASSERT_TRUE(copy.has_value()) << copy.error().to_string();
    for (const auto& q : queries) EXPECT_EQ(by_rowid((*copy)->match(q)), by_rowid(loaded->index->match(q)));
  }

  // A changed byte in each place a search reads: a word's text (met in the look-up of the word order), a
  // row's id (met when a score is asked by id) and, in the middle of the file, the postings.
  struct Case {
    const char* name;
    std::size_t at;
    std::function<void(const SavedFtsIndex&)> search;
  };
  const auto word_at = bytes.rfind("sqlite");
  const auto id_at = bytes.find("e123");
  ASSERT_NE(word_at, std::string::npos);
  ASSERT_NE(id_at, std::string::npos);
  // Where the last row's id ends (the header's counts give its place: the rows' rowids, then the ends of
  // the texts), which the asking for the words' stretches of a file in another order reads; at this size it
  // lies in the header's slice, which the mapping checks.
  std::uint64_t docs = 0;
  std::memcpy(&docs, bytes.data() + 80, sizeof docs);
  ASSERT_GT(docs, 0u);
  const std::size_t header_bytes = 136;
  const std::size_t last_id_end_at = header_bytes + docs * 8 + (docs - 1) * 8;
  std::uint64_t last_id_end = 0;
  std::memcpy(&last_id_end, bytes.data() + last_id_end_at, sizeof last_id_end);
  ASSERT_LT(last_id_end, bytes.size());  // an offset into the texts: the place is right
  // The rows' sizes follow the ends of the texts and of the words' postings.
  std::uint64_t terms = 0;
  std::memcpy(&terms, bytes.data() + 88, sizeof terms);
  const std::size_t tokens_at = header_bytes + docs * 8 + (docs + terms) * 8 + terms * 8;
  ASSERT_LT(tokens_at + docs * 4, bytes.size());
  const std::vector<Case> cases = {
      {"a word's text", word_at, [](const SavedFtsIndex& s) { (void)s.match(std::vector<std::string>{"sqlite"}); }},
      {"a row's id", id_at + 1, [](const SavedFtsIndex& s) { (void)s.scores(std::vector<std::string>{"data"}).of_id("e123"); }},
      {"the end of the last row's id", last_id_end_at + 7, [](const SavedFtsIndex& s) { s.ask_for_words(); }},
      // The rows' sizes and rowids, which the ranking by blocks reads whole.
      {"a row's size, ranked", tokens_at + docs * 2,
       [](const SavedFtsIndex& s) { (void)s.top(std::vector<std::string>{"data"}, 5); }},
      {"a row's rowid, ranked", header_bytes + 8 * 3,
       [](const SavedFtsIndex& s) { (void)s.top(std::vector<std::string>{"data"}, 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string spoiled = bytes;
    spoiled[c.at] ^= 0x01;
    ASSERT_TRUE(write_file_atomic(file, spoiled).has_value());  // the slice file stays: it names the header's sum
    auto mapped = SavedFtsIndex::map(file);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
    ASSERT_TRUE((*mapped)->checked_by_slice());
    c.search(**mapped);
    EXPECT_TRUE((*mapped)->damaged());
    EXPECT_FALSE((*mapped)->check());
    EXPECT_FALSE(FtsIndex::copy_of(**mapped).has_value());
  }

  // The slice file of another save (another checksum) or none: nothing is searched before the whole check.
  ASSERT_TRUE(write_file_atomic(file, bytes).has_value());
  const auto kept_slices = *read_file_bytes(slices);
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no slice file" : "another save's slice file");
    std::string other = kept_slices;
    other[24] ^= 0x01;  // the checksum it names
    if (missing) {
      std::filesystem::remove(slices);
    } else {
      ASSERT_TRUE(write_file_atomic(slices, other).has_value());
    }
    auto mapped = SavedFtsIndex::map(file);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
    EXPECT_FALSE((*mapped)->checked_by_slice());
    EXPECT_TRUE((*mapped)->damaged());  // its answers are not taken
    EXPECT_TRUE((*mapped)->check());
    EXPECT_FALSE((*mapped)->damaged());
    EXPECT_EQ(by_rowid((*mapped)->match(queries.front())), by_rowid(loaded->index->match(queries.front())));
  }
}

// A new process's searches, from the first on while the saved file is read and checked, answer as FTS5;
// a start whose saved file has a changed byte searches right too, and builds the copy anew.
TEST_F(FtsIndexTest, SearchesWhileTheSavedFileIsReadAnswerAsFts5) {
  seed(300, 22);
  build_index();
  db->stop_fts_index_build();
  const auto file = db->fts_index_file();
  const auto bytes = *read_file_bytes(file);
  for (const bool spoil : {false, true}) {
    SCOPED_TRACE(spoil ? "a changed byte" : "as saved");
    if (spoil) {
      std::string spoiled = bytes;
      spoiled[bytes.rfind("data")] ^= 0x01;
      ASSERT_TRUE(write_file_atomic(file, spoiled).has_value());
    }
    reopen();
    const ino_t before = inode_of(file);
    db->start_fts_index_build();
    int rounds = 0;
    do {
      expect_same_as_fts5(*db, kSavedQueries);
      ++rounds;
    } while (!db->wait_fts_index_ready(std::chrono::milliseconds(0)) && rounds < 10'000);
    ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2)));
    expect_same_as_fts5(*db, kSavedQueries);
    if (spoil) {
      db->stop_fts_index_build();
      EXPECT_NE(inode_of(file), before);  // refused, built and saved anew
    }
  }
}

}  // namespace
}  // namespace velkor::store::testing
