#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "map_advice.hpp"

namespace velkor::store::testing {
namespace {

const std::string kRows = "SELECT x FROM t ORDER BY x";

class StatementCacheTest : public ::testing::Test {
 protected:
  StatementCacheTest() {
    auto c = Connection::open(dir / "cache.db");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    if (c) conn.emplace(std::move(*c));
    EXPECT_TRUE(conn && conn->execute("CREATE TABLE t(x INTEGER UNIQUE); INSERT INTO t VALUES (1), (2), (3);"));
  }

  // Every row of kRows as `conn` reads it through a statement of its own.
  static std::vector<std::int64_t> all_rows(Connection& c) {
    std::vector<std::int64_t> out;
    auto stmt = c.prepare(kRows);
    EXPECT_TRUE(stmt.has_value());
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->integer(0).value_or(-1));
    return out;
  }

  velkor::testing::TempDir dir;
  std::optional<Connection> conn;
};

const std::vector<std::int64_t> kAll{1, 2, 3};

// A statement handed out again must be as a new one: no value bound before, the first row again, its
// instruction count from zero, and no lock left behind (a writer on another connection gets through at once,
// as a statement left mid-run would keep the file's shared lock).
TEST_F(StatementCacheTest, StatementHandedOutAgainIsAsNew) {
  ASSERT_TRUE(conn);
  std::int64_t first_steps = 0;
  {
    auto pair = conn->prepare("SELECT ?1, ?2");
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->bind(1, std::int64_t{10}));
    ASSERT_TRUE(pair->bind(2, std::int64_t{20}));
    ASSERT_TRUE(pair->step().value_or(false));
    EXPECT_EQ(pair->integer(1).value_or(-1), 20);

    auto rows = conn->prepare(kRows);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->step().value_or(false));
    EXPECT_EQ(rows->integer(0).value_or(-1), 1);
    first_steps = rows->vm_steps();
    ASSERT_GT(first_steps, 0);
  }
  const std::size_t compiled = conn->compiled_statements();
  {
    auto pair = conn->prepare("SELECT ?1, ?2");
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->bind(1, std::int64_t{11}));
    ASSERT_TRUE(pair->step().value_or(false));
    EXPECT_EQ(pair->integer(0).value_or(-1), 11);
    EXPECT_EQ(pair->column_type(1), ColumnType::Null);

    auto rows = conn->prepare(kRows);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->vm_steps(), 0);
    ASSERT_TRUE(rows->step().value_or(false));
    EXPECT_EQ(rows->integer(0).value_or(-1), 1);
    EXPECT_EQ(rows->vm_steps(), first_steps);
  }
  EXPECT_EQ(conn->compiled_statements(), compiled) << "the same texts compiled again";

  {
    auto rows = conn->prepare(kRows);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->step().value_or(false));  // mid-run: holds the shared lock until given back
  }
  auto writer = Connection::open(dir / "cache.db");
  ASSERT_TRUE(writer.has_value());
  auto inserted = writer->execute("INSERT INTO t VALUES (4)");
  ASSERT_TRUE(inserted) << inserted.error().to_string();
  EXPECT_EQ(all_rows(*conn), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// The plan stays the one compiled whatever pattern a LIKE is given, and each run matches its own pattern.
TEST_F(StatementCacheTest, KeptStatementMatchesEachNewLikePattern) {
  ASSERT_TRUE(conn);
  const std::pair<std::string, std::int64_t> runs[] = {{"%2%", 1}, {"%", 3}, {"z%", 0}, {"1%", 1}, {"%", 3}};
  for (const auto& [pattern, count] : runs) {
    auto stmt = conn->prepare("SELECT COUNT(*) FROM t WHERE CAST(x AS TEXT) LIKE ?1 ESCAPE '\\'");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, pattern));
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->integer(0).value_or(-1), count) << pattern;
  }
}

