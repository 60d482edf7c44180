/*
 * Pins when a conversation has grown enough to be refined and what a refine leaves in the memory
 * store. The first tests check ratios and limits per tier; the next run maybe_refine_session on a
 * session and read the outcome from a RecordingEmitter and a caller-owned counter of forced
 * refines. The SaveRefineEntry tests write into a database in a temporary folder and read the rows
 * back through the store's queries. Each test builds its own session, emitter or database, so
 * their order does not matter.
 */
#include "agent/refine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_state.hpp"
#include "agent_state_fakes.hpp"
#include "session/session.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent {
namespace {

using testing::RecordingEmitter;
using velkor::testing::TempDir;

// The windows sit on both sides of each tier edge: 256000 is still small and 256001 medium, 600000
// still medium and 600001 large.
TEST(RefineTier, BoundariesAndLimits) {
  const struct {
    std::uint64_t window;
    RefineTier tier;
    std::optional<std::uint64_t> prompt_limit;
    std::uint64_t force_limit;
  } cases[] = {
      {128000, RefineTier::Small, std::nullopt, 96000},
      {256000, RefineTier::Small, std::nullopt, 192000},
      {256001, RefineTier::Medium, 128000, 204800},
      {400000, RefineTier::Medium, 200000, 320000},
      {600000, RefineTier::Medium, 300000, 480000},
      {600001, RefineTier::Large, 180000, 300000},  // large with the default threshold 0.5
  };
  for (const auto& c : cases) {
    const RefineTier tier = refine_tier_for(c.window);
    EXPECT_EQ(tier, c.tier) << c.window;
    const auto ratio = prompt_ratio(tier);
    // The small tier has no prompt ratio, so its rows expect no limit at all rather than a zero.
    // Products are cut to whole tokens: 256001 at 0.5 is 128000.5 and counts as 128000.
    EXPECT_EQ(ratio ? std::optional(token_limit(c.window, *ratio)) : std::nullopt, c.prompt_limit) << c.window;
    EXPECT_EQ(token_limit(c.window, force_ratio(tier, 0.5)), c.force_limit) << c.window;
  }
}

// Only values from 0.5 to 0.8 pass through for the large tier: 0.2 is raised to 0.5, 0.95 lowered
// to 0.8 and 0.6 kept.
TEST(RefineTier, LargeTierClampsTheConfiguredThreshold) {
  EXPECT_DOUBLE_EQ(force_ratio(RefineTier::Large, 0.2), 0.5);
  EXPECT_DOUBLE_EQ(force_ratio(RefineTier::Large, 0.95), 0.8);
  EXPECT_DOUBLE_EQ(force_ratio(RefineTier::Large, 0.6), 0.6);
  EXPECT_DOUBLE_EQ(force_ratio(RefineTier::Small, 0.2), 0.75) << "only the large tier is configurable";
  EXPECT_DOUBLE_EQ(force_ratio(RefineTier::Medium, 0.95), 0.8);
  // A negative ratio has to end at zero before the conversion, because C++ leaves converting a
  // negative product such as -100.0 to an unsigned integer undefined.
  EXPECT_EQ(token_limit(100, -1.0), 0u);
}

struct Check {
  std::uint64_t window;
  std::uint64_t tokens;
  double large_threshold;
  // Expected outcome: no event, or an event with these fields.
  bool emits;
  bool forced = false;
  std::uint32_t refine_limit = 0;
  std::uint32_t force_limit = 0;
  double threshold = 0;
  double force_threshold = 0;
  std::string tier;
};

// Both limits are inclusive, hence the pairs one token apart. In a 1000000 window with a
// configured 0.2, the threshold is clamped to 0.5: 300000 tokens reach the prompt limit and only
// ask, since forcing starts at 500000. With 0.95 it is clamped to 0.8, so 799999 still only asks.
TEST(MaybeRefineSession, TiersDecideBetweenNothingAskingAndForcing) {
  const Check cases[] = {
      {128000, 95999, 0.5, false},
      {128000, 96000, 0.5, true, true, 96000, 96000, 0.75, 0.75, "small"},
      {400000, 199999, 0.5, false},
      {400000, 200000, 0.5, true, false, 200000, 320000, 0.5, 0.8, "medium"},
      {400000, 320000, 0.5, true, true, 200000, 320000, 0.5, 0.8, "medium"},
      {1000000, 299999, 0.2, false},
      {1000000, 300000, 0.2, true, false, 300000, 500000, 0.3, 0.5, "large"},
      {1000000, 799999, 0.95, true, false, 300000, 800000, 0.3, 0.8, "large"},
      {1000000, 600000, 0.6, true, true, 300000, 600000, 0.3, 0.6, "large"},
  };
  for (const auto& c : cases) {
    session::Session s = session::Session::create();
    s.api_input_tokens = c.tokens;
    RecordingEmitter emitter;
    // Starts above zero so that a counter that is reset or assigned instead of incremented shows
    // up: a forced refine must give 8, and asking or doing nothing must leave 7.
    std::uint32_t forced = 7;
    maybe_refine_session(s, forced, c.window, c.large_threshold, &emitter);
    const auto sent = emitter.of<events::RefinePrompt>();
    const std::string label = std::to_string(c.window) + "/" + std::to_string(c.tokens);
    EXPECT_EQ(forced, c.emits && c.forced ? 8u : 7u) << label;
    if (!c.emits) {
      EXPECT_TRUE(sent.empty()) << label;
      continue;
    }
    // Stops the test here if the count is off, because the reference below would index an empty
    // vector.
    ASSERT_EQ(sent.size(), 1u) << label;
    const auto& e = sent[0];
    EXPECT_EQ(e.tier, c.tier) << label;
    EXPECT_EQ(e.forced, c.forced) << label;
    EXPECT_EQ(e.current_tokens, c.tokens) << label;
    EXPECT_EQ(e.refine_limit, c.refine_limit) << label;
    EXPECT_EQ(e.force_limit, c.force_limit) << label;
    EXPECT_DOUBLE_EQ(e.threshold, c.threshold) << label;
    EXPECT_DOUBLE_EQ(e.force_threshold, c.force_threshold) << label;
    EXPECT_EQ(e.context_window, c.window) << label;
    EXPECT_DOUBLE_EQ(e.force_min, 0.5);
    EXPECT_DOUBLE_EQ(e.force_max, 0.8);
  }
}

TEST(MaybeRefineSession, WithoutReportedUsageTheEstimateCountsAndNoSinkStillCounts) {
  session::Session s = session::Session::create();
  s.push_user(std::string(40000, 'x'));
  ASSERT_EQ(s.api_input_tokens, 0u);
  // Sizes both windows below through the small tier's 0.75. For an estimate of 10000, 4/3 plus 3
  // gives a window of 13336 and a force limit of 10002, just out of reach; 4/3 minus 4 gives 13329
  // and a limit of 9996, which is reached.
  const std::uint64_t estimate = s.estimate_token_usage();
  ASSERT_GT(estimate, 0u);

  RecordingEmitter emitter;
  std::uint32_t forced = 0;
  // A window whose force limit lies just at the estimate forces; one just above does nothing.
  maybe_refine_session(s, forced, estimate * 4 / 3 + 3, 0.5, &emitter);
  EXPECT_TRUE(emitter.events().empty());
  maybe_refine_session(s, forced, estimate * 4 / 3 - 4, 0.5, &emitter);
  ASSERT_EQ(emitter.of<events::RefinePrompt>().size(), 1u);
  EXPECT_EQ(emitter.of<events::RefinePrompt>()[0].current_tokens, estimate);
  // With a null emitter nobody is told, yet the refine still counts: this call takes the counter
  // from 1 to 2.
  maybe_refine_session(s, forced, 1000, 0.5, nullptr);
  EXPECT_EQ(forced, 2u);
}

// Blank lines and lines that begin with a bracket or a backtick are passed over, and the line
// chosen loses its surrounding spaces and carriage return.
TEST(RefineIntent, TakesTheFirstTitleLikeLine) {
  const struct {
    std::string text;
    std::string intent;
  } cases[] = {
      {"[meta] a\n`code` b\nReal title\nrest", "Real title"},
      {"\n  \r\n  Title with spaces  \r\nbody", "Title with spaces"},
      {"[a]\n`b`\n\n", "[a]\n`b`\n\n"},  // no qualifying line: the start of the whole text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refine_intent(c.text), c.intent) << c.text;
  std::string long_title;
  // Each character takes three bytes in UTF-8, so the cap must count characters: 100 of them are
  // 300 bytes, while a cut at 100 bytes would split one.
  for (int i = 0; i < 150; ++i) long_title += "题";
  EXPECT_EQ(refine_intent(long_title), std::string(take_chars(long_title, 100)));
}

TEST(SaveRefineEntry, StoresADistilledEntryWithTitleAndCappedSummary) {
  TempDir dir;
  store::Database db(store::DatabaseOptions{.path = dir / "velkor.db"});
  // The bracketed first line must be skipped, which makes the second line the intent. The padding
  // then brings the text to 10000 characters, past the 8000 that a summary keeps.
  std::string text = "[提炼]\n会话标题\n";
  while (char_count(text) < 10000) text += "内容";

  auto saved = save_refine_entry(db, "s-1", "t3", text, "user_session_refine", memory::AgentType::Workagent);
  ASSERT_TRUE(saved) << saved.error();
  auto entries = store::get_entries_by_session(db, "s-1");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = (*entries)[0];
  // Only the prefix is fixed here, as the rest of the id depends on the time and this call passes
  // no clock.
  EXPECT_TRUE(e.id.starts_with("refine-s-1-")) << e.id;
  EXPECT_EQ(e.turn_id, "t3");
  EXPECT_EQ(e.agent_type, memory::AgentType::Workagent);
  EXPECT_EQ(e.kind, memory::MemoryKind::Distill);
  EXPECT_EQ(e.goal_type, "session_refine");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"session_refine", "user_session_refine"}));
  EXPECT_EQ(e.intent, "会话标题");
  EXPECT_EQ(char_count(e.summary), 8000u);
  // Together with the count above, this shows that the summary is the unaltered head of the text.
  EXPECT_TRUE(text.starts_with(e.summary));
}

