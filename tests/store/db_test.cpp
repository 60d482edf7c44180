#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "../support/file_mode.hpp"
#include "store/entry_read_ahead.hpp"
#include "store/search_gate.hpp"
#include "store/session.hpp"
#include "utils/process.hpp"
#include "store_fixture.hpp"
#include "utils/data_folder.hpp"
#include "utils/fs.hpp"

namespace velkor::store::testing {
namespace {

using namespace std::chrono_literals;

std::set<std::string> schema_objects(Database& db) {
  std::set<std::string> names;
  auto guard = db.acquire();
  EXPECT_TRUE(guard.has_value());
  if (!guard) return names;
  auto stmt = (*guard)->prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.has_value());
  while (stmt && stmt->step().value_or(false)) names.insert(*stmt->text(0));
  return names;
}

std::vector<std::string> columns_of(Database& db, const std::string& table) {
  std::vector<std::string> names;
  auto guard = db.acquire();
  if (!guard) return names;
  auto stmt = (*guard)->prepare("SELECT name FROM pragma_table_info('" + table + "')");
  while (stmt && stmt->step().value_or(false)) names.push_back(*stmt->text(0));
  return names;
}

std::string schema_sql(Database& db) {
  std::string all;
  auto guard = db.acquire();
  auto stmt = (*guard)->prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  while (stmt && stmt->step().value_or(false)) all += *stmt->text(0) + ";\n";
  return all;
}

class DatabaseTest : public StoreTest {};

// The database holds every conversation: under the usual umask its folder, file and SQLite's companion
// files must still be the user's alone.
TEST_F(DatabaseTest, FolderAndFilesAreOnlyForTheOwnerUnderTheUsualUmask) {
  velkor::testing::ScopedUmask umask(022);
  {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
    ASSERT_TRUE((*guard)->execute("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);"));
  }
  EXPECT_EQ(velkor::testing::file_mode(db_path().parent_path()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = db_path();
    file += suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(velkor::testing::file_mode(file), 0600u) << file;
  }
}

TEST_F(DatabaseTest, FirstAcquireCreatesFolderFileAndSchema) {
  ASSERT_FALSE(std::filesystem::exists(db_path().parent_path()));
  EXPECT_EQ(db->pool_available(), 0u);
  EXPECT_EQ(db->db_size(), 0u);

  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(db->pool_available(), 3u);

  const std::set<std::string> expected = {
      "table memory_entries",        "table sessions",
      "table memory_embeddings",     "table session_meta",
      "table memory_fts_v4",         "index idx_memory_session",
      "index idx_memory_kind",       "index idx_memory_goal_type",
      "index idx_memory_created_at", "index idx_memory_custom_agent",
      "table memory_fts_log"};
  auto objects = schema_objects(*db);
  for (const auto& name : expected) EXPECT_TRUE(objects.contains(name)) << name;

  auto mode = (*guard)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(*mode->text(0), "wal");
  auto busy = (*guard)->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(busy && busy->step().value_or(false));
  EXPECT_EQ(*busy->integer(0), 5000);
  EXPECT_GT(db->db_size(), 0u);

  EXPECT_EQ(columns_of(*db, "memory_entries").size(), 26u);
  EXPECT_EQ(columns_of(*db, "sessions").size(), 10u);
}

TEST_F(DatabaseTest, OldLayoutGainsExactlyTheMissingColumnsOnce) {
  {
    std::filesystem::create_directories(db_path().parent_path());
    auto conn = Connection::open(db_path());
    ASSERT_TRUE(conn.has_value());
    const std::string sql = velkor::testing::read_file(velkor::testing::fixture("store/old_layout.sql"));
    ASSERT_FALSE(sql.empty()) << "fixture not found; run through ctest or set VELKOR_SOURCE_DIR";
    auto st = conn->execute(sql);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
  }
  const auto before_entries = columns_of(*db, "memory_entries");  // the first acquire migrates
  EXPECT_EQ(before_entries.back(), "custom_agent_id");
  EXPECT_EQ(before_entries.size(), 26u);
  const auto sessions = columns_of(*db, "sessions");
  ASSERT_EQ(sessions.size(), 10u);
  EXPECT_EQ(sessions[8], "mode");
  EXPECT_EQ(sessions[9], "snapshot");
  EXPECT_EQ(columns_of(*db, "session_meta"),
            (std::vector<std::string>{"session_id", "project_tag", "created_at", "project_path"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE mode = 'leader' AND snapshot IS NULL"), 1);

  // Old rows read back through the store.
  auto row = get_session(*db, "sess-old");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->message_count, 12);
  auto old = get_entry_by_id(*db, "old-1");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->tags, (std::vector<std::string>{"rust", "sqlite"}));
  EXPECT_EQ((*old)->custom_agent_id, std::nullopt);

  // A second start changes nothing.
  const std::string schema = schema_sql(*db);
  reopen();
  EXPECT_EQ(schema_sql(*db), schema);
}

TEST_F(DatabaseTest, OpenAndSchemaFailuresReportTheirKindAndRetry) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> break_it;
    StoreError::Kind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {"folder in place of the file", [](const auto& p) { std::filesystem::create_directories(p); },
       StoreError::Kind::Connection, "无法打开 SQLite 数据库 " + db_path().string() + ": "},
      {"not a database",
       [](const auto& p) {
         std::filesystem::create_directories(p.parent_path());
         std::ofstream(p) << std::string(4096, 'x');
       },
       StoreError::Kind::Connection, "无法设置 SQLite PRAGMA: "},
      {"sessions is a view",
       [](const auto& p) {
         std::filesystem::create_directories(p.parent_path());
         auto c = Connection::open(p);
         ASSERT_TRUE(c.has_value());
         ASSERT_TRUE(c->execute("CREATE VIEW sessions AS SELECT 1 AS id").has_value());
       },
       StoreError::Kind::Migration, "无法初始化数据库表结构: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db_path().parent_path());
    c.break_it(db_path());
    reopen();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto guard = db->acquire();
      ASSERT_FALSE(guard.has_value());
      ASSERT_NE(guard.error().store_error(), nullptr);
      EXPECT_EQ(guard.error().store_error()->kind(), c.kind);
      EXPECT_TRUE(guard.error().store_error()->text().starts_with(c.prefix)) << guard.error().to_string();
      EXPECT_EQ(db->pool_available(), 0u);
    }
    // Once the cause is gone the next call builds the pool.
    std::filesystem::remove_all(db_path().parent_path());
    EXPECT_TRUE(db->acquire().has_value());
  }
}

TEST_F(DatabaseTest, EnsureColumnIsIdempotentAndPassesAlterFailuresOn) {
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(ensure_column(**guard, "sessions", "snapshot", "TEXT").has_value());
  EXPECT_TRUE(ensure_column(**guard, "sessions", "extra_note", "TEXT").has_value());
  EXPECT_TRUE(ensure_column(**guard, "sessions", "extra_note", "TEXT").has_value());
  guard = db->acquire();  // give the first back, take another
  EXPECT_EQ(columns_of(*db, "sessions").back(), "extra_note");
  auto missing = ensure_column(**guard, "no_such_table", "c", "TEXT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Store error: no such table: no_such_table");
}

TEST_F(DatabaseTest, WaiterIsWokenByAReturnedConnection) {
  // Waits of an hour between looks: only the wake-up can hand the connection over in time.
  reopen(DatabaseOptions{.wait_step = std::chrono::hours(1)});
  std::vector<PoolGuard> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*db->acquire()));
  EXPECT_EQ(db->pool_available(), 0u);

  auto waiter = std::async(std::launch::async, [&] { return db->acquire(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  held.pop_back();
  const bool woken = waiter.wait_for(20s) == std::future_status::ready;
  held.clear();  // also frees a waiter that was never woken, so the test cannot hang
  EXPECT_TRUE(woken);
  {
    auto got = waiter.get();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(db->pool_available(), 3u);
  }
  EXPECT_EQ(db->pool_available(), 4u);
}

// Reading ahead takes only the connections idle at the time and gives them all back: with every one held
// (by searches waiting for their own read-ahead, say) it reads nothing instead of waiting for one.
TEST_F(DatabaseTest, ReadAheadTakesOnlyIdleConnections) {
  for (int i = 0; i < 6; ++i) put(entry("e" + std::to_string(i)));
  const std::vector<std::string_view> ids = {"e0", "e1", "e2", "e3", "e4", "e5", "missing"};
  std::vector<PoolGuard> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*db->acquire()));
  EXPECT_FALSE(db->try_acquire().has_value());
  auto blocked = std::async(std::launch::async, [&] { read_entries_ahead(*db, ids); });
  const bool returned = blocked.wait_for(20s) == std::future_status::ready;
  held.clear();  // frees a read-ahead that waited, so the test cannot hang
  EXPECT_TRUE(returned) << "the read-ahead waited for a connection";
  blocked.get();
  EXPECT_EQ(db->pool_available(), 4u);

  held.push_back(std::move(*db->acquire()));
  read_entries_ahead(*db, ids);
  EXPECT_EQ(db->pool_available(), 3u);
  held.clear();
  auto found = get_entry_by_id(*db, "e3");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->id, "e3");
}

