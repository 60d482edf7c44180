/*
 * Stores small sets of entries in the fixture's database, runs the scored, filtered, semantic and
 * recency searches over them, and compares the ids that come back. The active project, custom
 * agent, clock and known vectors are shared fixture state, so the order of statements within a
 * test matters. A project applies to the entries stored and the searches run after it is set, and
 * a vector has to be registered before the entry whose text it belongs to is added. The query
 * builder is tested on its own, without a database.
 */
#include "store/memory_search.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "store/session.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

// The helpers reduce a search result to its ids. A failed search records a test failure and yields
// an empty list, so the test carries on to its remaining cases; the error text is evaluated just
// when the check fails, because a successful result holds no error.
class MemorySearchTest : public StoreTest {
 protected:
  // Stores an entry of a session with the given intent, under the given project (or none) and agent.
  void add(const std::string& id, const std::string& intent, std::uint64_t ms, MemoryKind kind = MemoryKind::Conversation,
           const std::string& session = "s1", std::optional<std::string> agent = std::nullopt) {
    MemoryEntry e = entry(id, kind, ms, session);
    e.intent = intent;
    e.custom_agent_id = std::move(agent);
    put(e);
  }

  // Searches across all projects by default, which keeps project scope out of tests about matching
  // and ranking. The limit of 50 is above the number of entries stored by any test here, so it
  // cuts nothing off.
  std::vector<std::string> scored(const std::string& query, bool all_projects = true,
                                  std::optional<MemoryKind> kind = std::nullopt, bool exclude_trace = false) {
    auto r = search_entries_scored(*db, query, 50, kind, exclude_trace, all_projects);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : std::vector<std::string>{};
  }

  // Takes its scope from the filter itself: unless the caller sets all_projects or a session, the
  // active project applies, unlike in the helper above.
  std::vector<std::string> filtered(EntryFilter f) {
    auto r = search_entries_filtered(*db, f);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : std::vector<std::string>{};
  }

  using Ids = std::vector<std::string>;
};

TEST(BuildFtsQuery, EveryWordBecomesAQuotedPrefixPhrase) {
  struct Case {
    const char* text;
    const char* query;
  };
  // Words are lower-cased, and common ones such as "how", "to" and "and" are dropped, as are the
  // single letters x, y, a and b. The last case keeps NEAR as the plain word "near", splits
  // col:val in two, and leaves the hyphen of -neg inside the quotes, where FTS5 reads it as text
  // and not as an operator. Input with no words left gives an empty query.
  const Case cases[] = {
      {"install python", R"("install" * "python" *)"},
      {"How to install Python?", R"("install" * "python" *)"},
      {"the and to", ""},
      {"?!... ", ""},
      {"", ""},
      {R"(say "hi" NEAR(x y) col:val -neg a AND b)", R"("say" * "hi" * "near" * "col" * "val" * "-neg" *)"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_fts_query(c.text), c.query) << c.text;
}

TEST_F(MemorySearchTest, QueriesMadeOfFtsSyntaxNeverFail) {
  // The text holds "near" and "column", so the operator-like queries below have something to find
  // and cannot pass just by returning nothing.
  add("e1", "near the column and a quote", 1);
  const char* queries[] = {"\"",  "\"\"\"", "-",      ":",          "AND",       "NEAR(",  "OR NOT",
                           "*",   "^x",     "{a b}",  "col:near",   "a\"b",      "'; DROP TABLE memory_entries; --",
                           "(((", "x OR",   "NEAR(near, 2)", "--", "\\", "%_"};
  // Each string goes through the three entry points that accept user text, and in the filtered
  // search it serves both as words and as a literal keyword, so both ways of passing it to SQL are
  // covered.
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    auto s = search_entries_scored(*db, q, 10, std::nullopt, false, true);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    auto f = search_entries_filtered(*db, {.query = q, .keyword = q, .limit = 10});
    EXPECT_TRUE(f.has_value()) << f.error().to_string();
    auto t = token_hit_counts(*db, q);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
  }
  // Words that are FTS5 operators are searched as words.
  EXPECT_EQ(scored("NEAR("), Ids{"e1"});
  // "and" is dropped as a common word, which leaves "column" to match.
  EXPECT_EQ(scored("column AND"), Ids{"e1"});
  // The row is still there, so the DROP TABLE text was handled as data and not run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 1);
}

