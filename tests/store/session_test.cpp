/*
 * Checks the sessions table through the store's functions: session rows, the snapshots kept in the
 * same rows, lists, pruning, and what happens on damaged pages or a full disk. Results have two
 * layers, an outer one for errors and an inner optional for a row that is not there, and many
 * tests turn on keeping the two apart. Order comes from update times, so the fixture's fake clock
 * is moved on before snapshots that must be told apart. Rows are also changed with plain SQL where
 * the store's functions cannot produce the wanted state.
 */
#include "store/session.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "store/session_archive.hpp"
#include "store/time_text.hpp"
#include "store/unsaved_snapshots.hpp"
#include "store_fixture.hpp"
#include "support/full_database.hpp"

namespace velkor::store::testing {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public StoreTest {
 protected:
  // Builds a row whose other values follow from the arguments: 7 messages give 70 tokens, for
  // instance. Update times may be short, such as "2024-01-02", since ISO dates order correctly as
  // text.
  static SessionRow row(const std::string& id, const std::string& updated, int messages = 1) {
    return SessionRow{.id = id,
                      .parent_id = std::nullopt,
                      .depth = 0,
                      .created_at = "2024-01-01T00:00:00.000000+00:00",
                      .updated_at = updated,
                      .message_count = messages,
                      .token_count = 10 * messages,
                      .summary = "summary of " + id};
  }

  // Stores a snapshot one second after the previous one, so update times order the snapshots.
  void snapshot(const std::string& id, const std::string& mode = "leader") {
    clock.advance(1s);
    auto st = upsert_snapshot(*db, id, mode, "{\"session\":\"" + id + "\"}");
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
  }

  std::vector<std::string> snapshot_ids() {
    auto guard = db->acquire();
    // Rows without a snapshot are left out, so the result shows what a prune cleared even though
    // the rows themselves remain.
    auto stmt = (*guard)->prepare("SELECT id FROM sessions WHERE snapshot IS NOT NULL ORDER BY id");
    std::vector<std::string> out;
    while (stmt && stmt->step().value_or(false)) out.push_back(*stmt->text(0));
    return out;
  }

  std::uint64_t prune(const std::vector<std::string>& keep) {
    auto n = prune_snapshots(*db, keep);
    EXPECT_TRUE(n.has_value()) << n.error().to_string();
    return n.value_or(0);
  }
};

TEST_F(SessionStoreTest, RowsRoundTripAndUpsertKeepsCreationModeAndSnapshot) {
  // A missing session is a successful result holding nothing; the arrow passes the outer layer and
  // has_value() asks the inner one.
  EXPECT_FALSE(get_session(*db, "none")->has_value());

  SessionRow first = row("a", "2024-01-01T10:00:00.000000+00:00");
  first.parent_id = "root";
  first.depth = 2;
  ASSERT_TRUE(upsert_session(*db, first).has_value());
  EXPECT_EQ(get_session(*db, "a")->value(), first);

  snapshot("a", "workflow");
  SessionRow second = row("a", "2024-01-02T10:00:00.000000+00:00", 7);
  // An earlier creation time than the stored one, to show that even then the first is kept.
  second.created_at = "1999-01-01T00:00:00.000000+00:00";
  second.summary = "changed";
  ASSERT_TRUE(upsert_session(*db, second).has_value());

  // Everything but the creation time comes from the second row, so the parent "root" and the depth
  // of 2 are gone as well.
  SessionRow expected = second;
  expected.created_at = first.created_at;
  EXPECT_EQ(get_session(*db, "a")->value(), expected);
  // The row was written without mention of a mode or snapshot, so both must still be as snapshot()
  // stored them.
  EXPECT_EQ(get_snapshot(*db, "a")->value(), (SessionSnapshot{"workflow", "{\"session\":\"a\"}"}));
}

TEST_F(SessionStoreTest, UnreadableRowsReadAsNoneAndDropOutOfLists) {
  ASSERT_TRUE(upsert_session(*db, row("good", "2024-01-02")).has_value());
  ASSERT_TRUE(upsert_session(*db, row("bad", "2024-01-03")).has_value());
  // A NULL where the row needs text makes it unreadable. "bad" has the later update time, so it
  // would head the list if it were not skipped.
  exec("UPDATE sessions SET summary = NULL WHERE id = 'bad'");
  EXPECT_FALSE(get_session(*db, "bad")->has_value());
  auto list = list_sessions(*db, 10, 0);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ids_of(*list), std::vector<std::string>{"good"});
}

