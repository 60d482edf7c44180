/*
 * Checks how sessions are tied to projects in session_meta: registering, reading tags and
 * directories back, and back-filling directories that rows lack. The tests set the project,
 * preferences and clock through the fixture, call the store function, then read the row back
 * through meta(). The back-fill tests also count directory lookups in the shared services object,
 * which shows when a tag is resolved at all and when an earlier answer is used again.
 */
#include <gtest/gtest.h>

#include "store/session.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

class SessionProjectsTest : public StoreTest {
 protected:
  struct MetaRow {
    std::string tag;
    // Empty when the column is NULL, which the tests must tell apart from a stored text.
    std::optional<std::string> path;
    std::string created_at;
    bool operator==(const MetaRow&) const = default;
  };

  std::optional<MetaRow> meta(const std::string& session) {
    auto guard = db->acquire();
    auto stmt = (*guard)->prepare("SELECT project_tag, project_path, created_at FROM session_meta WHERE session_id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, session));
    // A missing row and a failed read both give nullopt here; a statement that cannot be prepared
    // or bound also fails the test above.
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return MetaRow{*stmt->text(0), *stmt->optional_text(1), *stmt->text(2)};
  }

  void set_preferences(std::vector<std::string> bookmarks, std::string project_dir) {
    std::lock_guard lock(services->mutex);
    services->preferences = {std::move(bookmarks), std::move(project_dir)};
  }
  int dir_lookups() {
    std::lock_guard lock(services->mutex);
    return services->dir_lookups;
  }
};

TEST_F(SessionProjectsTest, FirstRegistrationWins) {
  // With no project set, registering succeeds but reports false and writes no row.
  auto none = register_session_project(*db, "s");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(meta("s").has_value());

  set_project("/work/alpha");
  EXPECT_TRUE(*register_session_project(*db, "s"));
  const auto first = meta("s");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (MetaRow{"tag:alpha", "/work/alpha", "2023-11-14T22:13:20.000000+00:00"}));

  set_project("/work/beta");
  // The clock moves so that a row written again would differ in created_at as well as in tag and
  // path; the comparison of whole rows below would show it.
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(*register_session_project(*db, "s"));
  EXPECT_EQ(meta("s"), first);
  EXPECT_EQ(*session_project_tag(*db, "s"), "tag:alpha");
}

TEST_F(SessionProjectsTest, EmptyTagsAndMissingRowsReadAsNone) {
  exec("INSERT INTO session_meta VALUES ('blank', '', NULL, 'now')");
  // A row with an empty tag gives the same answer as no row: a successful result that holds
  // nothing.
  EXPECT_EQ(*session_project_tag(*db, "blank"), std::nullopt);
  EXPECT_EQ(*session_project_tag(*db, "absent"), std::nullopt);
}

TEST_F(SessionProjectsTest, ProjectPathsListOnlySessionsWithADirectory) {
  exec(
      "INSERT INTO session_meta VALUES ('with', 't', '/work/a', 'now'), ('empty', 't', '', 'now'), "
      "('null', 't', NULL, 'now')");
  // An empty id list is a valid request and gives an empty map, not an error.
  EXPECT_TRUE(session_project_paths(*db, {})->empty());
  auto paths = session_project_paths(*db, {"with", "empty", "null", "absent"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::map<std::string, std::string>{{"with", "/work/a"}}));
}

TEST_F(SessionProjectsTest, CandidatesAreTrimmedAndDistinctInPreferenceOrder) {
  exec(
      "INSERT INTO session_meta VALUES ('x', 't', '/recorded/one', 'now'), ('y', 't', '  /work/app ', 'now'), "
      "('z', 't', '/recorded/one', 'now'), ('w', 't', NULL, 'now')");
  auto guard = db->acquire();
  // After trimming, the first entry is "/work/app", the second is empty and dropped, and the
  // fourth repeats "/work/lib". The project directory and row 'y' repeat "/work/app" too, and 'x'
  // and 'z' share one path, so three directories remain: bookmarks first, recorded ones last.
  const std::vector<std::string> bookmarks = {"  /work/app  ", "", "/work/lib", "/work/lib\t"};
  auto dirs = backfill_candidate_dirs(*guard, bookmarks, "/work/app");
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(*dirs, (std::vector<std::string>{"/work/app", "/work/lib", "/recorded/one"}));
}