// Refines of one conversation within one second are each an entry of their own: the second stored over
// the first under the same id, and the first summary was lost from memory. The first of a second keeps the
// plain id, so the ids already stored and their readers stay as they are.
TEST(SaveRefineEntry, RefinesWithinOneSecondAreEachKept) {
  TempDir dir;
  store::Database db(store::DatabaseOptions{.path = dir / "velkor.db"});
  // Starts 100 ms into a second. The steps put the refines at .100, .400 and .700 of that second
  // and at .100 of the next, so the first three compete for one id and the fourth gets a plain id
  // again.
  velkor::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'100)));
  const struct {
    std::chrono::milliseconds later;  // after the previous refine
    const char* text;
    const char* id;  // empty: any id not taken before
  } refines[] = {
      {std::chrono::milliseconds(0), "第一次\n整理下载目录", "refine-s-1-1700000000"},
      {std::chrono::milliseconds(300), "第二次\n图片按年份", ""},
      {std::chrono::milliseconds(300), "第三次\n删除重复", ""},
      {std::chrono::milliseconds(400), "下一秒\n归档完成", "refine-s-1-1700000001"},
  };
  std::vector<std::string> ids;
  for (const auto& r : refines) {
    clock.advance(r.later);
    auto saved = save_refine_entry(db, "s-1", "t1", r.text, "user_session_refine", memory::AgentType::Leader, clock);
    ASSERT_TRUE(saved) << saved.error();
    auto entries = store::get_entries_by_session(db, "s-1");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), ids.size() + 1) << r.text << ": an earlier refine was overwritten";
    // The texts are all different and far below the summary cap, so a row's summary finds the new
    // entry whatever order the query returns.
    std::string id;
    for (const auto& e : *entries) {
      if (e.summary == r.text) id = e.id;
    }
    ASSERT_FALSE(id.empty()) << r.text;
    if (*r.id != '\0') {
      EXPECT_EQ(id, r.id);
    }
    EXPECT_TRUE(id.starts_with("refine-s-1-")) << id;
    ids.push_back(id);
  }
  // Reads every entry again once all are stored, which shows that no later refine changed an
  // earlier one.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto read = store::get_entry_by_id(db, ids[i]);
    // Two separate conditions: the query succeeded, and it found an entry under that id.
    ASSERT_TRUE(read && *read) << ids[i];
    EXPECT_EQ((*read)->summary, refines[i].text) << ids[i];
  }
}