TEST_F(DatabaseTest, ExhaustedPoolTimesOutAfterThirtySecondsOfClockTime) {
  reopen(DatabaseOptions{.wait_step = 5ms});
  std::vector<PoolGuard> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*db->acquire()));

  auto waiter = std::async(std::launch::async, [&] { return db->acquire(); });
  // Moves the fake clock on until the waiter gives up, however late the waiter gets to run; bounded by a
  // minute of real time.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && waiter.wait_for(10ms) != std::future_status::ready) {
    clock.advance(1s);
  }
  const bool gave_up = waiter.wait_for(0s) == std::future_status::ready;
  if (!gave_up) held.clear();  // lets a waiter that never times out finish
  ASSERT_TRUE(gave_up);
  auto result = waiter.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().store_error()->kind(), StoreError::Kind::Connection);
  EXPECT_EQ(result.error().to_string(), "Store error: Database connection failed: 连接池获取超时（30s）：连接可能泄漏");

  // The held connections still work and come back.
  EXPECT_TRUE(held[0]->execute("SELECT 1").has_value());
  held.clear();
  EXPECT_EQ(db->pool_available(), 4u);
}

// One writer guard at a time; readers are not held up by it; a writer waiting longer than the time-out (on the
// database's clock) gives up with an error, and one still waiting gets the lock when the holder lets go.
TEST_F(DatabaseTest, WriterGuardsTakeTurnsAndReadersPassMeanwhile) {
  reopen(DatabaseOptions{.wait_step = 5ms});
  auto first = db->acquire_writer();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->writer());
  {
    auto reader = db->acquire();
    ASSERT_TRUE(reader.has_value());
    EXPECT_FALSE(reader->writer());
  }

  auto late = std::async(std::launch::async, [&] { return db->acquire_writer(); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && late.wait_for(10ms) != std::future_status::ready) {
    clock.advance(1s);
  }
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  auto gave_up = late.get();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().store_error()->kind(), StoreError::Kind::Connection);

  auto waiting = std::async(std::launch::async, [&] { return db->acquire_writer(); });
  first = db->acquire();  // the writer guard goes back; this one only reads
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto second = waiting.get();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_TRUE(second->writer());
}

