/*
 * Fills a real database in a temporary folder with small entries and checks the text that the
 * memory tools return for them. A search takes one of several roads: by words, by tag, by filter
 * alone or by vectors. The tests tell them apart through which entries come back, in what order
 * and with what closing count. Task traces are left out of searches and recent lists unless their
 * kind is asked for. The later tests cover a damaged database file, session ids shortened by the
 * journal, and services that have no database.
 */
#include "agent_tools/memory_tools.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../store/store_fixture.hpp"
#include "agent_tools/memory_journal.hpp"
#include "annotation/store.hpp"
#include "store/memory.hpp"
#include "support/fake_clock.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

using memory::AgentType;
using memory::MemoryEntry;
using memory::MemoryKind;
using store::testing::FakeServices;
using testing::refused;
using testing::succeeded;

class MemoryToolsTest : public ::testing::Test {
 protected:
  // The database runs on the hooks of fake, so a test steers the embedder by changing fake after
  // construction. An AnnotationStore is built anew on each call over the one annotations file,
  // which lets a test add an annotation through a store of its own and have the tools find it.
  MemoryToolsTest() {
    store::DatabaseOptions options;
    options.path = dir.path() / "velkor.db";
    options.hooks = store::testing::hooks_for(fake);
    services.database = std::make_shared<store::Database>(std::move(options));
    services.annotations = [this] { return annotation::AnnotationStore(annotations); };
  }

  // Inserts an entry and returns a copy, so a test can change it and insert it again under the
  // same id. created_at is the same for all entries; order comes from ms alone. The intent is made
  // from the id, which matters where a test has to know the embedded text.
  MemoryEntry put(const std::string& id, const std::string& summary, std::uint64_t ms,
                  MemoryKind kind = MemoryKind::Conversation, const std::string& session = "s1",
                  const std::string& turn = "t1", std::vector<std::string> tags = {}) {
    MemoryEntry e;
    e.id = id;
    e.session_id = session;
    e.turn_id = turn;
    e.created_at = "2024-05-06T07:08:09+00:00";
    e.wall_clock_ms = ms;
    e.kind = kind;
    e.summary = summary;
    e.intent = "intent " + id;
    e.success = true;
    e.tags = std::move(tags);
    auto st = store::insert_entry(*services.database, e);
    // What follows << is evaluated only when the check fails, so error() is never asked of a
    // successful insert.
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
    return e;
  }
  // Registers the vector for one exact text and switches the embedder on. The lock guards the maps
  // and flags that the database's hooks share with the test.
  void set_vector(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(fake->mutex);
    fake->embedder_available = true;
    fake->vectors[text] = std::move(v);
  }

  testing::UtcZone utc;
  // Members are destroyed in reverse order, so services lets go of the database before the folder
  // holding its file goes away. annotations takes its path from dir and must stay below it.
  velkor::testing::TempDir dir;
  std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>();
  annotation::AnnotationFile annotations{dir.path() / "annotations.json"};
  MemoryToolServices services;
};

TEST(FormatEntry, OneLinePerEntry) {
  testing::UtcZone utc;
  MemoryEntry base;
  base.session_id = "s";
  base.turn_id = "3";
  base.created_at = "2024-05-06T07:08:09.5+00:00";
  base.agent_type = AgentType::Exec;
  base.kind = MemoryKind::Pattern;
  base.intent = "the intent";
  // Each case changes a fresh copy of base, so no case sees what an earlier one set.
  struct Case {
    const char* name;
    std::function<void(MemoryEntry&)> change;
    bool score;
    const char* line;
  };
  // The text shown is the first one that is set: the summary, then the pattern before the output,
  // and the intent as the last resort. A pattern that is set but empty still wins, which leaves
  // two spaces before the bar. A time that does not parse leaves its place empty in the same way.
  // The score 0.254 is printed as 0.25, and only where the case asks for it.
  const Case cases[] = {
      {"intent when nothing else", [](MemoryEntry&) {}, false, "[s]#3 05-06 07:08 ✗ [exec/pattern] the intent |"},
      {"summary first, line feeds flattened, score with two decimals",
       [](MemoryEntry& e) { e.summary = "a\nb"; e.success = true; }, true, "[s]#3 05-06 07:08 ✓ [exec/pattern] 0.25 a b |"},
      {"an empty pattern wins over the output", [](MemoryEntry& e) { e.pattern = ""; e.output = "out"; }, false,
       "[s]#3 05-06 07:08 ✗ [exec/pattern]  |"},
      {"five tags of seven", [](MemoryEntry& e) { e.tags = {"a", "b", "c", "d", "e", "f", "g"}; }, false,
       "[s]#3 05-06 07:08 ✗ [exec/pattern] the intent | | #a #b #c #d #e"},
      {"a time that does not parse", [](MemoryEntry& e) { e.created_at = "yesterday"; }, false,
       "[s]#3  ✗ [exec/pattern] the intent |"},
  };
  for (const Case& c : cases) {
    MemoryEntry e = base;
    c.change(e);
    EXPECT_EQ(format_entry(e, c.score, 0.254f), c.line) << c.name;
  }
  MemoryEntry long_text = base;
  long_text.summary = std::string(600, 'x');
  // A run of 501 x must not occur, so at most 500 of the 600 characters are shown.
  EXPECT_EQ(format_entry(long_text, false, 0).find(std::string(501, 'x')), std::string::npos);
}