TEST_F(MemorySearchTest, WordsMatchAsPrefixesAndAllMustOccur) {
  add("guide", "installation guide", 1);
  add("both", "install python", 2);
  add("tips", "python tips", 3);
  // Scored results come in order of relevance, which is not the subject here, so lists of two are
  // sorted before they are compared.
  auto sorted = [](Ids v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(scored("install")), (Ids{"both", "guide"}));
  // "guide" has no word starting with "python" and "tips" none starting with "install", which
  // leaves the one entry that has both.
  EXPECT_EQ(scored("install python"), Ids{"both"});
  EXPECT_EQ(sorted(scored("pyth")), (Ids{"both", "tips"}));
  // A scored search left without words finds nothing; the filtered search instead treats such a
  // query as absent.
  EXPECT_TRUE(scored("the of").empty());
  // Chinese text is cut into words on both sides, so word order and particles do not matter.
  add("zh", "如何迁移旧的数据库", 4);
  EXPECT_EQ(scored("数据库迁移"), Ids{"zh"});
  EXPECT_EQ(scored("迁移了数据库吗"), Ids{"zh"});
  EXPECT_TRUE(scored("数据库 python").empty());

  // Each word is counted on its own, as a prefix, and reported in query order. "install" gets 2
  // from "both" and from "installation" in "guide"; a word without hits stays in the list with 0.
  auto hits = token_hit_counts(*db, "python install zebra");
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(*hits, (std::vector<std::pair<std::string, std::uint64_t>>{{"python", 2}, {"install", 2}, {"zebra", 0}}));
}

TEST_F(MemorySearchTest, ScoredSearchRanksByRelevanceAndFiltersKinds) {
  // One hit in a long text against two in a short one: term frequency and text length both favour
  // "strong", so the expected first place does not hang on a close score.
  add("weak", "printer manual for the office with many other words around it", 1);
  add("strong", "printer printer", 2);
  add("trace", "printer trace", 3, MemoryKind::TaskTrace);
  auto r = search_entries_scored(*db, "printer", 10, std::nullopt, false, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->front().entry.id, "strong");
  // A lower score is a better match, so scores must not fall from one result to the next.
  EXPECT_LE((*r)[0].score, (*r)[1].score);
  EXPECT_LE((*r)[1].score, (*r)[2].score);
  EXPECT_EQ(scored("printer", true, MemoryKind::TaskTrace), Ids{"trace"});
  auto without = scored("printer", true, std::nullopt, true);
  EXPECT_EQ(std::count(without.begin(), without.end(), "trace"), 0);
  EXPECT_EQ(without.size(), 2u);
  auto limited = search_entries_scored(*db, "printer", 1, std::nullopt, false, true);
  EXPECT_EQ(limited->size(), 1u);
  // A negative limit means no limit.
  auto unlimited = search_entries_scored(*db, "printer", -1, std::nullopt, false, true);
  EXPECT_EQ(unlimited->size(), 3u);
}