TEST_F(SessionStoreTest, ARowOnADamagedPageIsAnErrorNotAMissingConversation) {
  // Rows of a page each (a snapshot, a project folder of 3000 bytes); the pages of "b" are then damaged.
  for (const std::string id : {"a", "b", "c"}) {
    clock.advance(1s);
    ASSERT_TRUE(upsert_snapshot(*db, id, "leader", "{\"text\":\"" + std::string(3000, id[0]) + "\"}").has_value());
    exec("INSERT INTO session_meta (session_id, project_tag, project_path, created_at) VALUES ('" + id + "', 'tag:" +
         id + "', '" + std::string(3000, id[0]) + "', '2024-01-01T00:00:00Z')");
  }
  // The damage comes after all three rows are written, since later writes would have to pass
  // through the broken pages.
  break_page_of_row_in("sessions", "id", "b");
  break_page_of_row_in("session_meta", "session_id", "b");
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());

  // Any error is not enough: the text must hold "malformed", SQLite's wording for a corrupt
  // database. The parameter is generic because the calls below return different result types.
  const auto failed = [](const auto& read) {
    return !read.has_value() && read.error().to_string().find("malformed") != std::string::npos;
  };
  // Each read is wrapped in a function so that it runs inside the loop, where a failure is
  // reported under its name. The two "latest" reads name no id and must fail too, although "c" is
  // newer than the damaged "b": passing over "b" could hide a newer conversation.
  struct Case {
    const char* name;
    std::function<bool()> failed;
  } cases[] = {
      {"session row", [&] { return failed(get_session(*db, "b")); }},
      {"snapshot", [&] { return failed(get_snapshot(*db, "b")); }},
      {"live snapshot", [&] { return failed(get_live_snapshot(*db, "b")); }},
      {"latest snapshot", [&] { return failed(latest_snapshot_with_conn(*guard)); }},
      {"latest live snapshot", [&] { return failed(latest_live_snapshot_with_conn(*guard)); }},
      {"project tag", [&] { return failed(session_project_tag(*db, "b")); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.failed()) << c.name;

  // Rows on sound pages, and rows that are not there, read as before.
  auto a = get_session(*db, "a");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_TRUE(a->has_value());
  auto c = get_snapshot(*db, "c");
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  ASSERT_TRUE(c->has_value());
  // The 11 bytes are the JSON around the text: 9 in {"text":" and 2 in the closing quote and
  // brace.
  EXPECT_EQ((*c)->snapshot.size(), 3000u + 11u);
  EXPECT_EQ(session_project_tag(*db, "a").value_or(std::nullopt), std::optional<std::string>("tag:a"));
  auto none = get_snapshot(*db, "none");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
}

TEST_F(SessionStoreTest, AConversationStillBeingAddedToIsListedByItsLatestAddition) {
  // "a" is stored whole, then "b" is updated, then "a" gets a turn added to its snapshot.
  snapshot("a");
  clock.advance(1s);
  ASSERT_TRUE(upsert_session(*db, row("b", rfc3339_utc(clock.wall_now()))).has_value());
  clock.advance(1s);
  const std::string base = "{\"session\":\"a\"}";
  // The base is 15 bytes long, so cut is 14, just before the closing brace. Those 14 bytes, then
  // added, then suffix read {"session":"a","more":1}. Size and hash describe the stored text that
  // the addition builds on, so they must be taken from exactly that text.
  const SnapshotAddition more{.base_size = base.size(), .base_hash = snapshot_hash(base), .cut = base.size() - 1,
                              .added = ",\"more\":1", .suffix = "}"};
  ASSERT_TRUE(append_snapshot(*db, "a", more).has_value());

  // A limit of 1 makes the order count: if "a" were still ranked by the time it was stored whole,
  // "b" would take the one place.
  auto newest = list_sessions(*db, 1, 0);
  ASSERT_TRUE(newest.has_value()) << newest.error().to_string();
  ASSERT_EQ(ids_of(*newest), std::vector<std::string>{"a"});
  // The time shown is that of the addition, two seconds after "a" was stored whole.
  EXPECT_EQ(newest->front().updated_at, rfc3339_utc(clock.wall_now()));
  EXPECT_EQ(ids_of(*list_sessions(*db, 10, 0)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SessionStoreTest, ListsAreNewestFirstWithLimitAndOffset) {
  for (const auto& [id, updated] : {std::pair{"a", "2024-01-01"}, {"b", "2024-01-03"}, {"c", "2024-01-02"}}) {
    ASSERT_TRUE(upsert_session(*db, row(id, updated)).has_value());
  }
  EXPECT_EQ(ids_of(*list_sessions(*db, 10, 0)), (std::vector<std::string>{"b", "c", "a"}));
  // Skips "b", the newest, and takes one row.
  EXPECT_EQ(ids_of(*list_sessions(*db, 1, 1)), std::vector<std::string>{"c"});
  // A negative limit means no limit, as in SQLite, so the offset of 2 leaves just the oldest row.
  EXPECT_EQ(ids_of(*list_sessions(*db, -1, 2)), std::vector<std::string>{"a"});

  auto created = list_created_at(*db, {"a", "missing", "c"});
  ASSERT_TRUE(created.has_value());
  // An id without a row is left out of the result and is no error.
  EXPECT_EQ(created->size(), 2u);
  EXPECT_TRUE(created->contains("a") && created->contains("c"));
  EXPECT_TRUE(list_created_at(*db, {})->empty());
}

TEST_F(SessionStoreTest, SnapshotCreatesABareRowThatALaterUpsertFillsIn) {
  snapshot("fresh", "leader");
  auto bare = get_session(*db, "fresh");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->depth, 0);
  EXPECT_EQ((*bare)->message_count, 0);
  EXPECT_EQ((*bare)->token_count, 0);
  EXPECT_EQ((*bare)->summary, "");
  // Both times come from the one write that created the row.
  EXPECT_EQ((*bare)->created_at, (*bare)->updated_at);
  EXPECT_EQ((*bare)->created_at, "2023-11-14T22:13:21.000000+00:00");  // the fake clock, one second on

  ASSERT_TRUE(upsert_session(*db, row("fresh", "2030-01-01", 5)).has_value());
  EXPECT_EQ((*get_session(*db, "fresh"))->message_count, 5);
  // Filling in the row must not drop the snapshot that created it.
  EXPECT_TRUE(get_snapshot(*db, "fresh")->has_value());

  ASSERT_TRUE(delete_snapshot(*db, "fresh").has_value());
  // Clearing a snapshot that was never stored succeeds, so callers need not look first.
  ASSERT_TRUE(delete_snapshot(*db, "never").has_value());
  EXPECT_FALSE(get_snapshot(*db, "fresh")->has_value());
  // Clearing takes the snapshot alone; the session row stays.
  EXPECT_TRUE(get_session(*db, "fresh")->has_value());
}

// Writing a conversation whole over its large earlier snapshot frees the old row, which reads every page of
// it; afterwards the process keeps none of those pages resident, neither in the writer's cache nor through
// its map of the file (a long conversation would otherwise hold its old snapshots' size in memory).
TEST_F(SessionStoreTest, ASnapshotWrittenWholeOverALargeOneLeavesItsPagesOutOfMemory) {
  const auto resident_kib = [&] {
    // The pages of the database file mapped into this process and resident.
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool ours = false;
    long kib = 0;
    while (std::getline(smaps, line)) {
      // A mapping's header starts with an address range, so a hex digit comes first and a hyphen
      // stands before the first space. The digit alone would not do: a field such as
      // "AnonHugePages:" starts with a hex letter too, but has no hyphen.
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
          line.find('-') < line.find(' ')) {
        // The path must end the line, so the maps of files beside the database, such as its "-shm"
        // file, are not counted.
        ours = line.ends_with(db_path().string());
      } else if (ours && line.starts_with("Rss:")) {
        // Skips the 4 characters of "Rss:"; atol passes over the blanks and stops before the unit.
        // A file may be mapped in several pieces, hence the sum.
        kib += std::atol(line.c_str() + 4);
      }
    }
    return kib;
  };
  const std::string first(std::size_t{4} << 20, 'a');
  const std::string second(std::size_t{4} << 20, 'b');
  ASSERT_TRUE(upsert_snapshot(*db, "long", "leader", first).has_value());
  {
    // The first text goes from the log into the file, where the next write reads it through the map.
    auto guard = db->acquire_writer();
    ASSERT_TRUE(guard);
    // TRUNCATE copies the whole log into the database file and empties it, so the old text can no
    // longer be read from the log.
    ASSERT_TRUE((*guard)->execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  }
  ASSERT_TRUE(upsert_snapshot(*db, "long", "leader", second).has_value());
  // The limit is an eighth of the 4096 KiB. It is measured before the text is read back, because
  // that read could itself bring pages into memory.
  EXPECT_LT(resident_kib(), 512) << "of the 4 MiB the old row took";
  auto read = get_snapshot(*db, "long");
  ASSERT_TRUE(read && *read) << (read ? "no snapshot" : read.error().to_string());
  EXPECT_EQ((*read)->snapshot, second);
}

// A full disk: the snapshot that cannot be stored is kept and said to be unsaved, and it is written once
// there is room again, by the next snapshot write of any conversation or by a retry; a newer snapshot of
// the same conversation replaces it, and a cleared one is not brought back.
TEST_F(SessionStoreTest, ASnapshotAFullDiskRefusedWaitsAndIsWrittenWhenThereIsRoom) {
  snapshot("before");
  const std::string big(64 * 1024, 'x');  // more than the free room of any page
  velkor::testing::set_database_full(*db, true);
  // The write must both report its failure and keep the text, so the caller learns that nothing is
  // stored yet.
  auto refused = upsert_snapshot(*db, "turn", "leader", "{\"text\":\"" + big + "\"}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("database or disk is full"), std::string::npos)
      << refused.error().to_string();
  ASSERT_TRUE(unsaved_snapshot_error(*db, "turn").has_value());
  EXPECT_NE(unsaved_snapshot_error(*db, "turn")->find("full"), std::string::npos);
  // "before" was stored while there was room, so the error belongs to "turn" and not to the whole
  // store.
  EXPECT_FALSE(unsaved_snapshot_error(*db, "before").has_value());
  EXPECT_FALSE(upsert_snapshot(*db, "cleared", "leader", "{\"text\":\"" + big + "\"}").has_value());
  // Deleting succeeds even on the full database, and must also drop the text that waits, or a
  // later retry would store it again.
  ASSERT_TRUE(delete_snapshot(*db, "cleared").has_value());
  // The result counts the snapshots still waiting after the attempt: "turn" is left, "cleared" is
  // gone.
  EXPECT_EQ(retry_unsaved_snapshots(*db), 1u) << "still no room";
  EXPECT_FALSE(get_snapshot(*db, "turn")->has_value());

  velkor::testing::set_database_full(*db, false);
  snapshot("other");  // any write that goes through takes the waiting one along
  EXPECT_FALSE(unsaved_snapshot_error(*db, "turn").has_value());
  auto stored = get_snapshot(*db, "turn");
  ASSERT_TRUE(stored && *stored);
  // 65536 bytes of text and the 11 of JSON around it, so the text waited without being cut.
  EXPECT_EQ((*stored)->snapshot.size(), big.size() + 11);
  EXPECT_FALSE(get_snapshot(*db, "cleared")->has_value());

  // The newest of a conversation wins over one that waited.
  velkor::testing::set_database_full(*db, true);
  // Refused, so this old text now waits. The write below goes through for the same id and must
  // discard it, not store it afterwards over the new one.
  EXPECT_FALSE(upsert_snapshot(*db, "turn", "leader", "{\"text\":\"old" + big + "\"}").has_value());
  velkor::testing::set_database_full(*db, false);
  ASSERT_TRUE(upsert_snapshot(*db, "turn", "leader", R"({"text":"new"})").has_value());
  EXPECT_EQ(retry_unsaved_snapshots(*db), 0u);
  EXPECT_EQ((*get_snapshot(*db, "turn"))->snapshot, R"({"text":"new"})");
}

TEST_F(SessionStoreTest, LatestSnapshotIsTheMostRecentlyUpdated) {
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  // With no snapshots at all the answer is an empty optional, not an error.
  EXPECT_FALSE(latest_snapshot_with_conn(*guard)->has_value());
  snapshot("one", "leader");
  snapshot("two", "workflow");
  // "one" is written again after "two" under another mode, so the newest is judged by update time
  // and not by when the row was first made, and the mode is replaced along with the text.
  snapshot("one", "custom");
  auto latest = latest_snapshot_with_conn(*guard);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, (SessionSnapshot{"custom", "{\"session\":\"one\"}"}));
}

TEST_F(SessionStoreTest, PerProjectListingKeepsTheNewestOfEachProject) {
  set_project("/work/A");
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_TRUE(register_session_project(*db, id).has_value());
  set_project("/work/B");
  ASSERT_TRUE(register_session_project(*db, "b1").has_value());
  // Newest first this gives u2, a3, b1, a2, u1, a1. With two per project, project A keeps a3 and
  // a2 and loses a1; u1 and u2 were never registered to a project and are listed all the same.
  for (const char* id : {"a1", "u1", "a2", "b1", "a3", "u2"}) snapshot(id);
  // The newest row of all, but without a snapshot, so it must not appear or take a place.
  ASSERT_TRUE(upsert_session(*db, row("no-snapshot", "2099-01-01")).has_value());

  auto guard = db->acquire();
  auto listed = list_snapshots_per_project_with_conn(*guard, 2);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"u2", "a3", "b1", "a2", "u1"}));
  EXPECT_EQ(listed->front().mode, "leader");
  EXPECT_TRUE(list_snapshots_per_project_with_conn(*guard, 0)->empty());
}