TEST(SaveRefineEntry, TheAgentStoresForItsSessionAndTurnAsLeader) {
  TempDir dir;
  store::Database db(store::DatabaseOptions{.path = dir / "velkor.db"});
  AgentConfig config;
  ReactAgent agent(config, std::make_shared<testing::FakeClient>("p", "m"), tools::ToolRegistry());
  // The agent is lent the database by raw pointer. The database is declared first and therefore
  // destroyed after the agent.
  agent.database = &db;
  agent.session.advance_turn();
  agent.session.advance_turn();
  ASSERT_TRUE(agent.save_refine_entry("标题\n正文", "user_session_refine"));
  auto entries = store::get_entries_by_session(db, agent.session.id);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].turn_id, "t2");
  EXPECT_EQ((*entries)[0].agent_type, memory::AgentType::Leader);
  EXPECT_EQ((*entries)[0].intent, "标题");
}

TEST(SaveRefineEntry, AStoreFailureIsReportedWithTheSource) {
  TempDir dir;
  // A folder where the database file should be: the store cannot open it.
  std::filesystem::create_directories(dir / "velkor.db");
  // The bad path does not show here: the failure has to come back as the result of the save.
  store::Database db(store::DatabaseOptions{.path = dir / "velkor.db"});
  auto saved = save_refine_entry(db, "s", "t0", "title", "user_session_refine", memory::AgentType::Leader);
  ASSERT_FALSE(saved);
  // Only the prefix with the source is compared; what follows it is left open.
  EXPECT_TRUE(saved.error().starts_with("Failed to save refine entry (source=user_session_refine): ")) << saved.error();
}

}  // namespace
}  // namespace velkor::agent
