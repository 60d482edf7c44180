/*
 * Drives the memory entry row functions against a SQLite store and checks both sides of each
 * write. Most tests store entries with put or insert_entry, then compare what the read functions
 * return with what raw SQL finds in the entry, full-text and embedding tables, so a mapping error
 * cannot hide behind a matching one on the way back. Vectors come from set_vector, which must be
 * given the exact text an entry will be embedded under before that entry is stored. The tests near
 * the end check name parsing, the float encoding and the nearest-neighbour index without a store.
 */
#include <gtest/gtest.h>

#include <functional>

#include "store/embedding_index.hpp"
#include "store/memory_search.hpp"
#include "store/session.hpp"
#include "store_fixture.hpp"
#include "utils/utf8.hpp"

namespace velkor::store::testing {
namespace {

class MemoryRowsTest : public StoreTest {
 protected:
  // The SQL checks below spell out the stored form of these values literally, so a change to what
  // fill_every_field sets must be carried over to them.
  MemoryEntry full_entry() {
    MemoryEntry e = entry("full-1", MemoryKind::TaskTrace, 1'700'000'123'456);
    fill_every_field(e);
    return e;
  }

  // A read error is reported as a test failure here, yet it comes back as nullopt just as a
  // missing row does. Callers that expect nullopt therefore still tell the two apart, because the
  // error has already failed the test.
  std::optional<MemoryEntry> get(const std::string& id) {
    auto got = get_entry_by_id(*db, id);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
};

TEST_F(MemoryRowsTest, EveryFieldRoundTripsThroughItsColumn) {
  const MemoryEntry full = full_entry();
  put(full);
  EXPECT_EQ(get("full-1"), full);

  MemoryEntry bare = entry("bare-1");
  put(bare);
  EXPECT_EQ(get("bare-1"), bare);

  // Stored forms that other readers of the table rely on.
  auto guard = db->acquire();
  auto stmt = (*guard)->prepare(
      "SELECT tags, tools_used, success, is_marked, execution_steps, agent_type, kind, children_ids "
      "FROM memory_entries WHERE id = 'full-1'");
  // value_or(false) folds a failed step into the same answer as no row, so the column reads below
  // run only with a row present.
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(*stmt->text(0), "alpha,beta");
  EXPECT_EQ(*stmt->text(1), "file_write,shell");
  EXPECT_EQ(*stmt->integer(2), 1);
  EXPECT_EQ(*stmt->integer(3), 1);
  // Compared as text, so key order and the absence of spaces are part of the stored format.
  // params_summary is a string that itself holds JSON, hence its escaped quotes, and a step
  // without a duration is written with an explicit null.
  EXPECT_EQ(*stmt->text(4),
            R"([{"tool":"file_write","params_summary":"{\"path\":\"a\"}","result_summary":"written","success":true,)"
            R"("duration_ms":12},{"tool":"shell","params_summary":"{}","result_summary":"","success":false,)"
            R"("duration_ms":null}])");
  EXPECT_EQ(*stmt->text(5), "workagent");
  EXPECT_EQ(*stmt->text(6), "task_trace");
  EXPECT_EQ(*stmt->text(7), "c1,c2");
}

TEST_F(MemoryRowsTest, ColumnValuesReadBackByTheMappingRules) {
  struct Case {
    const char* name;
    std::string set;  // SQL assignment applied to the stored row
    // Nothing: the row must be unreadable. Otherwise a check of the mapped entry.
    std::function<void(const MemoryEntry&)> check;
  };
  // The cases fall into two groups. Some odd values fall back to a default or to nothing: an
  // unknown agent type reads as Leader, a NULL chain step as absent. Others make the whole row
  // unreadable: 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. Similar
  // columns can differ, as a blob is dropped in custom_agent_id but rejects the row in
  // task_chain_id.
  const Case cases[] = {
      {"unknown agent type", "agent_type = 'robot'", [](auto& e) { EXPECT_EQ(e.agent_type, AgentType::Leader); }},
      {"unknown kind", "kind = 'dream'", [](auto& e) { EXPECT_EQ(e.kind, MemoryKind::Conversation); }},
      {"steps not json", "execution_steps = 'not json'", [](auto& e) { EXPECT_TRUE(e.execution_steps.empty()); }},
      {"steps not an array", "execution_steps = '{\"tool\":1}'",
       [](auto& e) { EXPECT_TRUE(e.execution_steps.empty()); }},
      {"null tools", "tools_used = NULL", [](auto& e) { EXPECT_TRUE(e.tools_used.empty()); }},
      {"blob artifacts", "artifacts = X'00'", [](auto& e) { EXPECT_TRUE(e.artifacts.empty()); }},
      {"null children", "children_ids = NULL", [](auto& e) { EXPECT_TRUE(e.children_ids.empty()); }},
      {"empty pieces kept", "tags = 'a,,b'",
       [](auto& e) { EXPECT_EQ(e.tags, (std::vector<std::string>{"a", "", "b"})); }},
      {"empty tags", "tags = ''", [](auto& e) { EXPECT_TRUE(e.tags.empty()); }},
      {"non-zero flag", "success = 5, is_marked = -1", [](auto& e) { EXPECT_TRUE(e.success && e.is_marked); }},
      {"blob agent id", "custom_agent_id = X'2A'", [](auto& e) { EXPECT_EQ(e.custom_agent_id, std::nullopt); }},
      {"null chain step", "chain_step = NULL", [](auto& e) { EXPECT_EQ(e.chain_step, std::nullopt); }},
      {"goal type unchecked", "goal_type = 'general'", [](auto& e) { EXPECT_EQ(e.goal_type, "general"); }},
      {"null tags", "tags = NULL", nullptr},
      {"null summary", "summary = NULL", nullptr},
      {"negative sequence", "sequence = -1", nullptr},
      {"sequence above 32 bits", "sequence = 4294967296", nullptr},
      {"negative wall clock", "wall_clock_ms = -5", nullptr},
      {"text success", "success = 'yes'", nullptr},
      {"flag beyond 32 bits", "is_marked = 4294967296", nullptr},
      {"blob chain id", "task_chain_id = X'07'", nullptr},
      {"chain step beyond 32 bits", "chain_step = 4294967296", nullptr},
      {"blob intent", "intent = X'00'", nullptr},
      {"text agent type (blob)", "agent_type = X'6C'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM memory_entries");
    put(full_entry());
    // With the check constraints off, the UPDATE can plant values the table would otherwise
    // refuse. They are switched on again in the same call, so the next case's put is checked as
    // usual.
    exec("PRAGMA ignore_check_constraints = ON; UPDATE memory_entries SET " + c.set +
         " WHERE id = 'full-1'; PRAGMA ignore_check_constraints = OFF;");
    auto got = get("full-1");
    auto listed = get_entries_by_session(*db, "s1");
    ASSERT_TRUE(listed.has_value());
    // A case given nullptr holds an empty std::function, which tests false here.
    if (c.check) {
      ASSERT_TRUE(got.has_value());
      c.check(*got);
      EXPECT_EQ(listed->size(), 1u);
    } else {
      // get has already required the call itself to succeed, so an unreadable row is reported as
      // absent, not as an error. The session listing likewise skips it and still succeeds.
      EXPECT_FALSE(got.has_value());
      EXPECT_TRUE(listed->empty());
    }
  }
}

TEST_F(MemoryRowsTest, TagsAreJoinedWithCommasAndSplitAtEveryComma) {
  struct Case {
    std::vector<std::string> tags;
    std::string stored;
    std::vector<std::string> read;
  };
  // The separator is not escaped, so the round trip can lose information: the single tag "x,y" is
  // stored as x,y and comes back as two tags. An empty list is stored as an empty string and reads
  // back as no tags, not as one empty tag.
  const Case cases[] = {
      {{"a", "b"}, "a,b", {"a", "b"}},
      {{}, "", {}},
      {{"x,y"}, "x,y", {"x", "y"}},
  };
  for (const auto& c : cases) {
    MemoryEntry e = entry("t");
    e.tags = c.tags;
    put(e);
    auto guard = db->acquire();
    auto stmt = (*guard)->prepare("SELECT tags FROM memory_entries WHERE id = 't'");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(*stmt->text(0), c.stored);
    guard = db->acquire();
    EXPECT_EQ(get("t")->tags, c.read);
  }
}

TEST_F(MemoryRowsTest, StoringAnExistingIdReplacesEveryTableRow) {
  // The embedded text is intent, summary and output joined by single spaces. This entry has
  // neither of the last two, which leaves two trailing spaces; without them the lookup would miss
  // and no vector would be stored.
  set_vector("intent of r  ", {1, 0});
  put(entry("r", MemoryKind::TaskTrace, 1000));
  MemoryEntry again = full_entry();
  again.id = "r";
  // A creation time of its own shows that the second write's value is stored and the first one's
  // is not kept.
  again.created_at = "2030-01-01T00:00:00.000000+00:00";
  set_vector(again.intent + " " + again.summary + " " + *again.output, {0, 1});
  put(again);

  EXPECT_EQ(get("r"), again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'r'"), 1);
  // The count by id would also pass with the old text still indexed; matching words of the new
  // entry shows that the text was replaced.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE memory_fts_v4 MATCH 'full'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE memory_fts_v4 MATCH 'pattern'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings"), 1);

  auto guard = db->acquire();
  auto stmt = (*guard)->prepare("SELECT embedding FROM memory_embeddings WHERE id = 'r'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  const std::string blob = *stmt->blob(0);
  // The length is passed because the bytes begin with zeros, at which a plain C string would end.
  // The value is the second vector {0, 1}, so the first one, {1, 0}, was overwritten.
  EXPECT_EQ(blob, std::string("\x00\x00\x00\x00\x00\x00\x80\x3f", 8));  // 0.0f, 1.0f little-endian
}

TEST_F(MemoryRowsTest, RejectedGoalTypeLeavesNoRowsButKeepsTheProjectRegistration) {
  set_project("/work/alpha");
  set_vector("intent of g  ", {1, 0, 0});
  MemoryEntry ok = entry("g");
  ok.goal_type = "general";
  put(ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 1);

  // A session of its own, so that the session_meta row counted at the end cannot come from the
  // accepted entry "g".
  MemoryEntry bad = entry("bad", MemoryKind::Conversation, 1, "s-bad");
  bad.goal_type = "daydreaming";
  // With a vector available, the zero embedding count below means that none was left behind, not
  // that none could be made.
  set_vector("intent of bad  ", {0, 1, 0});
  auto st = insert_entry(*db, bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().to_string().find("CHECK constraint failed"), std::string::npos) << st.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id = 'bad'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'bad'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings WHERE id = 'bad'"), 0);
  // The session's registration outlives the failed insert, so it does not share the fate of the
  // entry's own rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_meta WHERE session_id = 's-bad'"), 1);
}

TEST_F(MemoryRowsTest, WithoutAnEmbedderEntriesAreStoredAndFoundByFullText) {
  MemoryEntry e = entry("plain");
  e.intent = "configure the printer driver";
  put(e);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings"), 0);
  auto found = search_entries_scored(*db, "printer", 10, std::nullopt, false, true);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"plain"});
}

// The embedder knows no vector for "intent of e1  ", and that must cost the entry its vector but
// not fail the put.
TEST_F(MemoryRowsTest, EmbeddingFailureStoresTheEntryWithoutAVector) {
  set_vector("some other text", {1, 0});  // an embedder exists but cannot embed this entry
  put(entry("e1"));
  EXPECT_TRUE(get("e1").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings"), 0);
}

TEST_F(MemoryRowsTest, DeleteRemovesEntryFullTextAndEmbeddingTogether) {
  set_vector("intent of d  ", {1, 0});
  set_vector("intent of k  ", {0, 1});
  set_vector("query", {1, 0});
  put(entry("d"));
  put(entry("k"));
  // A built nearest-neighbour index must forget the deleted entry too.
  auto before = search_entries_semantic(*db, "query", 5, std::nullopt, true);
  ASSERT_TRUE(before.has_value()) << before.error().to_string();
  // "d" has the same vector as the query, while "k" is at a right angle to it, so "d" ranks first
  // for as long as it is indexed.
  ASSERT_EQ(ids_of(*before).front(), "d");
  ASSERT_TRUE(delete_entry(*db, "d").has_value());
  // Deleting an id that was never stored counts as success.
  ASSERT_TRUE(delete_entry(*db, "never-stored").has_value());
  EXPECT_FALSE(get("d").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'd'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings WHERE id = 'd'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings WHERE id = 'k'"), 1);
  auto after = search_entries_semantic(*db, "query", 5, std::nullopt, true);
  ASSERT_TRUE(after.has_value());
  // The limit of 5 leaves room for both entries, so a "d" lingering in the index would show up
  // here.
  EXPECT_EQ(ids_of(*after), std::vector<std::string>{"k"});
}

TEST_F(MemoryRowsTest, DeleteIsAllOrNothing) {
  // The trigger below fires per deleted row. Without a stored vector there would be no row to
  // delete, and the delete would go through.
  set_vector("intent of d  ", {1, 0});
  put(entry("d"));
  // The embedding delete fails inside the transaction: the entry and its full-text row must stay.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON memory_embeddings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // ABORT undoes just the statement that raised it and leaves the transaction open with its
  // earlier changes. The entry and full-text rows survive because delete_entry rolls back the
  // whole transaction or has not yet touched them.
  EXPECT_FALSE(delete_entry(*db, "d").has_value());
  EXPECT_TRUE(get("d").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'd'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings WHERE id = 'd'"), 1);
}

TEST_F(MemoryRowsTest, NewEntriesTakeTheActiveAgentButEditsKeepTheStoredOwner) {
  set_agent("agent-A");
  put(entry("fresh"));
  EXPECT_EQ(get("fresh")->custom_agent_id, "agent-A");

  // No agent is active for these two puts, so "ownerless" is stored without an owner and
  // "other-owner" keeps the one set on it.
  set_agent(std::nullopt);
  put(entry("ownerless"));
  MemoryEntry other = entry("other-owner");
  other.custom_agent_id = "agent-B";
  put(other);

  set_agent("agent-A");
  // The first pair names its type so that the second can be written in bare braces.
  for (const auto& [id, owner] : {std::pair<std::string, std::optional<std::string>>{"ownerless", std::nullopt},
                                  {"other-owner", "agent-B"}}) {
    auto changed = update_entry(*db, id, [](MemoryEntry& e) { e.is_marked = true; });
    // The outer result tells whether the database work succeeded, the inner one whether the id
    // existed.
    ASSERT_TRUE(changed.has_value() && changed->has_value());
    EXPECT_EQ((*changed)->custom_agent_id, owner) << id;
    EXPECT_EQ(get(id)->custom_agent_id, owner) << id;
    EXPECT_TRUE(get(id)->is_marked);
  }
}

// A missing id is not an error: the call succeeds with an empty inner value, and the callback
// never runs.
TEST_F(MemoryRowsTest, UpdateOfAMissingIdWritesNothing) {
  bool called = false;
  auto changed = update_entry(*db, "ghost", [&](MemoryEntry&) { called = true; });
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 0);
}

TEST_F(MemoryRowsTest, EditChangesApplyInFieldOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    EntryEdit edit;
    std::vector<std::string> after;
  };
  // The first case depends on the order: the new tags replace "old" before the rating is appended
  // as user_rating_4. Applied the other way round, the replacement would wipe out the rating tag.
  // Setting block_injection to false removes both copies of its tag and keeps the order of the
  // rest.
  const Case cases[] = {
      {"new tags then rating", {"old"}, {.tags = std::vector<std::string>{"x", "y"}, .rating = 4},
       {"x", "y", "user_rating_4"}},
      {"unblock removes every block tag", {"a", "block_injection", "b", "block_injection"},
       {.block_injection = false}, {"a", "b"}},
      {"block appends", {"a"}, {.block_injection = true}, {"a", "block_injection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One id serves all cases; each put replaces the row the previous case left.
    MemoryEntry e = entry("edit");
    e.tags = c.before;
    put(e);
    auto changed = update_entry(*db, "edit", [&](MemoryEntry& m) { apply_entry_edit(m, c.edit); });
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(get("edit")->tags, c.after);
  }
  auto changed = update_entry(*db, "edit", [](MemoryEntry& m) {
    apply_entry_edit(m, {.intent = "new intent", .summary = "new summary", .marked = true});
  });
  ASSERT_TRUE(changed && *changed);
  auto stored = get("edit");
  EXPECT_EQ(stored->intent, "new intent");
  EXPECT_EQ(stored->summary, "new summary");
  EXPECT_TRUE(stored->is_marked);
  // The stored entry had an empty summary, so this match shows that an update rewrites the
  // full-text row as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE memory_fts_v4 MATCH 'summary'"), 1);
}

TEST_F(MemoryRowsTest, BackfillFillsIntentAndSummaryOfOldConversationsByCharacters) {
  std::string user;  // 150 characters, 450 bytes
  // Five characters of three bytes each, 30 times over. Both messages exceed the limits of 100 and
  // 300 characters, so the cuts show.
  for (int i = 0; i < 30; ++i) user += "数据库迁移";
  std::string assistant;  // 420 characters
  for (int i = 0; i < 60; ++i) assistant += "先补齐缺少的列";
  MemoryEntry old = entry("old", MemoryKind::Conversation);
  old.intent = "";
  old.user_message = user;
  old.assistant_message = assistant;
  old.output = "printer fixed";
  put(old);
  // Its summary is empty too, but it already has an intent, and the backfill passes over it.
  MemoryEntry has_intent = entry("kept");
  has_intent.user_message = "something";
  put(has_intent);
  MemoryEntry empty = entry("empty");
  empty.intent = "";
  put(empty);
  MemoryEntry trace = entry("trace", MemoryKind::TaskTrace);
  trace.intent = "";
  trace.user_message = "not a conversation";
  put(trace);

  auto first = backfill_conversation_index_fields(*db);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, 2u);  // "old" and "empty"
  auto filled = get("old");
  EXPECT_EQ(filled->intent, std::string(take_chars(user, 100)));
  // A cut at 100 bytes would end inside a character, since 33 characters take 99 bytes.
  EXPECT_EQ(filled->intent.size(), 300u);  // 100 three-byte characters
  EXPECT_EQ(filled->summary, std::string(take_chars(assistant, 300)));
  EXPECT_EQ(get("kept")->intent, "intent of kept");
  EXPECT_EQ(get("trace")->intent, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts_v4 WHERE id = 'old' AND intent != '' AND summary != ''"), 1);

  // "old" now has an intent and is no longer selected. "empty" had nothing to fill it from, so
  // each run selects and counts it again.
  auto second = backfill_conversation_index_fields(*db);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 1u);  // only the entry whose messages are both empty
}

TEST_F(MemoryRowsTest, SessionEntriesComeOldestFirst) {
  // Stored newest first, so the expected order must come from the wall clock and not from the
  // order of insertion.
  put(entry("late", MemoryKind::Conversation, 3000));
  put(entry("early", MemoryKind::Conversation, 1000));
  put(entry("elsewhere", MemoryKind::Conversation, 2000, "s2"));
  auto list = get_entries_by_session(*db, "s1");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"early", "late"}));
  EXPECT_TRUE(get_entries_by_session(*db, "nobody")->empty());
}

TEST_F(MemoryRowsTest, StoringRegistersTheSessionWithTheActiveProjectOnce) {
  set_project("/work/alpha");
  put(entry("a1"));
  // Both entries belong to session "s1". The first put ties it to alpha, and storing another entry
  // while beta is active must not move it.
  set_project("/work/beta");
  put(entry("a2"));
  auto tag = session_project_tag(*db, "s1");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, "tag:alpha");
}

TEST(MemoryRecords, NamesParseExactly) {
  EXPECT_EQ(memory::parse_agent_type("exec"), AgentType::Exec);
  // Names are matched case-sensitively, and the error quotes the rejected text.
  EXPECT_EQ(memory::parse_agent_type("Exec").error(), "unknown AgentType: Exec");
  EXPECT_EQ(memory::parse_memory_kind("task_trace"), MemoryKind::TaskTrace);
  EXPECT_EQ(memory::parse_memory_kind("trace").error(), "unknown MemoryKind: trace");
  auto fresh = MemoryEntry::create("id", "s", "t0", AgentType::Exec, MemoryKind::Pattern);
  EXPECT_EQ(fresh.created_at.substr(0, 2), "20");
  EXPECT_TRUE(fresh.created_at.ends_with("+00:00"));
  // This bound is a time in 2020 counted in milliseconds; a clock value in seconds would be about
  // a thousand times too small to pass.
  EXPECT_GT(fresh.wall_clock_ms, 1'600'000'000'000u);
  EXPECT_FALSE(fresh.custom_agent_id.has_value());
}

TEST(EmbeddingBlob, FloatsAreLittleEndianAndPartialTailsIgnored) {
  const std::vector<float> v = {1.0f, -2.5f};
  const std::string blob = encode_embedding(v);
  // 1.0f is 0x3F800000 and -2.5f is 0xC0200000, each written lowest byte first.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  // Ten bytes hold two whole floats; the last two bytes do not make a third and are dropped.
  EXPECT_EQ(decode_embedding(blob + "\x01\x02"), v);
}

}  // namespace
}  // namespace velkor::store::testing

namespace velkor::store::testing {
namespace {

TEST(EmbeddingIndexBuild, VectorsOfAnotherDimensionAreLeftOutAndFindNothing) {
  std::vector<EmbeddingIndex::Point> points = {{"a", {1, 0}}, {"odd", {1, 0, 0}}, {"b", {0, 1}}};
  auto index = EmbeddingIndex::build(std::move(points));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ((*index)->size(), 2u);
  // "odd" was given with exactly this vector, but it was left out at build time, and a query whose
  // dimension differs from the index's gets no hits.
  EXPECT_TRUE((*index)->search(std::vector<float>{1, 0, 0}, 5).empty());
  auto hits = (*index)->search(std::vector<float>{0, 1}, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "b");
  // Distances are squared: from {0, 1} to {1, 0} it is 1 + 1 = 2, with no square root taken.
  EXPECT_FLOAT_EQ(hits[1].distance_sq, 2.0f);
  // Building from no points is refused and does not yield an empty index.
  EXPECT_FALSE(EmbeddingIndex::build({}).has_value());
}

}  // namespace
}  // namespace velkor::store::testing