TEST_F(DatabaseTest, GuardsServeConcurrentWritersWithoutLosingConnections) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        SessionRow row{.id = "s" + std::to_string(t) + "-" + std::to_string(i), .created_at = "c", .updated_at = "u"};
        if (auto st = upsert_session(*db, row); !st) {
          ++failures;
          ADD_FAILURE() << st.error().to_string();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), kThreads * kPerThread);
  EXPECT_EQ(db->pool_available(), 4u);
}

// Set in the copy of this binary that the test below starts beside itself, so the copy does not start another.
constexpr const char* kLoadCopyVariable = "VELKOR_STORE_TEST_LOAD_COPY";

// Memory stores from many threads at once, on a real file, while a second copy of this test binary does the
// same in its own process: every store succeeds, whatever the load; none fails with "database is locked".
// SQLite's own wait for the write lock is off, so only the pool's turn-taking keeps the writers apart.
TEST_F(DatabaseTest, ManyThreadsStoringAtOnceAllSucceedBesideASecondProcess) {
  reopen(DatabaseOptions{.busy_timeout_ms = 0});
  std::optional<Child> copy;
  if (std::getenv(kLoadCopyVariable) == nullptr) {
    SpawnOptions o;
    o.program = "/proc/self/exe";
    o.args = {"--gtest_filter=DatabaseTest.ManyThreadsStoringAtOnceAllSucceedBesideASecondProcess"};
    o.env[kLoadCopyVariable] = "1";
    o.out = Stdio::Null;
    auto started = spawn(o);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    copy.emplace(std::move(*started));
  }
  constexpr int kThreads = 12;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread also rewrites one shared entry, so transactions touch the same rows.
        const std::string id = i % 3 == 0 ? "shared" : "e" + std::to_string(t) + "-" + std::to_string(i);
        if (auto st = insert_entry(*db, entry(id, MemoryKind::TaskTrace, 1'700'000'000'000 + i, "s" + std::to_string(t)));
            !st) {
          ++failures;
          ADD_FAILURE() << st.error().to_string();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 1 + kThreads * (kPerThread - (kPerThread + 2) / 3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4"), count("SELECT COUNT(*) FROM memory_entries"));
  EXPECT_EQ(db->pool_available(), 4u);
  if (copy) {
    auto status = copy->wait_for(240s);
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    if (!*status) (void)copy->terminate_group(1s);
    ASSERT_TRUE(status->has_value()) << "the second copy did not finish";
    EXPECT_TRUE((*status)->success()) << "the second copy failed";
  }
}

TEST(DefaultDbPath, FollowsTheOsDataDirectoryNotTheVelkorDataDir) {
  velkor::testing::TempHome home;
  home.env().set("VELKOR_DATA_DIR", (home.root() / "elsewhere").string());
  EXPECT_EQ(default_db_path(*DataFolder::from_environment()), home.data_home() / "velkor" / "velkor.db");
  home.env().set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(default_db_path(*DataFolder::from_environment()), home.home() / ".local/share" / "velkor" / "velkor.db");
  home.env().set("HOME", std::nullopt);
  EXPECT_EQ(default_db_path(*DataFolder::from_environment()), std::filesystem::path(".velkor") / "velkor.db");
}

TEST(NoDatabase, EveryAcquireFailsAndNothingIsCreated) {
  velkor::testing::TempHome home;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reader = no_database().acquire();
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().store_error()->kind(), StoreError::Kind::Connection);
    auto writer = no_database().acquire_writer();
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().store_error()->kind(), StoreError::Kind::Connection);
  }
  MemoryEntry e;
  e.id = "e1";
  EXPECT_FALSE(insert_entry(no_database(), e).has_value());
  EXPECT_EQ(no_database().pool_available(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.data_home() / "velkor"));
  EXPECT_TRUE(std::filesystem::is_empty(home.work()));
}

