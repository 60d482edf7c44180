/*
 * Checks that the session list sql::project_sessions gives a connection stays right after changes
 * by another connection, a forked process and the connection itself, and after a rollback. The
 * tests read through reader_, change rows through writer_, a child process or reader_, then read
 * again and compare the whole list. A kept list can go stale only between two reads, so the order
 * of reads and writes is what these tests are about.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "store/memory_query.hpp"
#include "store_fixture.hpp"

// The session list of a project that a connection keeps between searches, on a real file shared with other
// connections and another process.
namespace velkor::store::testing {
namespace {

class ProjectSessionsCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    // The two connections below insert straight into session_meta, so the table must exist before
    // they are opened.
    ASSERT_TRUE(db->acquire().has_value());  // the schema
    reader_.emplace(open());
    writer_.emplace(open());
    add(writer(), "s1", "tag:a");
    add(writer(), "other", "tag:b");
  }

  Connection open() {
    auto conn = Connection::open(db_path());
    EXPECT_TRUE(conn.has_value()) << conn.error();
    // A connection that meets another's lock waits up to five seconds instead of failing at once
    // as busy.
    EXPECT_TRUE(conn->execute("PRAGMA busy_timeout = 5000").has_value());
    return std::move(*conn);
  }

  static void add(Connection& conn, const std::string& session, const std::string& tag) {
    // The values are pasted into the SQL text, so session and tag must hold no single quote.
    auto st = conn.execute("INSERT INTO session_meta (session_id, project_tag, project_path, created_at) VALUES ('" +
                           session + "', '" + tag + "', NULL, 'now')");
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
  }

  static std::vector<std::string> sessions(Connection& conn, const std::string& tag = "tag:a") {
    auto found = sql::project_sessions(conn, tag);
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    return found ? **found : std::vector<std::string>{};
  }

  // The session added by a process of its own.
  void add_from_child(const std::string& session) {
    // The child opens a connection of its own, because an SQLite connection must not be carried
    // across a fork. It leaves by _exit, which skips the destructors and test teardown it
    // inherited.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto conn = Connection::open(db_path());
      bool ok = conn && conn->execute("PRAGMA busy_timeout = 5000") &&
                conn->execute("INSERT INTO session_meta (session_id, project_tag, project_path, created_at) VALUES ('" +
                              session + "', 'tag:a', NULL, 'now')");
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child means its insert has been committed before the caller reads again.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  Connection& reader() { return *reader_; }
  Connection& writer() { return *writer_; }
  std::optional<Connection> reader_, writer_;
};

TEST_F(ProjectSessionsCacheTest, FollowsChangesOfOtherConnectionsAndProcesses) {
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1"}));

  add(writer(), "s0", "tag:a");
  // The later "s0" comes first: the list is in id order, not in order of insertion.
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s0", "s1"}));

  add_from_child("s2");
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s0", "s1", "s2"}));

  ASSERT_TRUE(writer().execute("DELETE FROM session_meta WHERE session_id = 's0'").has_value());
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1", "s2"}));
  // Another project's list is not the one kept.
  EXPECT_EQ(sessions(reader(), "tag:b"), (std::vector<std::string>{"other"}));
  // Asking for "tag:b" in between must not leave its list as the answer for "tag:a".
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(ProjectSessionsCacheTest, FollowsTheConnectionsOwnChangesAndRollbacks) {
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1"}));
  add(reader(), "s3", "tag:a");
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1", "s3"}));

  // Read inside a write transaction that is then rolled back: what it read is not kept.
  ASSERT_TRUE(reader().execute("BEGIN IMMEDIATE").has_value());
  add(reader(), "s4", "tag:a");
  // The transaction sees its own uncommitted "s4"; the rollback below must take it out of the
  // answer again.
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1", "s3", "s4"}));
  ASSERT_TRUE(reader().execute("ROLLBACK").has_value());
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1", "s3"}));
}

TEST_F(ProjectSessionsCacheTest, AnswersForTheSnapshotOfAnOpenTransaction) {
  ASSERT_TRUE(reader().execute("BEGIN").has_value());
  // A plain BEGIN takes no snapshot yet; this first read does, so "s5", committed after it, stays
  // hidden until the COMMIT.
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1"}));
  add(writer(), "s5", "tag:a");
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1"}));
  ASSERT_TRUE(reader().execute("COMMIT").has_value());
  EXPECT_EQ(sessions(reader()), (std::vector<std::string>{"s1", "s5"}));
}

}  // namespace
}  // namespace velkor::store::testing