TEST_F(MemorySearchTest, ScopesByActiveProjectAndCustomAgent) {
  // Vectors are looked up by the exact text that gets embedded. That text keeps a blank after the
  // intent and another after the summary, so an entry without a summary needs two trailing blanks
  // in its key.
  set_vector("query", {1, 0});
  set_vector("shared topic  ", {1, 0});
  set_project("/work/alpha");
  add("alpha-none", "shared topic", 1, MemoryKind::Conversation, "sa");
  add("alpha-A", "shared topic", 2, MemoryKind::Conversation, "sa", "A");
  add("alpha-B", "shared topic", 3, MemoryKind::Conversation, "sa", "B");
  set_project("/work/beta");
  add("beta-none", "shared topic", 4, MemoryKind::Conversation, "sb");

  struct Case {
    const char* name;
    std::optional<std::string> project;
    std::optional<std::string> agent;
    bool all_projects;
    Ids full_text;  // scored and filtered, newest first
    // Compared with a sorted result, so the ids have to be written in alphabetical order here. It
    // differs from full_text when an agent is active: full-text search returns the agent's entries
    // plus those without an agent, semantic search just the agent's own.
    Ids semantic;
  };
  const Case cases[] = {
      {"alpha, no agent", "/work/alpha", std::nullopt, false, {"alpha-none"}, {"alpha-none"}},
      {"alpha, agent A", "/work/alpha", "A", false, {"alpha-A", "alpha-none"}, {"alpha-A"}},
      {"beta, no agent", "/work/beta", std::nullopt, false, {"beta-none"}, {"beta-none"}},
      {"all projects, no agent", "/work/alpha", std::nullopt, true, {"beta-none", "alpha-none"},
       {"alpha-none", "beta-none"}},
      {"no project", std::nullopt, "B", false, {"beta-none", "alpha-B", "alpha-none"}, {"alpha-B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Project and agent are both set or cleared in each round, so no case inherits the scope of
    // the one before it.
    if (c.project) set_project(*c.project);
    else clear_project();
    set_agent(c.agent);
    auto s = scored("shared", c.all_projects);
    std::sort(s.begin(), s.end());
    Ids expected = c.full_text;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s, expected);
    EXPECT_EQ(filtered({.query = "shared", .all_projects = c.all_projects}), c.full_text);
    EXPECT_EQ(filtered({.all_projects = c.all_projects}), c.full_text);
    // The query and all four entries share the same vector, so the scores tie and the order says
    // nothing; the ids are sorted before the comparison.
    auto sem = search_entries_semantic(*db, "query", 10, std::nullopt, c.all_projects);
    ASSERT_TRUE(sem.has_value()) << sem.error().to_string();
    auto got = ids_of(*sem);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.semantic);
  }
}

TEST_F(MemorySearchTest, FilteredSessionOverridesTheProjectScope) {
  set_project("/work/alpha");
  add("mine", "topic", 1, MemoryKind::Conversation, "s-alpha");
  set_project("/work/beta");
  add("theirs", "topic", 2, MemoryKind::Conversation, "s-beta");
  // The scope is read when the search runs, so going back to alpha hides "theirs" again, although
  // naming its session still reaches it.
  set_project("/work/alpha");
  EXPECT_EQ(filtered({.session_id = "s-beta"}), Ids{"theirs"});
  EXPECT_EQ(filtered({}), Ids{"mine"});
  clear_project();
  EXPECT_EQ(filtered({}), (Ids{"theirs", "mine"}));
}

TEST_F(MemorySearchTest, TagFilterMatchesWholeTagsFromTheirStart) {
  MemoryEntry e = entry("tagged", MemoryKind::Conversation, 1);
  // Contains both LIKE wildcards, "_" and "%", as ordinary characters. Were they treated as
  // wildcards in the input, "r_st" would match "Rust_lang" and the "rust%" case would too.
  e.tags = {"first", "Rust_lang", "python3", "50%off"};
  put(e);
  struct Case {
    std::vector<std::string> tags;
    bool matches;
  };
  const Case cases[] = {
      {{"rust_lang"}, true},           // equal, ASCII case-blind
      {{"rust"}, true},                // a tag beginning with it
      {{"python3", "first"}, true},    // several tags all present, anywhere in the list
      {{"lang"}, false},               // only at the end of a tag
      {{"ust"}, false},                // only in the middle
      {{"python3", "missing"}, false}, // every tag must match
      {{"rust%"}, false},              // a wildcard in the input is a literal character
      {{"r_st"}, false},
      {{"50%"}, true},
      {{"first,rust"}, true},          // across the comma separator, as the stored text reads
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filtered({.tags = c.tags}), c.matches ? Ids{"tagged"} : Ids{}) << ::testing::PrintToString(c.tags);
  }
}

