// A conversation stored turn by turn by what each flush adds, read back by the store's readers as the
// session's own text, whatever happened in between: messages changed before the end, another writer storing
// it whole, an older program rewriting the stored text, and a database an older program wrote.
#include "runtime/snapshot_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include <sqlite3.h>

#include "session/session.hpp"
#include "store/db.hpp"
#include "store/session.hpp"
#include "store/session_archive.hpp"
#include "store/sqlite.hpp"
#include "support/temp_env.hpp"

namespace velkor::runtime {
namespace {

using session::ContentBlock;
using session::Session;

// A turn as the loop leaves it: the question, a call, its result and the answer, long enough that a few
// dozen turns pass the size below which the text is always written whole.
void add_turn(Session& s, int n) {
  const std::string filler(600, static_cast<char>('a' + n % 26));
  s.push_user("第 " + std::to_string(n) + " 轮：" + filler);
  s.push_assistant({ContentBlock::text("看一下"), ContentBlock::tool_use("c" + std::to_string(n), "echo", Json{{"text", filler}})});
  s.push_tool_result("c" + std::to_string(n), "step " + std::to_string(n) + " " + filler, false);
  s.push_assistant({ContentBlock::text("完成第 " + std::to_string(n) + " 轮")});
  s.advance_turn();
}

class SnapshotWriterTest : public ::testing::Test {
 protected:
  void open(const std::filesystem::path& path) { db = std::make_unique<store::Database>(store::DatabaseOptions{.path = path}); }
  void SetUp() override { open(dir.path() / "velkor.db"); }