TEST(MemoryKindParam, AcceptsTheFiveNamesExactly) {
  // The result has three states: no kind given, a kind, or a finished ToolResult with the refusal.
  // A value that is not a string counts as not given, while a string has to match in case as well,
  // so Pattern is refused.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_kind_param(Json::object())));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_kind_param({{"kind", 3}})));
  EXPECT_EQ(std::get<MemoryKind>(parse_kind_param({{"kind", "snapshot"}})), MemoryKind::Snapshot);
  const auto bad = parse_kind_param({{"kind", "Pattern"}});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(bad));
  EXPECT_EQ(std::get<ToolResult>(bad).error, "非法 kind: 'Pattern'，可选值: conversation / task_trace / distill / pattern / snapshot");
  // Decides whether a query may be looked up as a tag. An underscore is allowed, a space or a
  // Chinese character is not, and the empty string passes, so a caller has to deal with an empty
  // query itself.
  EXPECT_TRUE(is_tag_like("check_pattern"));
  EXPECT_TRUE(is_tag_like(""));
  EXPECT_FALSE(is_tag_like("check pattern"));
  EXPECT_FALSE(is_tag_like("单例"));
}

TEST_F(MemoryToolsTest, KeywordRoadRanksAndExplainsEmptyResults) {
  put("a", "deploy the server", 1);
  put("b", "deploy nothing", 2);
  put("trace", "deploy server trace", 3, MemoryKind::TaskTrace);
  // All words must occur: entry b has no server and drops out. The trace has both words but is
  // left out because no kind was asked for, so one entry remains.
  const std::string out = succeeded(memory_search(services, {{"query", "deploy server"}, {"all_projects", true}}));
  EXPECT_TRUE(out.starts_with("[s1]#t1 05-06 07:08 ✓ [leader/conversation] ")) << out;
  EXPECT_TRUE(out.ends_with(" deploy the server |\n(1 entry)")) << out;

  const std::string none = succeeded(memory_search(services, {{"query", "deploy zebra"}}));
  // The hint counts hits word by word, and here the trace is counted too: deploy occurs in a, b
  // and trace, hence 3, while zebra alone empties the result.
  EXPECT_NE(none.find("逐词命中数: deploy=3, zebra=0\n"), std::string::npos) << none;
  EXPECT_TRUE(none.ends_with("再传 all_projects=true。")) << none;
  EXPECT_NE(succeeded(memory_search(services, Json::object())).find("（无有效关键词）"), std::string::npos);

  // Naming the kind is what brings the trace back.
  EXPECT_TRUE(succeeded(memory_search(services, {{"query", "deploy"}, {"kind", "task_trace"}})).ends_with("(1 entry)"));
  EXPECT_TRUE(refused(memory_search(services, {{"query", "x"}, {"kind", "Pattern"}})).starts_with("非法 kind: 'Pattern'"));
}

TEST_F(MemoryToolsTest, TagLikeAndFilteredRoadsListNewestFirstWithoutTraces) {
  put("old", "old entry", 1, MemoryKind::Conversation, "s1", "t1", {"check_pattern"});
  put("new", "new entry", 2, MemoryKind::Distill, "s1", "t2", {"check_pattern"});
  put("trace", "trace entry", 3, MemoryKind::TaskTrace, "s1", "t3", {"check_pattern"});
  put("other", "other session", 4, MemoryKind::Conversation, "s2");
  // The word occurs in no summary or intent, only in the tags, so these hits can come from the tag
  // lookup alone. Three entries carry the tag; the trace is dropped and the other two come newest
  // first, ms 2 before ms 1.
  const std::string tag = succeeded(memory_search(services, {{"query", "check_pattern"}}));
  EXPECT_EQ(tag.find("trace entry"), std::string::npos);
  EXPECT_LT(tag.find("new entry"), tag.find("old entry"));
  EXPECT_TRUE(tag.ends_with("\n(2 entries)"));

  // No query at all: the session filter by itself is enough to list entries.
  const std::string session = succeeded(memory_search(services, {{"session_id", "s2"}}));
  EXPECT_NE(session.find("other session"), std::string::npos);
  EXPECT_TRUE(session.ends_with("(1 entry)"));
  // A limit of 0 is taken literally and gives nothing, whereas a negative one does not cut the
  // list.
  EXPECT_EQ(succeeded(memory_search(services, {{"query", "check_pattern"}, {"limit", 0}})), "No entries found.");
  EXPECT_TRUE(succeeded(memory_search(services, {{"query", "check_pattern"}, {"limit", -2}})).ends_with("(2 entries)"));
}