// A statement in use is not handed out twice: a nested use of the same text runs a statement of its own, and
// neither disturbs the other's run or bindings.
TEST_F(StatementCacheTest, NestedUseOfTheSameTextRunsItsOwnStatement) {
  ASSERT_TRUE(conn);
  for (int round = 0; round < 2; ++round) {  // the second round with both statements kept from the first
    SCOPED_TRACE(round);
    auto outer = conn->prepare("SELECT x + ?1 FROM t ORDER BY x");
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->bind(1, std::int64_t{100}));
    std::vector<std::int64_t> seen;
    while (outer->step().value_or(false)) {
      seen.push_back(outer->integer(0).value_or(-1));
      auto inner = conn->prepare("SELECT x + ?1 FROM t ORDER BY x");
      ASSERT_TRUE(inner);
      ASSERT_TRUE(inner->bind(1, std::int64_t{10}));
      std::vector<std::int64_t> inner_seen;
      while (inner->step().value_or(false)) inner_seen.push_back(inner->integer(0).value_or(-1));
      EXPECT_EQ(inner_seen, (std::vector<std::int64_t>{11, 12, 13}));
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{101, 102, 103}));
  }
}

// A statement that failed (to compile, to bind or to run) leaves nothing behind: the next use of the same
// text works as if it were the first.
TEST_F(StatementCacheTest, FailureDoesNotSpoilTheNextUseOfTheText) {
  ASSERT_TRUE(conn);
  struct Case {
    const char* name;
    std::string sql;
    std::function<void(Connection&, const std::string&)> fail_once;
    std::function<void(Connection&, const std::string&)> then_works;
  };
  std::int64_t fresh_value = 10;
  const std::vector<Case> cases{
      {"compile: no such table yet", "SELECT y FROM later",
       [](Connection& c, const std::string& sql) {
         EXPECT_FALSE(c.prepare(sql).has_value());
         ASSERT_TRUE(c.execute("CREATE TABLE later(y); INSERT INTO later VALUES (7);"));
       },
       [](Connection& c, const std::string& sql) {
         auto stmt = c.prepare(sql);
         ASSERT_TRUE(stmt) << stmt.error().to_string();
         ASSERT_TRUE(stmt->step().value_or(false));
         EXPECT_EQ(stmt->integer(0).value_or(-1), 7);
       }},
      {"run: a unique value again", "INSERT INTO t VALUES (?1)",
       [](Connection& c, const std::string& sql) {
         auto stmt = c.prepare(sql);
         ASSERT_TRUE(stmt);
         ASSERT_TRUE(stmt->bind(1, std::int64_t{2}));
         EXPECT_FALSE(stmt->run().has_value());
       },
       [&fresh_value](Connection& c, const std::string& sql) {
         auto stmt = c.prepare(sql);
         ASSERT_TRUE(stmt);
         ASSERT_TRUE(stmt->bind(1, fresh_value++));
         auto ran = stmt->run();
         EXPECT_TRUE(ran) << ran.error().to_string();
         EXPECT_EQ(c.changes(), 1);
       }},
      {"bind: no such parameter", "SELECT ?1",
       [](Connection& c, const std::string& sql) {
         auto stmt = c.prepare(sql);
         ASSERT_TRUE(stmt);
         EXPECT_FALSE(stmt->bind(2, std::int64_t{1}).has_value());
       },
       [](Connection& c, const std::string& sql) {
         auto stmt = c.prepare(sql);
         ASSERT_TRUE(stmt);
         ASSERT_TRUE(stmt->bind(1, std::int64_t{3}));
         ASSERT_TRUE(stmt->step().value_or(false));
         EXPECT_EQ(stmt->integer(0).value_or(-1), 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail_once(*conn, c.sql);
    c.then_works(*conn, c.sql);
    c.then_works(*conn, c.sql);  // now from the kept statement
    EXPECT_EQ(all_rows(*conn).front(), 1);
  }
}

// Statements belong to the connection wherever it moves, and one that outlives its connection is still
// finalized (the sanitizer reports a use after free or a leak otherwise).
TEST_F(StatementCacheTest, StatementsFollowAMovedConnectionAndMayOutliveIt) {
  ASSERT_TRUE(conn);
  std::optional<Statement> held;
  {
    auto stmt = conn->prepare(kRows);
    ASSERT_TRUE(stmt);
    held.emplace(std::move(*stmt));
  }
  ASSERT_TRUE(held->step().value_or(false));

  Connection moved(std::move(*conn));
  conn.reset();
  EXPECT_EQ(held->integer(0).value_or(-1), 1);
  ASSERT_TRUE(held->step().value_or(false));
  EXPECT_EQ(held->integer(0).value_or(-1), 2);
  held.reset();  // given back to the moved connection
  const std::size_t compiled = moved.compiled_statements();
  EXPECT_EQ(all_rows(moved), kAll);
  EXPECT_EQ(moved.compiled_statements(), compiled);

  // Assigned over a connection with statements of its own, kept and in use.
  auto other = Connection::open(dir / "other.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute("CREATE TABLE t(x); INSERT INTO t VALUES (9);"));
  EXPECT_EQ(all_rows(*other), std::vector<std::int64_t>{9});
  {
    auto stmt = other->prepare(kRows);
    ASSERT_TRUE(stmt);
    held.emplace(std::move(*stmt));
  }
  ASSERT_TRUE(held->step().value_or(false));
  *other = std::move(moved);
  EXPECT_EQ(held->integer(0).value_or(-1), 9);  // the old connection stays open for it
  held.reset();
  EXPECT_EQ(all_rows(*other), kAll);

  std::optional<Statement> outliving;
  {
    Connection last(std::move(*other));
    auto stmt = last.prepare(kRows);
    ASSERT_TRUE(stmt);
    outliving.emplace(std::move(*stmt));
  }
  outliving.reset();
}

// The connection keeps a few statements, not one of every text it ever ran, and statements beyond what it
// keeps (all in use at once) work the same.
TEST_F(StatementCacheTest, KeepsAFewStatementsHoweverManyTextsRun) {
  ASSERT_TRUE(conn);
  const std::size_t before = conn->compiled_statements();
  constexpr int kTexts = 100;
  const auto text = [](int i) { return fmt::format("SELECT {} + COUNT(*) FROM t", i); };
  const auto value = [](Statement& s) -> std::optional<std::int64_t> {
    if (!s.step().value_or(false)) return std::nullopt;
    auto v = s.integer(0);
    return v ? std::optional(*v) : std::nullopt;
  };
  for (int i = 0; i < kTexts; ++i) {
    auto stmt = conn->prepare(text(i));
    ASSERT_TRUE(stmt);
    EXPECT_EQ(value(*stmt), i + 3);
  }
  EXPECT_LT(conn->compiled_statements(), before + kTexts / 4);

  std::vector<Statement> all;
  for (int i = 0; i < kTexts; ++i) {
    auto stmt = conn->prepare(text(i));
    ASSERT_TRUE(stmt);
    all.push_back(std::move(*stmt));
  }
  for (int i = kTexts - 1; i >= 0; --i) EXPECT_EQ(value(all[static_cast<std::size_t>(i)]), i + 3);
  EXPECT_GE(conn->compiled_statements(), before + kTexts);
  all.clear();
  EXPECT_LT(conn->compiled_statements(), before + kTexts / 4);
  auto again = conn->prepare(text(kTexts - 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(value(*again), kTexts - 1 + 3);
}

// A database read through SQLite's map: a look-up's missing page is read alone (a fault otherwise reads as
// much around it as the device's read-ahead, megabytes for a few pages of a b-tree). A whole-table read
// takes the read-around back for its length, sees what another connection committed meanwhile, and leaves
// the connection's map as it was; a connection that maps nothing keeps mapping nothing.
TEST(SqliteFileMap, LookUpsReadTheMapByPageAndWholeTableReadsWithTheReadAround) {
  velkor::testing::TempDir dir;
  const auto file = dir / "mapped.db";
  auto reader = Connection::open(file);
  auto writer = Connection::open(file);
  ASSERT_TRUE(reader && writer);
  constexpr std::int64_t kMapped = std::int64_t{1} << 28;
  ASSERT_TRUE(writer->execute(
      "PRAGMA journal_mode=WAL; PRAGMA mmap_size=0; CREATE TABLE t(x INTEGER PRIMARY KEY, v BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO t SELECT i, randomblob(2000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);"));
  ASSERT_TRUE(reader->execute(fmt::format("PRAGMA mmap_size={}", kMapped)));
  const auto rows_of = [](Connection& c) {
    auto stmt = c.prepare("SELECT count(*), sum(length(v)) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    const auto rows = stmt ? stmt->integer(0).value_or(-1) : -1;
    EXPECT_EQ(stmt ? stmt->integer(1).value_or(-1) : -1, rows * 2000);
    return rows;
  };
  const auto map_size = [](Connection& c) {
    auto stmt = c.prepare("PRAGMA mmap_size");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt ? stmt->integer(0).value_or(-1) : -1;
  };
  const auto reader_map = [&] {
    const auto flags = map_flags_of(file);
    EXPECT_EQ(flags.size(), 1u);  // the writer maps nothing
    return flags.empty() ? std::string() : flags.front();
  };

  EXPECT_EQ(rows_of(*reader), 500);
  EXPECT_TRUE(read_by_page(reader_map()));
  {
    const auto in_order = reader->read_in_order();
    ASSERT_TRUE(writer->execute("INSERT INTO t SELECT x + 500, v FROM t WHERE x <= 100"));
    EXPECT_EQ(rows_of(*reader), 600);
    EXPECT_FALSE(read_by_page(reader_map()));
  }
  EXPECT_EQ(map_size(*reader), kMapped);
  ASSERT_TRUE(writer->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(rows_of(*reader), 600);
  EXPECT_TRUE(read_by_page(reader_map()));

  {
    const auto in_order = writer->read_in_order();
    EXPECT_EQ(rows_of(*writer), 600);
  }
  EXPECT_EQ(map_size(*writer), 0);
  EXPECT_EQ(map_flags_of(file).size(), 1u);
}

// FTS5's own count of a table's rows is count(*)'s as rows come and go (another connection's writes
// included), 0 for a table that never held one; a name that is not a plain identifier is refused.
TEST(Fts5RowCount, IsTheCountOfTheTablesRows) {
  velkor::testing::TempDir dir;
  auto reader = Connection::open(dir / "fts.db");
  auto writer = Connection::open(dir / "fts.db");
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(writer->execute("CREATE VIRTUAL TABLE f USING fts5(a, b); CREATE VIRTUAL TABLE g USING fts5(a)"));
  const auto counted = [&] {
    auto stmt = reader->prepare("SELECT count(*) FROM f");
    return stmt && stmt->step().value_or(false) ? stmt->integer(0).value_or(-1) : -1;
  };
  for (const char* change : {"", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                                 "INSERT INTO f SELECT 'word ' || i, '' FROM n",
                             "DELETE FROM f WHERE rowid % 3 = 0", "DELETE FROM f"}) {
    SCOPED_TRACE(change);
    if (*change != '\0') {
      ASSERT_TRUE(writer->execute(change));
    }
    auto rows = reader->fts5_row_count("f");
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(*rows, counted());
  }
  ASSERT_TRUE(writer->execute("INSERT INTO f VALUES ('x', 'y')"));
  EXPECT_EQ(reader->fts5_row_count("f").value_or(-1), 1);
  EXPECT_EQ(reader->fts5_row_count("g").value_or(-1), 0);
  for (const char* name : {"", "f; DROP TABLE f", "f f", "\"f\""}) {
    EXPECT_FALSE(reader->fts5_row_count(name).has_value()) << name;
  }
  EXPECT_FALSE(reader->fts5_row_count("missing").has_value());
  EXPECT_EQ(reader->fts5_row_count("f").value_or(-1), 1);
}

}  // namespace
}  // namespace velkor::store::testing