TEST_F(SessionProjectsTest, BackfillResolvesEachTagOnceAndFillsOnlyEmptyDirectories) {
  exec(
      "INSERT INTO session_meta VALUES "
      "('a1', 'tag:alpha', NULL, 'now'), ('a2', 'tag:alpha', '', 'now'), "
      "('lost', 'tag:nowhere', NULL, 'now'), ('done', 'tag:beta', '/old/beta', 'now')");
  set_preferences({"/work/alpha/", "/work/gamma"}, "/work/beta");
  auto filled = backfill_session_project_paths(*db);
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
  // The two are a1 (NULL) and a2 (empty text). No candidate has the tag of 'lost', and 'done'
  // already has a directory, which stays although "/work/beta" is a candidate.
  EXPECT_EQ(*filled, 2u);
  // The directory is stored as the bookmark spells it, with its trailing slash.
  EXPECT_EQ(meta("a1")->path, "/work/alpha/");
  EXPECT_EQ(meta("a2")->path, "/work/alpha/");
  EXPECT_EQ(meta("lost")->path, std::nullopt);
  EXPECT_EQ(meta("done")->path, "/old/beta");
  EXPECT_EQ(dir_lookups(), 2);  // alpha once (remembered), nowhere once

  auto again = backfill_session_project_paths(*db);
  ASSERT_TRUE(again.has_value());
  // 'lost' is still without a directory, but a row that cannot be resolved does not count as
  // filled.
  EXPECT_EQ(*again, 0u);
}

TEST_F(SessionProjectsTest, BackfillWithNothingToDoRunsNoLookup) {
  auto guard = db->acquire();
  EXPECT_EQ(*backfill_session_project_paths_with_conn(*guard, {"/work/alpha"}), 0u);  // no rows to repair
  exec("INSERT INTO session_meta VALUES ('a1', 'tag:alpha', NULL, 'now')");
  EXPECT_EQ(*backfill_session_project_paths_with_conn(*guard, {}), 0u);  // no candidates
  // Without rows to repair, or without candidates, the back-fill must stop before it asks for a
  // directory.
  EXPECT_EQ(dir_lookups(), 0);
  EXPECT_EQ(meta("a1")->path, std::nullopt);
}

TEST_F(SessionProjectsTest, DirectoryWrittenMeanwhileIsNeitherReplacedNorCounted) {
  exec("INSERT INTO session_meta VALUES ('a1', 'tag:alpha', NULL, 'now')");
  // Another writer fills the directory while the back-fill resolves the tag.
  StoreHooks hooks = hooks_for(services);
  // The hook runs after the back-fill has chosen a1 as a row to fill and before it writes, so the
  // update here lands in between. It still returns a directory, so the back-fill does go on to its
  // own write.
  hooks.dir_for_project_tag = [this](std::string_view, const std::vector<std::string>& candidates) {
    auto other = db->acquire();
    EXPECT_TRUE((*other)->execute("UPDATE session_meta SET project_path = '/by/other' WHERE session_id = 'a1'"));
    return std::optional<std::string>(candidates.front());
  };
  db->set_hooks(hooks);
  auto guard = db->acquire();
  // Zero although the tag was resolved: the write must take effect only where the directory is
  // still empty, and the count must follow the rows really changed.
  EXPECT_EQ(*backfill_session_project_paths_with_conn(*guard, {"/work/alpha"}), 0u);
  EXPECT_EQ(meta("a1")->path, "/by/other");
}

}  // namespace
}  // namespace velkor::store::testing