// The background reading of a saved file waits while a search holds the gate, and goes on as soon as the
// last search lets go (not when its bound runs out: the bound here is an hour); a stop ends the wait at once;
// a file that cannot be read is an error saying which.
TEST_F(DatabaseTest, TheBackgroundReadingGivesWayToSearchesAndEndsOnAStop) {
  const auto file = dir.path() / "index.bin";
  ASSERT_TRUE(write_file_atomic(file, std::string(3 * 4096 + 5, 'x')).has_value());
  constexpr auto kBound = 30s;  // for the waits of the test itself
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "released");
    SearchGate gate;
    std::stop_source source;
    auto pass = std::make_optional<SearchGate::Pass>(gate);
    EXPECT_EQ(gate.active(), 1);
    auto reading = std::async(std::launch::async, [&] {
      return read_into_page_cache(file, gate, source.get_token(), {.slice = 4096, .yield = std::chrono::hours(1)});
    });
    if (stop) {
      source.request_stop();
    } else {
      pass.reset();
    }
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(reading.get().has_value());
    pass.reset();
    EXPECT_EQ(gate.active(), 0);
  }
  SearchGate gate;
  auto missing = read_into_page_cache(dir.path() / "none.bin", gate, std::stop_token());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VelkorError::Kind::IO);
  EXPECT_NE(missing.error().to_string().find("none.bin"), std::string::npos);
}