TEST_F(MemoryToolsTest, SemanticRoadUsesFixedVectorsAndFiltersAfterwards) {
  // The store embeds an entry as intent, summary and output joined by spaces.
  set_vector("intent near-entry near ", {1, 0, 0});
  // The key must match the embedded text exactly. It ends in a space because put leaves the output
  // empty and the joining space remains.
  set_vector("intent far-entry far ", {0, 1, 0});
  set_vector("query words", {1, 0, 0});
  put("near-entry", "near", 1, MemoryKind::Conversation, "s1");
  put("far-entry", "far", 2, MemoryKind::Conversation, "s2");
  // The query has the same vector as near, hence the score 1.00, and is at a right angle to far,
  // which therefore comes later.
  const std::string out = succeeded(memory_search(services, {{"query", "query words"}, {"semantic", true}, {"all_projects", true}}));
  EXPECT_LT(out.find(" 1.00 near |"), out.find(" far |")) << out;
  // The best match belongs to s1 and has to disappear, which shows that the session filter also
  // holds for hits found by vector.
  const std::string filtered =
      succeeded(memory_search(services, {{"query", "query words"}, {"semantic", true}, {"session_id", "s2"}, {"all_projects", true}}));
  EXPECT_EQ(filtered.find("near |"), std::string::npos) << filtered;
  EXPECT_TRUE(filtered.ends_with("(1 entry)"));
  {
    std::lock_guard lock(fake->mutex);
    fake->embedder_available = false;
  }
  // Without an embedder the outcome holds no value: this is an error of the call itself, not a
  // ToolResult with an error text such as a wrong kind gets.
  auto failed = memory_search(services, {{"query", "x"}, {"semantic", true}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("semantic search failed: ")) << failed.error();
}

TEST_F(MemoryToolsTest, AnnotationsAreAppendedOnRequest) {
  ASSERT_TRUE(annotation::AnnotationStore(annotations)
                  .add("deploy", "use the blue pipeline", {}, {}, {}, std::nullopt, std::nullopt, "m-1")
                  .has_value());
  // The database is empty here, so the annotations section is added even when no memory entry
  // matches.
  const std::string out = succeeded(memory_search(services, {{"query", "deploy"}, {"include_annotations", true}}));
  EXPECT_NE(out.find("\n\n## Annotations matching 'deploy' (1 result)\n- **deploy**: use the blue pipeline\n  ↳ memory: m-1\n"),
            std::string::npos)
      << out;
}

TEST_F(MemoryToolsTest, ADatabaseFailingMidReadFailsTheToolInsteadOfListingFewerEntries) {
  // A row of a page each (a summary of 3000 bytes); the page of "e3" is then damaged.
  for (int i = 1; i <= 5; ++i) {
    put("e" + std::to_string(i), "deploy " + std::string(3000, static_cast<char>('a' + i)), static_cast<std::uint64_t>(i));
  }
  // The root page says where the table's tree starts and the rowid which row to follow in it;
  // break_page_of_row needs both to find the page to damage.
  std::int64_t root = 0, rowid = 0;
  {
    auto guard = services.database->acquire();
    ASSERT_TRUE(guard.has_value());
    // stmt ends with each pass of the loop, so no read is still open when the checkpoint below
    // runs.
    for (auto [sql, out] : {std::pair{"SELECT rootpage FROM sqlite_master WHERE name = 'memory_entries'", &root},
                            {"SELECT rowid FROM memory_entries WHERE id = 'e3'", &rowid}}) {
      auto stmt = (*guard)->prepare(sql);
      ASSERT_TRUE(stmt && stmt->step().value_or(false));
      *out = stmt->integer(0).value_or(0);
    }
    // Moves what is still in the write-ahead log into the main file and empties the log. Without
    // it a reader could get the intact page from the log and never meet the damage.
    ASSERT_TRUE((*guard)->execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  }
  // The database is let go before its file is changed and opened again afterwards, so the reads
  // below come from the damaged file and not from pages cached earlier. The guard above has to be
  // gone by then, which its braces see to.
  services.database.reset();
  ASSERT_TRUE(store::testing::break_page_of_row(dir.path() / "velkor.db", static_cast<std::uint32_t>(root), rowid));
  store::DatabaseOptions options;
  options.path = dir.path() / "velkor.db";
  options.hooks = store::testing::hooks_for(fake);
  services.database = std::make_shared<store::Database>(std::move(options));

  // Four ways of reading the same rows. Entries before the damaged one may already have been read
  // when the error comes, and none of the four may pass those off as a full answer.
  struct Case {
    const char* name;
    std::function<tools::ToolOutcome()> run;
  } cases[] = {
      {"search by words", [&] { return memory_search(services, {{"query", "deploy"}, {"all_projects", true}}); }},
      {"search of a session", [&] { return memory_search(services, {{"query", "deploy"}, {"session_id", "s1"}}); }},
      {"recent", [&] { return memory_recent(services, {{"all_projects", true}}); }},
      {"session context", [&] { return memory_session_context(services, {{"session_id", "s1"}}); }},
  };
  for (const auto& c : cases) {
    auto outcome = c.run();
    // A value of either kind is a failure here. The continue is needed because error() may not be
    // called on an outcome that holds a value.
    if (outcome) {
      ADD_FAILURE() << c.name << " answered " << outcome->output.value_or(outcome->error.value_or(""));
      continue;
    }
    // SQLite's own text for a corrupt file contains this word, so the cause reaches the caller
    // instead of being replaced by a general message.
    EXPECT_NE(outcome.error().find("malformed"), std::string::npos) << c.name << ": " << outcome.error();
  }
}

// A journal entry names its conversation by the first characters of the session id, and the journal tells
// the model to follow that name into the memory; the session it names is found, by its whole id.
TEST_F(MemoryToolsTest, TheSessionAJournalSignatureNamesIsFound) {
  const std::string session = "3f2a9c1e-5b7d-4e11-9a0c-2b6f8d4e7a10";
  put("e1", "登录页改版", 1, MemoryKind::Conversation, session, "1");
  // Differs from the first session in the eighth character, f instead of e, so eight characters
  // tell the two apart and seven do not.
  put("e2", "另一段对话", 2, MemoryKind::Conversation, "3f2a9c1f-0000-4000-8000-000000000000", "1");
  put("e3", "重名前缀一", 3, MemoryKind::Conversation, "77aa00bb-1111-4000-8000-000000000000", "1");
  put("e4", "重名前缀二", 4, MemoryKind::Conversation, "77aa00bb-2222-4000-8000-000000000000", "1");
  velkor::testing::FakeClock clock;
  JournalServices journal;
  journal.project_journal = [this] { return dir.path() / "memory" / "proj.md"; };
  journal.clock = &clock;
  succeeded(leader_memory_update(journal, {{"content", "## phase\n登录页改版完成"}, {"session_id", session}}));
  const std::string written = velkor::testing::read_file(dir.path() / "memory" / "proj.md");
  // Takes the label from between the separator and the closing bracket. The separator's size is
  // taken in bytes, the unit find counts in; its middle dot is more than one byte long.
  const std::size_t from = written.find(" · ") + std::string_view(" · ").size();
  const std::string label = written.substr(from, written.find(']') - from);
  ASSERT_EQ(label, "3f2a9c1e") << written;

  // The shortened label goes in and the heading shows the whole id, so the label was resolved and
  // not merely used as a filter.
  const std::string chain = succeeded(memory_session_context(services, {{"session_id", label}}));
  EXPECT_TRUE(chain.starts_with("Session " + session + " (1 turns, 1 entry):\n")) << chain;
  EXPECT_NE(chain.find("=== Turn 1 (1 entries) ===\n--- ["), std::string::npos) << chain;
  const std::string found = succeeded(memory_search(services, {{"session_id", label}}));
  EXPECT_TRUE(found.starts_with("[" + session + "]#1 ")) << found;
  EXPECT_TRUE(found.ends_with("\n(1 entry)")) << found;
  // A beginning that two sessions share names neither; a whole id is never taken for another's beginning.
  EXPECT_EQ(succeeded(memory_session_context(services, {{"session_id", "77aa00bb"}})), "No entries found for session 77aa00bb");
  EXPECT_EQ(succeeded(memory_search(services, {{"session_id", "77aa00bb"}})), "No entries found.");
  // Seven characters fit both 3f2a9c1e and 3f2a9c1f, so even a beginning that matches real
  // sessions finds nothing when it is ambiguous.
  EXPECT_EQ(succeeded(memory_session_context(services, {{"session_id", "3f2a9c1"}})), "No entries found for session 3f2a9c1");
  // Now a session has exactly this id. The full match wins over the two sessions that merely begin
  // with it, so the call that found nothing above gives one entry.
  put("e5", "短号", 5, MemoryKind::Conversation, "77aa00bb", "2");
  EXPECT_TRUE(succeeded(memory_session_context(services, {{"session_id", "77aa00bb"}})).starts_with("Session 77aa00bb (1 turns, 1 entry):\n"));
}

TEST_F(MemoryToolsTest, RecentSessionContextAndStats) {
  EXPECT_EQ(succeeded(memory_recent(services, Json::object())), "No recent entries.");
  // With no entries the rate is given as 0.0 instead of being divided by zero.
  EXPECT_EQ(succeeded(memory_stats(services, Json::object())),
            "{\n  \"total_entries\": 0,\n  \"leader_count\": 0,\n  \"exec_count\": 0,\n  \"successful\": 0,\n  \"failed\": 0,\n"
            "  \"success_rate\": 0.0,\n  \"by_kind\": {}\n}");
  put("e9", "nine", 1, MemoryKind::Conversation, "s1", "9");
  MemoryEntry with_steps = put("e10", "ten", 2, MemoryKind::TaskTrace, "s1", "10", {"x", "y"});
  // The second step failed and has no parameters, so its line below ends after the cross, without
  // the params part.
  with_steps.execution_steps = {{"Read", "path=a", "", true, std::nullopt}, {"Write", "", "", false, std::nullopt}};
  with_steps.goal_type = "file_operation";
  // Inserted a second time under the id e10. It replaces the first one: the statistics at the end
  // count three entries, not four.
  ASSERT_TRUE(store::insert_entry(*services.database, with_steps).has_value());
  put("e3", "snap", 3, MemoryKind::Snapshot, "s1", "9");

  // Three entries are stored; the trace is not listed unless its kind is named, which leaves two.
  EXPECT_TRUE(succeeded(memory_recent(services, {{"all_projects", true}})).ends_with("\n(2 entries)"));
  EXPECT_EQ(succeeded(memory_recent(services, {{"kind", "snapshot"}, {"all_projects", true}})).find("[leader/snapshot]") != std::string::npos, true);

  const std::string chain = succeeded(memory_session_context(services, {{"session_id", "s1"}}));
  // Turn 10 comes first although the newest entry, e3 with ms 3, belongs to turn 9, so the turns
  // are not ordered by their latest entry.
  EXPECT_TRUE(chain.starts_with("Session s1 (2 turns, 3 entries):\n=== Turn 10 (1 entries) ===\n")) << chain;
  EXPECT_NE(chain.find("--- [2024-05-06 07:08] leader/task_trace (✓) goal=file_operation [#x #y] ---"), std::string::npos);
  // Steps are left out of the view of a whole session; asking for a single turn, as below, brings
  // them in.
  EXPECT_EQ(chain.find("STEPS"), std::string::npos);
  EXPECT_TRUE(chain.ends_with("\n"));
  const std::string turn = succeeded(memory_session_context(services, {{"session_id", "s1"}, {"turn_id", "10"}}));
  EXPECT_NE(turn.find("STEPS (2 步):\n  1. Read ✓ | params: path=a\n  2. Write ✗\n"), std::string::npos) << turn;
  EXPECT_EQ(succeeded(memory_session_context(services, {{"session_id", "s1"}, {"turn_id", "7"}})),
            "No entries found for session s1 turn=7");
  EXPECT_EQ(succeeded(memory_session_context(services, {{"session_id", "s1"}, {"limit", 0}})), "No entries found for session s1");
  EXPECT_EQ(refused(memory_session_context(services, Json::object())), "missing 'session_id' parameter");

  const Json stats = Json::parse(succeeded(memory_stats(services, Json::object())));
  EXPECT_EQ(stats["total_entries"], 3);
  // The rate counts entries, not steps: all three entries succeeded, and the failed Write step
  // inside e10 does not lower it.
  EXPECT_EQ(stats["success_rate"], 1.0);
}

TEST(MemoryToolsWithoutDatabase, AnswerWhatToDoInstead) {
  // Default-constructed, so there is no database. The tools have to notice that and refuse with a
  // text the model can read.
  const MemoryToolServices none;
  for (auto tool : {memory_search, memory_recent, memory_stats}) {
    EXPECT_NE(refused(tool(none, {{"query", "x"}})).find("not available"), std::string::npos);
  }
}

}  // namespace
}  // namespace velkor::agent_tools