TEST_F(MemorySearchTest, KeywordIsALiteralCaseBlindSubstring) {
  // The entries come in pairs that tell a literal search from a pattern search: as a LIKE pattern
  // "100%" would also match "1000", and "a_b" would also match "axb". A bare "%" would match all
  // five.
  add("pct", "discount of 100% today", 1);
  add("thousand", "discount of 1000 today", 2);
  add("under", "file a_b.txt", 3);
  add("axb", "file axb.txt", 4);
  add("slash", "path C:\\temp", 5);
  struct Case {
    const char* keyword;
    Ids ids;
  };
  const Case cases[] = {
      {"100%", {"pct"}},
      {"a_b", {"under"}},
      {"DISCOUNT", {"thousand", "pct"}},
      {"C:\\TEMP", {"slash"}},
      {"%", {"pct"}},
      {"_", {"under"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filtered({.keyword = c.keyword}), c.ids) << c.keyword;
}

TEST_F(MemorySearchTest, FilteredConditionsCombine) {
  MemoryEntry a = entry("a", MemoryKind::TaskTrace, 1000);
  a.goal_type = "general";
  a.agent_type = AgentType::Exec;
  a.success = true;
  put(a);
  MemoryEntry b = entry("b", MemoryKind::Distill, 2000);
  b.goal_type = "debug_diagnose";
  put(b);
  MemoryEntry c = entry("c", MemoryKind::Pattern, 3000);
  c.is_marked = true;
  put(c);
  // Puts the present at 2500, between b and c. With a maximum age of 1000 the cut-off is 1500, so
  // a (1000) drops out, while c (3000) stays although it lies after the present: age sets a lower
  // bound on time and no upper one.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(2500)));

  EXPECT_EQ(filtered({.goal_type = "general"}), Ids{"a"});
  EXPECT_EQ(filtered({.agent_type = "exec"}), Ids{"a"});
  EXPECT_EQ(filtered({.kind = MemoryKind::Distill}), Ids{"b"});
  EXPECT_EQ(filtered({.success = true}), Ids{"a"});
  // b and c were given no outcome and count as not successful.
  EXPECT_EQ(filtered({.success = false}), (Ids{"c", "b"}));
  EXPECT_EQ(filtered({.max_age_ms = 1000}), (Ids{"c", "b"}));  // cut-off 1500
  EXPECT_EQ(filtered({.max_age_ms = 999'999'999}), (Ids{"c", "b", "a"}));  // cut-off floored at 0
  EXPECT_EQ(filtered({.marked_only = true}), (Ids{"c", "b"}));  // marked, and every distillation
  // NOT IN is false for a NULL goal type, so entries without one drop out too.
  EXPECT_EQ(filtered({.exclude_goal_types = std::vector<std::string>{"general"}}), Ids{"b"});
  EXPECT_EQ(filtered({.limit = 2}), (Ids{"c", "b"}));
  // Zero is a real limit and returns nothing; it does not mean unlimited.
  EXPECT_EQ(filtered({.limit = 0}), Ids{});
}

TEST_F(MemorySearchTest, FullTextFilteredOrderPutsSnapshotsThenDistillationsFirst) {
  // Times run against the expected ranking: the newest two entries belong to the kinds that come
  // last, so sorting by time alone would fail. Within each group the newer entry comes first.
  add("conv-new", "deploy notes", 5000);
  add("snap-old", "deploy notes", 1000, MemoryKind::Snapshot);
  add("distill-mid", "deploy notes", 3000, MemoryKind::Distill);
  add("snap-new", "deploy notes", 4000, MemoryKind::Snapshot);
  add("trace", "deploy notes", 6000, MemoryKind::TaskTrace);
  EXPECT_EQ(filtered({.query = "deploy"}), (Ids{"snap-new", "snap-old", "distill-mid", "trace", "conv-new"}));
  // A query without words behaves as no query: newest first.
  EXPECT_EQ(filtered({.query = "the ?"}), (Ids{"trace", "conv-new", "snap-new", "distill-mid", "snap-old"}));
}

TEST_F(MemorySearchTest, SemanticSearchScoresByCosineAndSkipsMissingEntries) {
  auto none = search_entries_semantic(*db, "q", 5, std::nullopt, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Store error: Embedder 未初始化");

  set_vector("q", {1, 0, 0});
  auto empty = search_entries_semantic(*db, "q", 5, std::nullopt, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "Store error: Embedding 索引为空");

  // The index is still empty here, yet the embedding error is the one reported: the query is
  // embedded before the index is checked.
  auto unknown = search_entries_semantic(*db, "unembeddable", 5, std::nullopt, true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "Store error: Query embedding failed: no vector for 'unembeddable'");

  // (h, h, 0) has length 1, since h * h + h * h = 1, and its dot product with (1, 0, 0) is h,
  // about 0.707, which is the cosine expected below.
  const float h = std::sqrt(0.5f);
  set_vector("same  ", {1, 0, 0});
  set_vector("diagonal  ", {h, h, 0});
  set_vector("orthogonal  ", {0, 0, 1});
  set_vector("gone  ", {1, 0, 0});
  add("same", "same", 1);
  add("diagonal", "diagonal", 2, MemoryKind::Pattern);
  add("orthogonal", "orthogonal", 3);
  add("gone", "gone", 4);
  // "gone" has the same vector as the query and would tie for first place if its deletion did not
  // take it out of the results.
  ASSERT_TRUE(delete_entry(*db, "gone").has_value());

  auto r = search_entries_semantic(*db, "q", 5, std::nullopt, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The orthogonal entry is listed with a score of 0: no minimum score is applied.
  EXPECT_EQ(ids_of(*r), (Ids{"same", "diagonal", "orthogonal"}));
  ASSERT_EQ(r->size(), 3u);
  EXPECT_NEAR((*r)[0].score, 1.0f, 1e-5);
  EXPECT_NEAR((*r)[1].score, h, 1e-5);
  EXPECT_NEAR((*r)[2].score, 0.0f, 1e-5);

  auto patterns = search_entries_semantic(*db, "q", 5, MemoryKind::Pattern, true);
  EXPECT_EQ(ids_of(*patterns), Ids{"diagonal"});
  auto one = search_entries_semantic(*db, "q", 1, std::nullopt, true);
  EXPECT_EQ(ids_of(*one), Ids{"same"});
  auto zero = search_entries_semantic(*db, "q", 0, std::nullopt, true);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
}

TEST_F(MemorySearchTest, StoringAVectorRebuildsTheIndexOnTheNextSearch) {
  set_vector("q", {0, 1});
  // Orthogonal to the query, so once "second" is stored with the query's own vector it has to come
  // first. An index left over from the first search would return "first" alone.
  set_vector("first  ", {1, 0});
  add("first", "first", 1);
  auto before = search_entries_semantic(*db, "q", 5, std::nullopt, true);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(ids_of(*before), Ids{"first"});

  set_vector("second  ", {0, 1});
  add("second", "second", 2);
  auto after = search_entries_semantic(*db, "q", 5, std::nullopt, true);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(ids_of(*after), (Ids{"second", "first"}));
}

TEST_F(MemorySearchTest, RecentEntriesListNewestFirstWithExclusions) {
  set_project("/work/alpha");
  add("conv", "x", 1, MemoryKind::Conversation, "sa", "A");
  add("trace", "x", 2, MemoryKind::TaskTrace, "sa");
  add("pattern", "x", 3, MemoryKind::Pattern, "sa");
  set_project("/work/beta");
  add("other", "x", 4, MemoryKind::Conversation, "sb");
  set_project("/work/alpha");

  auto list = [&](std::int64_t limit, std::optional<MemoryKind> kind, std::vector<MemoryKind> exclude, bool all) {
    auto r = recent_entries(*db, limit, kind, exclude, all);
    EXPECT_TRUE(r.has_value());
    return r ? ids_of(*r) : Ids{};
  };
  // "conv" belongs to agent A and is listed although the test activates no agent: this listing
  // goes by project and kind, not by agent.
  EXPECT_EQ(list(-1, std::nullopt, {}, false), (Ids{"pattern", "trace", "conv"}));
  EXPECT_EQ(list(-1, std::nullopt, {MemoryKind::TaskTrace, MemoryKind::Pattern}, false), Ids{"conv"});
  EXPECT_EQ(list(-1, MemoryKind::Conversation, {}, true), (Ids{"other", "conv"}));
  EXPECT_EQ(list(2, std::nullopt, {}, true), (Ids{"other", "pattern"}));
  EXPECT_EQ(list(0, std::nullopt, {}, true), Ids{});
}

}  // namespace
}  // namespace velkor::store::testing
