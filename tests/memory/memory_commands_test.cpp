/*
 * Runs the memory commands by name through a CommandRegistry and checks the JSON they answer and,
 * in places, the rows they leave behind. Tests store entries and session rows through the fixture,
 * or by raw SQL where a state is easier to force that way, and then invoke commands bound to the
 * same database. Many expected orders rest on the creation times written into the entries. Some
 * tests also depend on the sequence of their own calls, because an earlier command changes what a
 * later one reads.
 */
#include <gtest/gtest.h>

#include <map>

#include "../store/store_fixture.hpp"
#include "memory/memory_commands.hpp"
#include "store/session.hpp"
#include "store/time_text.hpp"

namespace velkor::memory {
namespace {

using store::testing::StoreTest;

class MemoryCommandsTest : public StoreTest {
 protected:
  // The base fixture is constructed before this body runs, so db can be dereferenced here and the
  // commands are registered before a test starts.
  MemoryCommandsTest() { register_memory_commands(registry, *db); }

  CommandResult call(const char* name, Json args = Json::object()) { return registry.invoke(name, args); }

  // No score is set here, yet success shows up as one: the answers further down carry
  // quality_score 0.8 for a succeeded entry and 0.3 for a failed one. The min_quality cases depend
  // on that.
  MemoryEntry make(const std::string& id, const std::string& created, bool success, std::vector<std::string> tags = {},
                   MemoryKind kind = MemoryKind::Conversation) {
    // The numeric time depends only on the length of the text, not on the date in it. A
    // 25-character time such as 2024-01-01T00:00:01+00:00 gives 1700000000025, so entries with
    // times of equal length tie on it and their order has to come from created_at.
    MemoryEntry e = entry(id, kind, 1'700'000'000'000 + created.size());
    e.created_at = created;
    e.success = success;
    e.tags = std::move(tags);
    return e;
  }