  // Every reader answers the session's own text.
  void expect_read_back(const Session& s) {
    const std::string text = s.to_json_text();
    auto by_id = store::get_snapshot(*db, s.id);
    ASSERT_TRUE(by_id && *by_id) << (by_id ? "no snapshot" : by_id.error().to_string());
    EXPECT_TRUE((*by_id)->snapshot == text) << "by id: " << (*by_id)->snapshot.size() << " bytes, not " << text.size();
    auto live = store::get_live_snapshot(*db, s.id);
    ASSERT_TRUE(live && *live);
    EXPECT_TRUE((*live)->snapshot == text) << "live: " << (*live)->snapshot.size() << " bytes, not " << text.size();
    auto guard = db->acquire();
    ASSERT_TRUE(guard);
    auto latest = store::latest_snapshot_with_conn(*guard);
    ASSERT_TRUE(latest && *latest);
    EXPECT_TRUE((*latest)->snapshot == text) << "latest: " << (*latest)->snapshot.size() << " bytes, not " << text.size();
  }
  std::string stored_base(const std::string& id) {
    auto guard = db->acquire();
    auto stmt = (*guard)->prepare("SELECT snapshot FROM sessions WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id));
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->text(0).value_or("");
  }
  std::int64_t additions(const std::string& id) {
    auto guard = db->acquire();
    auto stmt = (*guard)->prepare("SELECT COUNT(*) FROM session_snapshot_additions WHERE session_id = ?1 AND seq > 0");
    EXPECT_TRUE(stmt && stmt->bind(1, id));
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->integer(0).value_or(-1);
  }
  void write(SnapshotWriter& writer, const Session& s, std::string_view mode = "leader") {
    const Status st = writer.write(*db, s, mode);
    ASSERT_TRUE(st) << st.error().to_string();
  }
  // Turns `from` to `to` (not included), each stored by `writer` as the loop does.
  void grow(SnapshotWriter& writer, Session& s, int from, int to) {
    for (int n = from; n < to; ++n) {
      add_turn(s, n);
      write(writer, s);
    }
  }

  velkor::testing::TempDir dir;
  std::unique_ptr<store::Database> db;
};

TEST_F(SnapshotWriterTest, ALongConversationIsStoredByAdditionsAndReadBackWhole) {
  Session s = Session::create();
  SnapshotWriter writer;
  for (int n = 0; n < 150; ++n) {
    add_turn(s, n);
    write(writer, s);
    expect_read_back(s);
    if (HasFailure()) return;
  }
  const std::string text = s.to_json_text();
  EXPECT_GT(additions(s.id), 0) << "the later turns were added, not written whole";
  // What an older reader reads, the stored text alone, is a whole conversation: the earlier turns.
  const std::string base = stored_base(s.id);
  EXPECT_LT(base.size(), text.size());
  auto earlier = Session::from_json_text(base);
  ASSERT_TRUE(earlier) << earlier.error().to_string();
  ASSERT_GT(earlier->messages.size(), 0u);
  for (std::size_t i = 0; i < earlier->messages.size(); ++i) EXPECT_EQ(earlier->messages[i], s.messages[i]);
}

// The first snapshot makes the row with neutral columns; later ones leave them and its creation alone, and
// a mode changed between turns is what the row says next, also where the turn would only have been added.
TEST_F(SnapshotWriterTest, TheRowKeepsItsColumnsAndTakesTheModeOfTheLatestSnapshot) {
  Session s = Session::create();
  SnapshotWriter writer;
  add_turn(s, 0);
  write(writer, s);
  auto first = store::get_session(*db, s.id);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((std::tuple{(*first)->parent_id, (*first)->depth, (*first)->message_count, (*first)->token_count, (*first)->summary}),
            (std::tuple{std::optional<std::string>(), 0, 0, 0, std::string()}));
  EXPECT_EQ((*first)->created_at, (*first)->updated_at);

  grow(writer, s, 1, 60);
  ASSERT_GT(additions(s.id), 0) << "the conversation is long enough for turns to be added";
  add_turn(s, 60);
  write(writer, s, "custom");
  auto snapshot = store::get_snapshot(*db, s.id);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->mode, "custom");
  EXPECT_TRUE((*snapshot)->snapshot == s.to_json_text());
  auto later = store::get_session(*db, s.id);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->created_at, (*first)->created_at);
  EXPECT_EQ((std::tuple{(*later)->message_count, (*later)->token_count, (*later)->summary}), (std::tuple{0, 0, std::string()}));
}

// Storing a conversation turn after turn leaves nothing of it in SQLite's memory: the pages an addition or
// a whole write wrote are not kept in the writer's cache for the rest of the conversation.
TEST_F(SnapshotWriterTest, StoringTurnAfterTurnKeepsSqlitesMemoryFlat) {
  Session s = Session::create();
  SnapshotWriter writer;
  grow(writer, s, 0, 40);
  const sqlite3_int64 before = sqlite3_memory_used();
  sqlite3_int64 most = 0;
  for (int n = 40; n < 160; ++n) {
    grow(writer, s, n, n + 1);
    most = std::max(most, sqlite3_memory_used() - before);
  }
  EXPECT_LT(most, 32 << 10) << "while the conversation grew to " << s.to_json_text().size() << " bytes";
  expect_read_back(s);
}

TEST_F(SnapshotWriterTest, WhatChangesBeforeTheEndIsStoredAsItIsNow) {
  struct Case {
    const char* what;
    void (*change)(Session&);
  };
  const Case cases[] = {
      {"a message in the middle edited", [](Session& s) { s.messages.edit(40).internal = true; }},
      {"the last message dropped", [](Session& s) { s.messages.pop_back(); }},
      {"the conversation cut", [](Session& s) { s.messages.truncate(20); }},
      {"the members before the messages", [](Session& s) { s.child_ids.push_back("child"); }},
      {"the members after them", [](Session& s) { s.refined = true; }},
      {"the whole conversation replaced", [](Session& s) { s.replace_with_distill("总结"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s = Session::create();
    SnapshotWriter writer;
    grow(writer, s, 0, 60);
    c.change(s);
    write(writer, s);
    expect_read_back(s);
    add_turn(s, 99);
    write(writer, s);
    expect_read_back(s);
  }
}

TEST_F(SnapshotWriterTest, AWholeTextStoredByAnotherWriterIsNotAddedTo) {
  Session s = Session::create();
  SnapshotWriter writer;
  grow(writer, s, 0, 60);
  // The conversation shelf files a copy of it whole, with a turn the loop's writer has not seen stored.
  Session copy = s;
  add_turn(copy, 60);
  ASSERT_TRUE(store::upsert_snapshot(*db, s.id, "leader", copy.to_json_text()));
  expect_read_back(copy);
  add_turn(s, 61);
  write(writer, s);
  expect_read_back(s);
}

TEST_F(SnapshotWriterTest, AdditionsToATextAnOlderProgramRewroteAreSkipped) {
  Session s = Session::create();
  SnapshotWriter writer;
  grow(writer, s, 0, 60);
  ASSERT_GT(additions(s.id), 0);
  // An older program knows no additions: it rewrites the stored text and leaves them.
  Session older = Session::create();
  older.id = s.id;
  add_turn(older, 7);
  {
    auto guard = db->acquire_writer();
    auto stmt = (*guard)->prepare("UPDATE sessions SET snapshot = ?2 WHERE id = ?1");
    ASSERT_TRUE(stmt && stmt->bind(1, s.id) && stmt->bind(2, older.to_json_text()));
    ASSERT_TRUE(stmt->run());
  }
  expect_read_back(older);
  // And this program, started again, stores its conversation again: a new start holds the conversation in
  // a session object of its own, which has stored nothing yet.
  Session restarted = s;
  SnapshotWriter started_again;
  add_turn(restarted, 60);
  write(started_again, restarted);
  expect_read_back(restarted);
  add_turn(restarted, 61);
  write(started_again, restarted);
  expect_read_back(restarted);
}

// The loop stores the conversation during a turn and the shelf mirrors it as the turn ends, each with a
// writer of its own: they add to each other's stores, so the conversation is still written whole only as
// it doubles, not at every store of the other.
TEST_F(SnapshotWriterTest, TheLoopAndTheShelfStoringOneConversationAddToEachOther) {
  Session s = Session::create();
  SnapshotWriter loop;
  SnapshotWriter shelf;
  int whole = 0;
  std::string base;
  for (int n = 0; n < 150; ++n) {
    add_turn(s, n);
    for (SnapshotWriter* writer : {&loop, &shelf}) {
      write(*writer, s);
      if (std::string now = stored_base(s.id); now != base) {
        ++whole;
        base = std::move(now);
      }
    }
    expect_read_back(s);
    if (HasFailure()) return;
  }
  EXPECT_GT(additions(s.id), 0);
  EXPECT_LE(whole, 40) << "of 300 stores";
}

TEST_F(SnapshotWriterTest, ADatabaseAnOlderProgramWroteIsReadAndGrown) {
  const std::filesystem::path copy = dir.path() / "older.db";
  std::filesystem::copy_file(velkor::testing::fixture("store/snapshot_before_additions.db"), copy);
  open(copy);
  std::string stored;
  {
    auto guard = db->acquire();
    ASSERT_TRUE(guard);
    auto latest = store::latest_snapshot_with_conn(*guard);
    ASSERT_TRUE(latest && *latest);
    stored = (*latest)->snapshot;
  }
  auto s = Session::from_json_text(stored);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->messages.size(), 9u) << "two turns of four messages and the question of the third (stored as it began)";
  SnapshotWriter writer;
  grow(writer, *s, 3, 60);
  EXPECT_GT(additions(s->id), 0);
  expect_read_back(*s);
}

}  // namespace
}  // namespace velkor::runtime