TEST_F(SessionStoreTest, PruneGuardRefusesAKeepListThatWouldClearMoreThanHalf) {
  struct Case {
    const char* name;
    int stored;
    std::vector<std::string> keep;
    std::uint64_t cleared;
  };
  // With 10 stored, keeping 4 would clear 6, more than half, and nothing is cleared; keeping 5
  // clears exactly half, which is allowed. In the case with "ghost" and "plain", just 2 of 6 are
  // really kept, so 4 would go and the prune is refused; counting all four ids would have let it
  // through.
  const Case cases[] = {
      {"10 stored, 4 kept: refused", 10, {"s0", "s1", "s2", "s3"}, 0},
      {"10 stored, 5 kept: half cleared", 10, {"s0", "s1", "s2", "s3", "s4"}, 5},
      {"4 stored, none covered: guard off below 5", 4, {"other"}, 4},
      {"empty keep list", 10, {}, 0},
      {"kept ids without rows or snapshots do not count", 6, {"s0", "s1", "ghost", "plain"}, 0},
      {"5 stored, 3 kept", 5, {"s0", "s1", "s2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots of the previous case would change the count on which the guard decides.
    exec("DELETE FROM sessions");
    // "plain" has a row but no snapshot, which one of the keep lists relies on.
    ASSERT_TRUE(upsert_session(*db, row("plain", "2024-01-01")).has_value());
    for (int i = 0; i < c.stored; ++i) snapshot("s" + std::to_string(i));
    EXPECT_EQ(prune(c.keep), c.cleared);
    EXPECT_EQ(snapshot_ids().size(), static_cast<std::size_t>(c.stored) - c.cleared);
    // After a refused prune, snapshots outside the keep list are still there, so this check holds
    // just for cases that cleared something.
    if (c.cleared > 0) {
      for (const auto& id : snapshot_ids()) {
        EXPECT_NE(std::find(c.keep.begin(), c.keep.end(), id), c.keep.end()) << id;
      }
    }
  }
}

// A keep-list far longer than the variables one statement may bind; ids with quotes and backslashes must
// still match exactly.
TEST_F(SessionStoreTest, PruneTakesAKeepListOfFortyThousandIds) {
  const std::vector<std::string> stored = {"kept \"quoted\"", "kept\\slash", "kept-plain", "dropped"};
  for (const auto& id : stored) snapshot(id);
  std::vector<std::string> keep;
  for (int i = 0; i < 40'000; ++i) keep.push_back("absent-" + std::to_string(i));
  // The three ids to keep go into the middle of the list, where handling just its start or end
  // would miss them; "dropped" is left out. The list then holds 40,003 ids.
  keep.insert(keep.begin() + 20'000, stored.begin(), stored.begin() + 3);
  EXPECT_EQ(prune(keep), 1u);
  // Byte order decides here: the space sorts before the hyphen, and the hyphen before the
  // backslash.
  EXPECT_EQ(snapshot_ids(), (std::vector<std::string>{"kept \"quoted\"", "kept-plain", "kept\\slash"}));
  // The same long list must work for this lookup too; of its ids, just the three stored ones have
  // rows.
  auto created = list_created_at(*db, keep);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->size(), 3u);
}

}  // namespace
}  // namespace velkor::store::testing