  // Ids come back in the order of the answer, so comparing them checks sorting as well as
  // filtering. EXPECT is used because ASSERT cannot appear in a function that returns a value. A
  // refused call yields an empty list, but the EXPECT has already failed by then, so it cannot
  // pass for a filter with no matches.
  std::vector<std::string> listed_ids(const Json& filter) {
    auto r = call("list_memories", {{"filter", filter}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    std::vector<std::string> ids;
    if (r) {
      for (const auto& m : (*r)["memories"]) ids.push_back(m["id"]);
    }
    return ids;
  }

  CommandRegistry registry;
};

TEST_F(MemoryCommandsTest, ListFiltersSortsAndPages) {
  // The three tags are near misses of each other: "web_search", "web" and "Web". The filter for
  // tag "web" must return b alone, which shows that tags match whole and by case.
  put(make("a", "2024-01-01T00:00:01+00:00", true, {"web_search"}));
  put(make("b", "2024-01-01T00:00:03+00:00", false, {"web", "pdf"}));
  auto c = make("c", "2024-01-01T00:00:02+00:00", true, {"Web"});
  // Search, unlike the tag filter, ignores case: "Über" has to find this lowercase word, so
  // folding must also work beyond ASCII, and "PDF" has to find both this summary and the tag "pdf"
  // of b.
  c.summary = "über das PDF";
  put(c);

  auto all = call("list_memories");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ((*all)["total"], 3);
  EXPECT_EQ((*all)["offset"], 0);
  EXPECT_EQ((*all)["limit"], 50);
  // The newest created_at comes first: b at second 3, c at second 2, a at second 1. They were
  // stored as a, b, c, so insertion order would fail here.
  EXPECT_EQ(listed_ids(Json::object()), (std::vector<std::string>{"b", "c", "a"}));

  // Bounds and odd values are covered too. A min_quality of 0.3 keeps b, whose score is exactly
  // 0.3. The search "b,p" would only match if the tags "web" and "pdf" were joined into one text.
  // An unknown kind is ignored and lists everything, while a known kind without entries lists
  // nothing. A null tag counts as no filter, and an offset past the end gives an empty page.
  struct Case {
    Json filter;
    std::vector<std::string> want;
  } cases[] = {
      {{{"tag", "web"}}, {"b"}},
      {{{"min_quality", 0.5}}, {"c", "a"}},
      {{{"min_quality", 0.3}}, {"b", "c", "a"}},
      {{{"min_quality", 0.9}}, {}},
      {{{"search", "PDF"}}, {"b", "c"}},
      {{{"search", "Über"}}, {"c"}},
      {{{"search", "b,p"}}, {}},
      {{{"kind", "no-such-kind"}}, {"b", "c", "a"}},
      {{{"kind", "distill"}}, {}},
      {{{"limit", 0}}, {}},
      {{{"offset", 2}, {"limit", 5}}, {"a"}},
      {{{"offset", 9}}, {}},
      {{{"tag", nullptr}, {"limit", 1}}, {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_ids(c.filter), c.want) << c.filter.dump();

  // The total counts the matches before paging, so it stays 3 when a limit of 0 returns no
  // entries.
  auto paged = call("list_memories", {{"filter", {{"limit", 0}}}});
  EXPECT_EQ((*paged)["total"], 3);
  // A limit given as text is refused instead of being converted to a number.
  EXPECT_FALSE(call("list_memories", {{"filter", {{"limit", "5"}}}}).has_value());
}

TEST_F(MemoryCommandsTest, MarkedOnlyExcludesUnmarkedDistills) {
  // A distill entry gets no exemption from marked_only: this one is unmarked and must be missing
  // from the result.
  put(make("d", "2024-01-01T00:00:01+00:00", true, {}, MemoryKind::Distill));
  auto m = make("m", "2024-01-01T00:00:02+00:00", true);
  m.is_marked = true;
  put(m);
  EXPECT_EQ(listed_ids({{"marked_only", true}}), std::vector<std::string>{"m"});
}

TEST_F(MemoryCommandsTest, UpdateToggleAndDelete) {
  put(make("a", "2024-01-01T00:00:01+00:00", true, {"x"}));
  // One update shows where each value lands. The title is also written to intent, while the rating
  // and the injection block are appended as tags after the existing "x".
  auto r = call("update_memory", {{"id", "a"}, {"updates", {{"title", "T"}, {"user_rating", 4}, {"block_injection", true}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["title"], "T");
  EXPECT_EQ((*r)["intent"], "T");
  EXPECT_EQ((*r)["tags"], (Json{"x", "user_rating_4", "block_injection"}));
  // The answer's own user_rating and block_injection fields do not change with those tags, so a
  // reader of the answer has to look in the tags for them.
  EXPECT_EQ((*r)["user_rating"], Json(nullptr));
  EXPECT_EQ((*r)["block_injection"], false);
  // Tags are appended without looking for earlier ones: the old rating stays beside the new one,
  // and block_injection is now there twice.
  r = call("update_memory", {{"id", "a"}, {"updates", {{"user_rating", 5}, {"block_injection", true}}}});
  EXPECT_EQ((*r)["tags"], (Json{"x", "user_rating_4", "block_injection", "user_rating_5", "block_injection"}));
  // Switching the block off removes both copies of the tag and leaves the ratings alone. Removing
  // just the first copy would fail here.
  r = call("update_memory", {{"id", "a"}, {"updates", {{"block_injection", false}}}});
  EXPECT_EQ((*r)["tags"], (Json{"x", "user_rating_4", "user_rating_5"}));
  EXPECT_EQ(call("update_memory", {{"id", "zz"}, {"updates", Json::object()}}).error(), "未找到记忆条目: zz");
  // A rating of 300 fails the whole call. It is neither clamped nor stored.
  EXPECT_FALSE(call("update_memory", {{"id", "a"}, {"updates", {{"user_rating", 300}}}}).has_value());

  // Two toggles in a row must return the entry to unmarked, which shows that the first one was
  // saved and not merely answered.
  EXPECT_EQ((*call("toggle_mark_memory", {{"id", "a"}}))["is_marked"], true);
  EXPECT_EQ((*call("toggle_mark_memory", {{"id", "a"}}))["is_marked"], false);
  EXPECT_EQ(call("toggle_mark_memory", {{"id", "zz"}}).error(), "未找到记忆条目: zz");

  // Deleting an unknown id answers null just like a real deletion, so the answer cannot tell them
  // apart. The row count below is what proves that "a" is gone.
  EXPECT_EQ(*call("delete_memory", {{"id", "zz"}}), Json(nullptr));
  EXPECT_EQ(*call("delete_memory", {{"id", "a"}}), Json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 0);
}

TEST_F(MemoryCommandsTest, ADatabaseFailingMidReadIsReportedNotShownAsFewerOrMissingEntries) {
  // Rows of a page each; the page of "e3" is then damaged as a failing disk damages one.
  for (int i = 1; i <= 5; ++i) {
    auto e = make("e" + std::to_string(i), "2024-01-01T00:00:0" + std::to_string(i) + "+00:00", true);
    e.user_message = std::string(3000, static_cast<char>('a' + i));
    put(e);
  }
  break_page_of_entry("e3");
  CommandRegistry reopened;  // the fixture's registry names the database as it was before
  register_memory_commands(reopened, *db);

  // The list and the session detail meet the damage while reading several rows, the other two
  // while looking up the damaged entry itself. The first two could otherwise return a shorter
  // list, the others a false "not found".
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"list_memories", Json::object()},
      {"toggle_mark_memory", {{"id", "e3"}}},
      {"update_memory", {{"id", "e3"}, {"updates", {{"is_marked", true}}}}},
      {"get_session_detail", {{"sessionId", "s1"}}},
  };
  // An answer of whatever content is a failure here, and it is printed so that a partial list can
  // be recognised. The loop goes on, so one bad command does not hide the next.
  for (const auto& c : cases) {
    auto r = reopened.invoke(c.command, c.args);
    if (r) {
      ADD_FAILURE() << c.command << " answered " << r->dump();
      continue;
    }
    // "malformed" is part of SQLite's own message for a corrupt database, so finding it shows that
    // the database error reached the caller.
    EXPECT_NE(r.error().find("malformed"), std::string::npos) << c.command << ": " << r.error();
    EXPECT_EQ(r.error().find("未找到记忆条目"), std::string::npos) << c.command << ": " << r.error();
  }
}

TEST_F(MemoryCommandsTest, StatisticsOnEmptyAndFilledDatabase) {
  EXPECT_EQ(*call("get_memory_stats"),
            (Json{{"total_entries", 0}, {"patterns", 0}, {"skills", 0}, {"principles", 0}, {"templates", 0}, {"seeds", 0}}));
  auto overview = call("get_memory_overview");
  ASSERT_TRUE(overview.has_value());
  // With no entries there is nothing to divide by, so the rate must come out as 0.0, and the
  // oldest time as 0.
  EXPECT_EQ((*overview)["success_rate"], 0.0);
  EXPECT_EQ((*overview)["oldest_ms"], 0);
  EXPECT_EQ(*call("get_timeline_index_stats"),
            (Json{{"total_entries", 0}, {"total_sessions", 0}, {"successful", 0}, {"failed", 0}, {"by_intent", Json::object()}}));

  // This entry has pattern text but is a conversation, while "b" is of kind Pattern without any
  // text. get_memory_stats counts entries by the text and get_memory_overview by the kind, so both
  // report 1 here but for different entries. The exact-bytes test below separates them: there the
  // same sort of entry as this one gives 1 and 0.
  auto with_pattern = make("a", "t1", true);
  with_pattern.pattern = "p";
  put(with_pattern);
  put(make("b", "t2", false, {}, MemoryKind::Pattern));
  auto other_session = make("c", "t3", true, {}, MemoryKind::Distill);
  other_session.session_id = "s2";
  put(other_session);
  // A value of 2 can only be forced by raw SQL, since the entry field is a bool. Such a row counts
  // as neither successful nor failed: the timeline reports 1 and 1 out of 3 entries, and the
  // success rate is 1 of 3, rounded to 33.3.
  exec("UPDATE memory_entries SET success = 2 WHERE id = 'c'");

  EXPECT_EQ((*call("get_memory_stats"))["patterns"], 1);
  overview = call("get_memory_overview");
  EXPECT_EQ((*overview)["total_entries"], 3);
  EXPECT_EQ((*overview)["success_rate"], 33.3);
  EXPECT_EQ((*overview)["pattern_count"], 1);
  EXPECT_EQ((*overview)["distill_count"], 1);
  EXPECT_GT((*overview)["db_size_bytes"].get<std::uint64_t>(), 0u);
  auto timeline = call("get_timeline_index_stats");
  // Entries a and b share the default session and c has its own, which makes two sessions.
  EXPECT_EQ((*timeline)["total_sessions"], 2);
  EXPECT_EQ((*timeline)["successful"], 1);
  EXPECT_EQ((*timeline)["failed"], 1);
  // Despite its name, by_intent is keyed by the kind of the entry, not by its intent text.
  EXPECT_EQ((*timeline)["by_intent"]["pattern"], 1);

  EXPECT_EQ(call("delete_knowledge_item", {{"category", ""}, {"id", "x"}}).error(), "不支持的分类");
}

TEST_F(MemoryCommandsTest, SessionHistoryFromRowsAggregatesAndOrphans) {
  EXPECT_EQ(*call("get_session_history"), Json::array());

  store::SessionRow row;
  row.id = "row-with-summary";
  row.created_at = row.updated_at = "2024-05-01T10:00:00+00:00";
  // The 5 is chosen to differ from the 3 conversations stored below, so the test can tell that
  // entry_count is counted from entries and not taken from this field.
  row.message_count = 5;
  row.summary = "from row";
  ASSERT_TRUE(store::upsert_session(*db, row));
  // The copy keeps the summary "from row", but with a message_count of 0 that summary is not used:
  // the title expected below comes from the session's distill entry.
  store::SessionRow bare = row;
  bare.id = "bare";
  bare.message_count = 0;
  bare.updated_at = "2024-04-01T10:00:00+00:00";
  ASSERT_TRUE(store::upsert_session(*db, bare));

  for (int i = 0; i < 3; ++i) put(make("rc" + std::to_string(i), "2024-05-01T09:00:0" + std::to_string(i) + "+00:00", false));
  for (int i = 0; i < 2; ++i) {
    auto t = make("rt" + std::to_string(i), "2024-05-01T09:01:00+00:00", false, {}, MemoryKind::TaskTrace);
    put(t);
  }
  // This moves every entry stored so far, so it has to run before the entries of the other
  // sessions are put, or they would be moved as well.
  exec("UPDATE memory_entries SET session_id = 'row-with-summary'");

  auto conv = make("b1", "2024-03-01T00:00:01+00:00", false);
  conv.session_id = "bare";
  conv.user_message = "first question";
  put(conv);
  // The distill supplies the title in place of "first question" and is the one successful entry of
  // its session, so it also turns success to true. It is not counted as a turn: entry_count stays
  // 1.
  auto distill = make("b2", "2024-03-01T00:00:02+00:00", true, {}, MemoryKind::Distill);
  distill.session_id = "bare";
  distill.summary = "distilled title";
  put(distill);

  // No session row exists for this one, so its line is built from the entry alone. The half second
  // also checks the time format: ".5+00:00" must come out as ".500Z".
  auto orphan = make("o1", "2024-06-01T00:00:00.5+00:00", false);
  orphan.session_id = "orphan";
  orphan.user_message = "orphan question";
  put(orphan);
  // A session with nothing but an ordinary task trace is left out, which is why three lines are
  // expected from four sessions.
  auto trace_only = make("o2", "2024-06-01T00:00:00+00:00", true, {}, MemoryKind::TaskTrace);
  trace_only.session_id = "trace-only";
  put(trace_only);

  auto history = call("get_session_history");
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 3u) << history->dump(2);
  // Lines run from the newest session to the oldest. The session with a row shows the row's
  // updated_at of 10:00, not the 09:00 times of its entries.
  EXPECT_EQ((*history)[0]["session_id"], "orphan");
  EXPECT_EQ((*history)[0]["timestamp"], "2024-06-01T00:00:00.500Z");
  EXPECT_EQ((*history)[0]["success"], false);
  EXPECT_EQ((*history)[1]["session_id"], "row-with-summary");
  EXPECT_EQ((*history)[1]["user_message"], "from row");
  EXPECT_EQ((*history)[1]["entry_count"], 3);
  EXPECT_EQ((*history)[1]["tool_call_count"], 2);
  EXPECT_EQ((*history)[1]["timestamp"], "2024-05-01T10:00:00Z");
  EXPECT_EQ((*history)[2]["session_id"], "bare");
  EXPECT_EQ((*history)[2]["user_message"], "distilled title");
  EXPECT_EQ((*history)[2]["success"], true);
  EXPECT_EQ((*history)[2]["entry_count"], 1);
}

// A chat started from a workflow keeps one trace per turn (the workflow agent's, naming every tool it
// called) and no conversation entry: its turns and tool calls are counted from those, with or without a
// summary row in the sessions table; a sub-task's trace inside it adds nothing.
TEST_F(MemoryCommandsTest, SessionHistoryCountsAChatStartedFromAWorkflow) {
  // Turn n is stamped with second n, which fixes what counts as the first question and the last
  // answer of a session.
  auto turn = [&](const std::string& session, int n, std::vector<std::string> tools) {
    auto e = make(session + "-t" + std::to_string(n), "2024-05-02T09:00:0" + std::to_string(n) + "+00:00", true, {},
                  MemoryKind::TaskTrace);
    e.session_id = session;
    e.agent_type = AgentType::Workagent;
    e.intent = e.user_message = "workflow question " + std::to_string(n);
    e.assistant_message = "workflow answer " + std::to_string(n);
    e.tools_used = std::move(tools);
    put(e);
  };
  store::SessionRow row;
  row.id = "wf-with-row";
  row.created_at = row.updated_at = "2024-05-02T10:00:00+00:00";
  row.message_count = 6;
  row.summary = "运行工作流";
  ASSERT_TRUE(store::upsert_session(*db, row));
  store::SessionRow bare = row;
  bare.id = "wf-bare";
  bare.message_count = 0;
  bare.summary = "";
  ASSERT_TRUE(store::upsert_session(*db, bare));
  for (const std::string session : {"wf-with-row", "wf-bare", "wf-orphan"}) {
    // Repeated tools count each time: 3 calls here, none in the second turn and 1 in the third
    // make the expected 4. Counting distinct names would give 3.
    turn(session, 1, {"Read", "Write", "Read"});
    turn(session, 2, {});
    turn(session, 3, {"workflow_run"});
  }
  // It sits in the session that has a row, where counting it would raise entry_count from 3 to 4.
  // It differs from the turns by its agent type, Exec instead of Workagent.
  auto sub = make("wf-sub", "2024-05-02T09:00:04+00:00", true, {}, MemoryKind::TaskTrace);
  sub.session_id = "wf-with-row";
  sub.agent_type = AgentType::Exec;
  put(sub);

  auto history = call("get_session_history");
  ASSERT_TRUE(history.has_value()) << history.error();
  std::map<std::string, Json> by_id;
  // Lines are looked up by session id because two of these sessions share the same updated_at, so
  // their relative order is not something to assert.
  for (const auto& line : *history) by_id[line["session_id"]] = line;
  for (const char* session : {"wf-with-row", "wf-bare", "wf-orphan"}) {
    SCOPED_TRACE(session);
    // The check must come before the lookups, since operator[] on a map would insert a null entry
    // for a missing session.
    ASSERT_TRUE(by_id.contains(session)) << history->dump(2);
    EXPECT_EQ(by_id[session]["entry_count"], 3);
    EXPECT_EQ(by_id[session]["tool_call_count"], 4);
  }
  EXPECT_EQ(by_id["wf-with-row"]["user_message"], "运行工作流");
  EXPECT_EQ(by_id["wf-bare"]["user_message"], "workflow question 1");
  EXPECT_EQ(by_id["wf-bare"]["last_assistant_message"], "workflow answer 3");
}

// A conversation stored as a snapshot gets each later turn added to that snapshot, which leaves its row as it
// was: it is still among the most recent sessions when more than the listed number were stored since it began.
TEST_F(MemoryCommandsTest, SessionHistoryKeepsAConversationStillBeingAddedTo) {
  const std::string base = "{\"id\":\"ongoing\"}";
  ASSERT_TRUE(store::upsert_snapshot(*db, "ongoing", "leader", base));
  auto turn = make("ongoing-1", "2023-11-14T22:13:20+00:00", true);
  turn.session_id = "ongoing";
  turn.user_message = "ongoing question";
  put(turn);

  // The clock moves first so that the other sessions are dated one second after the ongoing one.
  clock.advance(std::chrono::seconds(1));
  const std::string later = store::rfc3339_utc(clock.wall_now());
  // The recursion starts at 1 and stops at kHistorySessionRows, so exactly that many newer rows
  // are inserted, enough to push the ongoing session out of the list by date of its row. They have
  // no entries and no messages, so they produce no lines of their own, and a single line is
  // expected below.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(kHistorySessionRows) +
       ") INSERT INTO sessions (id, parent_id, depth, created_at, updated_at, message_count, token_count, summary) "
       "SELECT 'other-' || i, NULL, 0, '" + later + "', '" + later + "', 0, 0, '' FROM n");

  clock.advance(std::chrono::seconds(1));
  // The base is 16 bytes long and the cut at 15 falls just before its closing brace, so kept part,
  // addition and suffix spell {"id":"ongoing","turn":2}. Size and hash have to describe the same
  // base that was stored above.
  const store::SnapshotAddition next{.base_size = base.size(), .base_hash = store::snapshot_hash(base),
                                     .cut = base.size() - 1, .added = ",\"turn\":2", .suffix = "}"};
  ASSERT_TRUE(store::append_snapshot(*db, "ongoing", next));

  auto history = call("get_session_history");
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 1u) << history->dump(2);
  EXPECT_EQ((*history)[0]["session_id"], "ongoing");
  EXPECT_EQ((*history)[0]["user_message"], "ongoing question");
}

TEST_F(MemoryCommandsTest, SessionDetailFiltersAndOrders) {
  // The tweak runs before the entry is stored, so each case states only the fields that matter to
  // it. Entries start as failed, which the "tool x failed" cases rely on.
  auto add = [&](const std::string& id, MemoryKind kind, const std::string& created, auto tweak) {
    auto e = make(id, created, false, {}, kind);
    tweak(e);
    put(e);
  };
  add("p", MemoryKind::Pattern, "2024-01-01T00:00:05+00:00", [](MemoryEntry& e) { e.user_message = "pattern msg"; });
  // 500 characters are stored so that the cut to 200 behind the prefix is visible in the answer.
  // The next entry, a distill without a summary, has nothing to show and is dropped.
  add("d", MemoryKind::Distill, "2024-01-01T00:00:01+00:00", [](MemoryEntry& e) { e.summary = std::string(500, 'x'); });
  add("empty-d", MemoryKind::Distill, "2024-01-01T00:00:01+00:00", [](MemoryEntry&) {});
  // The three traces differ by one condition each. This one failed with this exact text and is
  // dropped. The next has the same text but succeeded, and the third begins with a capital T, so
  // both are kept.
  add("t-fail", MemoryKind::TaskTrace, "2024-01-01T00:00:02+00:00", [](MemoryEntry& e) { e.assistant_message = "tool x failed"; });
  add("t-ok", MemoryKind::TaskTrace, "2024-01-01T00:00:03+00:00", [](MemoryEntry& e) {
    e.assistant_message = "tool x failed";
    e.success = true;
  });
  add("t-cap", MemoryKind::TaskTrace, "2024-01-01T00:00:00+00:00", [](MemoryEntry& e) { e.assistant_message = "Tool x failed"; });
  add("c", MemoryKind::Conversation, "2024-01-01T00:00:09+00:00", [](MemoryEntry& e) { e.tools_used = {"Read"}; });

  auto detail = call("get_session_detail", {{"sessionId", "s1"}});
  ASSERT_TRUE(detail.has_value()) << detail.error();
  std::vector<std::string> ids;
  for (const auto& d : *detail) ids.push_back(d["id"]);
  // Kinds are grouped before time counts: the conversation leads although it is the newest at
  // second 9, then come traces, distill and pattern. Inside the traces the older one is first,
  // second 0 before second 3.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "t-cap", "t-ok", "d", "p"}));
  // Entry c has no user message, so its intent stands in for it.
  EXPECT_EQ((*detail)[0]["user_message"], "intent of c");
  EXPECT_EQ((*detail)[0]["steps_summary"], Json{"Read"});
  EXPECT_EQ((*detail)[3]["user_message"], "[提炼] " + std::string(200, 'x'));
  EXPECT_EQ((*detail)[4]["user_message"], "pattern msg");
  EXPECT_EQ(*call("get_session_detail", {{"sessionId", "none"}}), Json::array());
}

TEST_F(MemoryCommandsTest, RatingBands) {
  auto rated = [&](int rating, const std::string& tools, const std::string& comment, const std::string& steps) {
    auto r = call("submit_execution_rating", {{"goal", "G"}, {"rating", rating}, {"comment", comment},
                                              {"toolsSummary", tools}, {"stepsJson", steps}, {"sessionId", "s9"}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    auto entries = store::get_entries_by_session(*db, "s9");
    EXPECT_TRUE(entries.has_value() && !entries->empty());
    MemoryEntry e = entries->back();
    // Clearing the table after each rating keeps back() from picking an entry of an earlier call,
    // as all of them use session s9.
    exec("DELETE FROM memory_entries");
    return std::pair{r.value_or(Json()), e};
  };

  auto [five, e5] = rated(5, "Glob, Read, Write", "", "");
  EXPECT_EQ(five, "策略已保存 (5⭐)");
  EXPECT_EQ(e5.intent, "[策略] 5⭐ · G");
  EXPECT_EQ(e5.summary, "用户评分 5⭐ | 可复用策略: ");
  EXPECT_EQ(e5.tags, (std::vector<std::string>{"user_rating", "rating_5", "positive", "strategy", "high_quality", "check_pattern"}));
  EXPECT_EQ(e5.pattern, "G\nGlob → Read → Write");
  EXPECT_TRUE(e5.success);
  EXPECT_EQ(e5.kind, MemoryKind::Pattern);
  EXPECT_TRUE(e5.id.starts_with("rating-s9-"));

  Json steps = Json::array();
  for (int i = 0; i < 25; ++i) steps.push_back({{"tool", "t" + std::to_string(i)}});
  steps.push_back({{"tool", ""}});
  // 27 steps go in. The one with a blank tool is dropped first, leaving 26, and then the last 20
  // are kept, so the list runs from t6 to "last". Cutting before dropping would start at t7. This
  // step also gives an error and a duration, while the others show the defaults: success true and
  // "{}" as parameters.
  steps.push_back({{"tool", "last"}, {"error", "boom"}, {"success", false}, {"durationMs", 7}});
  auto [four, e4] = rated(4, "A,B", "note", steps.dump());
  EXPECT_EQ(four, "策略已保存 (4⭐)");
  // One tool named "A,B": the pattern shows it whole (the row itself joins tools with commas).
  ASSERT_EQ(e4.execution_steps.size(), 20u);
  EXPECT_EQ(e4.execution_steps.front().tool, "t6");
  EXPECT_EQ(e4.execution_steps.back().result_summary, "boom");
  EXPECT_EQ(e4.execution_steps.back().duration_ms, 7u);
  EXPECT_EQ(e4.execution_steps.front().params_summary, "{}");
  EXPECT_TRUE(e4.execution_steps.front().success);
  EXPECT_EQ(e4.pattern, "G\n→ note\nA,B");

  // The same steps are sent again, but at 3 stars neither steps nor a pattern are kept. Both
  // belong to the strategies saved for 4 and 5 stars.
  auto [three, e3] = rated(3, "", "ok", steps.dump());
  EXPECT_EQ(three, "点评已保存 (3⭐)");
  EXPECT_EQ(e3.tags, (std::vector<std::string>{"user_rating", "rating_3", "neutral"}));
  EXPECT_TRUE(e3.execution_steps.empty());
  EXPECT_FALSE(e3.pattern.has_value());

  auto [one, e1] = rated(1, "X, , Y", "bad", "");
  EXPECT_EQ(one, "已记录反馈 (1⭐)");
  EXPECT_FALSE(e1.success);
  // The tools text is split at commas followed by a space, and the blank piece in the middle is
  // dropped.
  EXPECT_EQ(e1.tools_used, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(e1.tags, (std::vector<std::string>{"user_rating", "rating_1", "negative", "error_record"}));
  EXPECT_EQ(e1.summary, "用户评分 1⭐ | 需改进: bad");

  // Steps that are not valid JSON do not stop a rating from being saved.
  auto anon = call("submit_execution_rating", {{"goal", "G"}, {"rating", 2}, {"comment", ""}, {"toolsSummary", ""},
                                               {"stepsJson", "{"}, {"sessionId", ""}});
  ASSERT_TRUE(anon.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id LIKE 'rating-user-rating-%' AND session_id LIKE 'user-rating-%'"), 1);
  // 256 is refused outright, so it cannot wrap around to a small rating.
  EXPECT_FALSE(call("submit_execution_rating", {{"goal", "G"}, {"rating", 256}, {"comment", ""}, {"toolsSummary", ""},
                                                {"stepsJson", ""}, {"sessionId", ""}})
                   .has_value());
}

// The exact bytes each answer carries to the page, calls made in order on one database: keys in their order,
// integers as integers, null and empty lists where the page reads them.
TEST_F(MemoryCommandsTest, AnswersKeepTheirExactBytes) {
  auto a = make("a", "2024-01-01T00:00:01+00:00", true, {"x", "y"});
  a.pattern = "p";
  a.goal_type = "code_generation";
  put(a);
  auto b = make("b", "2024-01-02T00:00:01+00:00", false, {}, MemoryKind::Distill);
  b.session_id = "s2";
  b.summary = "distilled";
  put(b);
  struct Case {
    const char* command;
    Json args;
    const char* want;
  };
  // The order matters: the update leaves summary "S" on a, the toggle marks b, and b is deleted
  // last, so the overview after the loop sees one entry. The history lists s1 only, because s2
  // holds nothing but a distill. It also rewrites the time with a Z, while the detail keeps the
  // stored +00:00.
  const Case cases[] = {
      {"list_memories", {{"filter", {{"limit", 1}, {"offset", 1}}}}, R"({"memories":[{"id":"a","session_id":"s1","kind":"conversation","agent_type":"leader","goal_type":"code_generation","title":"intent of a","intent":"intent of a","summary":"","tags":["x","y"],"quality_score":0.8,"user_rating":null,"is_marked":false,"block_injection":false,"pattern":"p","created_at":"2024-01-01T00:00:01+00:00","updated_at":"2024-01-01T00:00:01+00:00"}],"total":2,"offset":1,"limit":1})"},
      {"list_memories", {{"filter", {{"tag", "none"}}}}, R"({"memories":[],"total":0,"offset":0,"limit":50})"},
      {"update_memory", {{"id", "a"}, {"updates", {{"summary", "S"}}}}, R"({"id":"a","session_id":"s1","kind":"conversation","agent_type":"leader","goal_type":"code_generation","title":"intent of a","intent":"intent of a","summary":"S","tags":["x","y"],"quality_score":0.8,"user_rating":null,"is_marked":false,"block_injection":false,"pattern":"p","created_at":"2024-01-01T00:00:01+00:00","updated_at":"2024-01-01T00:00:01+00:00"})"},
      {"toggle_mark_memory", {{"id", "b"}}, R"({"id":"b","session_id":"s2","kind":"distill","agent_type":"leader","goal_type":null,"title":"intent of b","intent":"intent of b","summary":"distilled","tags":[],"quality_score":0.3,"user_rating":null,"is_marked":true,"block_injection":false,"pattern":null,"created_at":"2024-01-02T00:00:01+00:00","updated_at":"2024-01-02T00:00:01+00:00"})"},
      {"get_memory_stats", Json::object(), R"({"total_entries":2,"patterns":1,"skills":0,"principles":0,"templates":0,"seeds":0})"},
      {"get_timeline_index_stats", Json::object(), R"({"total_entries":2,"total_sessions":2,"successful":1,"failed":1,"by_intent":{"conversation":1,"distill":1}})"},
      {"get_session_history", Json::object(), R"([{"session_id":"s1","user_message":"intent of a","intent":"intent of a","last_assistant_message":"","entry_count":1,"tool_call_count":0,"timestamp":"2024-01-01T00:00:01Z","success":true,"tags":[]}])"},
      {"get_session_detail", {{"sessionId", "s1"}}, R"([{"id":"a","kind":"conversation","user_message":"intent of a","assistant_message":"","steps_summary":[],"goal_type":"code_generation","timestamp":"2024-01-01T00:00:01+00:00","success":true}])"},
      {"get_session_detail", {{"sessionId", "none"}}, R"([])"},
      {"delete_memory", {{"id", "b"}}, R"(null)"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    if (!r) {
      ADD_FAILURE() << c.command << ": " << r.error();
      continue;
    }
    // Comparing the dumped text and not the parsed value is what catches a changed key order, or
    // 100 in place of 100.0.
    EXPECT_EQ(r->dump(), c.want) << c.command << " " << c.args.dump();
  }
  auto overview = call("get_memory_overview");
  ASSERT_TRUE(overview.has_value()) << overview.error();
  (*overview)["db_size_bytes"] = 0;  // the file's size is SQLite's business
  EXPECT_EQ(overview->dump(), R"({"total_entries":1,"success_rate":100.0,"db_size_bytes":0,"embedded_count":0,"oldest_ms":1700000000025,"newest_ms":1700000000025,"distill_count":0,"pattern_count":0})");
}

}  // namespace
}  // namespace velkor::memory