// Within a slice the reading goes to the disk a request at a time, and a search that starts between two
// requests goes first: the reader waits for it (its bounds an hour here) and then reads the rest of the file,
// or, stopped while it waits, ends there without an error. Beside searches that never pause it still reads
// the whole file, each slice within its bounds.
TEST_F(DatabaseTest, TheBackgroundReadingLetsASearchGoFirstBetweenTheRequestsOfASlice) {
  constexpr std::size_t kRequest = 4096;
  constexpr std::uint64_t kSize = 5 * kRequest + 7;
  const auto file = dir.path() / "index.bin";
  ASSERT_TRUE(write_file_atomic(file, std::string(kSize, 'x')).has_value());
  constexpr auto kBound = 30s;  // for the waits of the test itself
  const std::vector<std::uint64_t> whole{kRequest, 2 * kRequest, 3 * kRequest, 4 * kRequest, 5 * kRequest, kSize};
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "the search ends");
    SearchGate gate;
    std::stop_source source;
    std::mutex mutex;
    std::vector<std::uint64_t> read_to;
    std::optional<SearchGate::Pass> search;
    auto reading = std::async(std::launch::async, [&] {
      const BackgroundReadPace pace{.slice = 64 * kRequest, .yield = std::chrono::hours(1), .request = kRequest,
                                    .request_yield = std::chrono::hours(1)};
      return read_into_page_cache(file, gate, source.get_token(), pace, [&](std::uint64_t at) {
        std::lock_guard lock(mutex);
        read_to.push_back(at);
        if (read_to.size() == 1) search.emplace(gate);  // starts after the first request
      });
    });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (gate.waiting() == 0 && reading.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
    }
    const bool waits = gate.waiting() == 1;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(read_to, std::vector<std::uint64_t>{kRequest});
    }
    if (stop) {
      source.request_stop();
    } else {
      search.reset();
    }
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
    ASSERT_TRUE(waits);
    EXPECT_TRUE(reading.get().has_value());
    EXPECT_EQ(read_to, stop ? std::vector<std::uint64_t>{kRequest} : whole);
    search.reset();
  }
  SearchGate gate;
  SearchGate::Pass endless(gate);
  std::vector<std::uint64_t> read_to;
  auto reading = std::async(std::launch::async, [&] {
    return read_into_page_cache(file, gate, std::stop_token(),
                                {.slice = 2 * kRequest, .yield = 1ms, .request = kRequest, .request_yield = 1ms},
                                [&](std::uint64_t at) { read_to.push_back(at); });
  });
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(reading.get().has_value());
  EXPECT_EQ(read_to, whole);
}

// A reader's turn comes once one of the searches under way ends, though others go on (two passes held, one
// let go), at once when none is under way, when its `go` turns true and the gate is woken, or on a stop;
// never by its bound (an hour here).
TEST_F(DatabaseTest, AReadersTurnComesWhenASearchUnderWayEndsOrItIsWanted) {
  constexpr auto kBound = 30s;  // for the waits of the test itself
  enum class Ends { a_search, none_under_way, wanted, stop };
  for (const Ends ends : {Ends::a_search, Ends::none_under_way, Ends::wanted, Ends::stop}) {
    SCOPED_TRACE(static_cast<int>(ends));
    SearchGate gate;
    std::stop_source source;
    std::atomic<bool> wanted{false};
    auto first = std::make_optional<SearchGate::Pass>(gate);
    std::optional<SearchGate::Pass> second;
    if (ends != Ends::none_under_way) second.emplace(gate);
    if (ends == Ends::none_under_way) first.reset();
    const std::uint64_t since = gate.ended();
    auto turn = std::async(std::launch::async, [&] {
      gate.wait_turn(since, std::chrono::hours(1), source.get_token(), [&] { return wanted.load(); });
      return gate.active();
    });
    switch (ends) {
      case Ends::a_search: first.reset(); break;
      case Ends::none_under_way: break;
      case Ends::wanted:
        wanted = true;
        gate.wake();
        break;
      case Ends::stop: source.request_stop(); break;
    }
    const bool came = turn.wait_for(kBound) == std::future_status::ready;
    if (!came) source.request_stop();  // so the test ends
    ASSERT_TRUE(came);
    // The searches that go on are still under way when the turn comes.
    EXPECT_EQ(turn.get(), ends == Ends::none_under_way ? 0 : ends == Ends::a_search ? 1 : 2);
  }
}

}  // namespace
}  // namespace velkor::store::testing
