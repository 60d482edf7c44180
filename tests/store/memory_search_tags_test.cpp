// The tag filter of the filtered full-text search, answered from the tag index for queries with many
// matches, against the same search answered through FTS5 with every entry's tag list tested (a store
// whose in-memory word index is not built): the same entries in the same order, before and after the
// entries change, and on a file written before the tag index existed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

class TagFilterTest : public StoreTest {
 protected:
  // More entries than the tag index is used above, all matching "deploy", each time distinct.
  static constexpr int kEntries = 700;

  void SetUp() override {
    const std::vector<std::string> pool = {"Rust_lang", "rust", "python3", "50%off", "say \"hi\"", "back\\slash",
                                           "数据库", "数据", "first", "", "PYTHON"};
    const MemoryKind kinds[] = {MemoryKind::Conversation, MemoryKind::TaskTrace, MemoryKind::Snapshot,
                                MemoryKind::Distill, MemoryKind::Pattern};
    for (int i = 0; i < kEntries; ++i) {
      MemoryEntry e = entry(fmt::format("e{:04}", i), kinds[i % 5], 1'700'000'000'000 + static_cast<std::uint64_t>(i) * 1000);
      e.intent = fmt::format("deploy notes {}", i % 13 == 0 ? "deploy twice" : "once");
      e.success = i % 3 == 0;
      e.tags = {pool[i % pool.size()], pool[(i * 7 + 2) % pool.size()]};
      // A dozen tags beginning alike: more than the search reads one by one.
      if (i % 3 == 1) e.tags.push_back(fmt::format("topic{}", i % 12));
      if (i % 17 == 0) e.tags.clear();
      // Two projects' sessions, and entries of a custom agent beside those of none.
      e.session_id = i % 2 == 0 ? "s-alpha" : "s-beta";
      set_project(i % 2 == 0 ? "/work/alpha" : "/work/beta");
      if (i % 4 == 1) e.custom_agent_id = "agent-x";
      put(e);
    }
  }

  // The search on the store under test (word index built) and on a second store object on the same file
  // that answers through FTS5.
  void expect_same(const std::string& when) {
    set_project("/work/alpha");
    db->start_fts_index_build();
    ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2))) << "the in-memory index was not built";
    Database reference(DatabaseOptions{.path = db_path(), .clock = &clock, .hooks = hooks_for(services)});
    struct Case {
      std::vector<std::string> tags;
      std::optional<MemoryKind> kind;
      std::optional<bool> success;
      std::int64_t limit;
      bool all_projects = true;
      std::optional<std::string> keyword;  // a filter the tag index does not hold
    };
    const Case cases[] = {
        {{"rust"}, std::nullopt, std::nullopt, 20},          // a tag and the tags beginning with it
        {{"RUST_L"}, std::nullopt, std::nullopt, 20},        // ASCII case-blind
        {{"python"}, std::nullopt, std::nullopt, -1},        // both cases of one tag, every match
        {{"数据"}, std::nullopt, std::nullopt, 30},
        {{"say \"h"}, std::nullopt, std::nullopt, 20},       // quotes and backslashes stay literal
        {{"back\\"}, std::nullopt, std::nullopt, 20},
        {{"50%"}, std::nullopt, std::nullopt, 20},           // wildcards stay literal
        {{"_"}, std::nullopt, std::nullopt, 20},
        {{"rust", "python3"}, std::nullopt, std::nullopt, 20},
        {{"first,50%"}, std::nullopt, std::nullopt, 20},     // across the separator
        {{"python3"}, MemoryKind::Snapshot, std::nullopt, 10},
        {{"数据库"}, std::nullopt, true, 5},
        {{"missing"}, std::nullopt, std::nullopt, 20},
        {{"first"}, std::nullopt, std::nullopt, 0},
        {{"rust"}, std::nullopt, std::nullopt, 20, false},   // the active project's sessions only
        {{"ru"}, MemoryKind::Conversation, std::nullopt, -1, false},
        {{"topic1"}, std::nullopt, std::nullopt, 15},              // three tags, read one by one
        {{"topic"}, MemoryKind::TaskTrace, std::nullopt, 15},      // twelve, read as one range
        {{"topic"}, std::nullopt, std::nullopt, 25},
        // Few of the newest tagged entries pass: the search reads on past the candidates it kept.
        {{"rust"}, std::nullopt, std::nullopt, 20, true, "twice"},
        {{"数据"}, std::nullopt, true, 3, true, "twice"},
    };
    for (const auto& c : cases) {
      const EntryFilter f{.query = "deploy", .kind = c.kind, .tags = c.tags, .success = c.success,
                          .keyword = c.keyword, .limit = c.limit, .all_projects = c.all_projects};
      // With no custom agent active and with one: its entries and those of none.
      for (const std::optional<std::string>& agent : {std::optional<std::string>{}, std::optional<std::string>{"agent-x"}}) {
        set_agent(agent);
        auto got = search_entries_filtered(*db, f);
        auto want = search_entries_filtered(reference, f);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_TRUE(want.has_value()) << want.error().to_string();
        EXPECT_EQ(ids_of(*got), ids_of(*want)) << when << ": " << ::testing::PrintToString(c.tags) << " agent "
                                               << agent.value_or("none");
        // Every case but these finds entries, so none passes by finding nothing on both sides.
        if (c.limit != 0 && c.tags.front() != "missing" && c.tags.front() != "_") {
          EXPECT_FALSE(got->empty()) << ::testing::PrintToString(c.tags);
        }
      }
      set_agent(std::nullopt);
    }
  }
};

TEST_F(TagFilterTest, IndexedTagFilterAnswersAsTheTagListsDo) {
  expect_same("as stored");

  // Changed tags, kinds and times; removed entries; an entry stored again under its id.
  for (int i = 0; i < kEntries; i += 5) {
    auto changed = update_entry(*db, fmt::format("e{:04}", i), [&](MemoryEntry& e) {
      e.tags = i % 2 == 0 ? std::vector<std::string>{"rust"} : std::vector<std::string>{"python3", "Rust_lang"};
      if (i % 3 == 0) e.kind = MemoryKind::Snapshot;
      e.wall_clock_ms += 500;
    });
    ASSERT_TRUE(changed.has_value() && changed->has_value()) << i;
  }
  for (int i = 1; i < kEntries; i += 9) ASSERT_TRUE(delete_entry(*db, fmt::format("e{:04}", i)).has_value());
  MemoryEntry again = entry("e0002", MemoryKind::Distill, 1'800'000'000'000);
  again.intent = "deploy again";
  again.tags = {"数据"};
  put(again);
  expect_same("after changes");
}

TEST_F(TagFilterTest, AFileWithoutTheTagIndexGetsItFilled) {
  exec("DROP TABLE memory_entry_tags; DROP TRIGGER memory_entry_tags_insert; DROP TRIGGER memory_entry_tags_update; "
       "DROP TRIGGER memory_entry_tags_delete");
  reopen();
  EXPECT_GT(count("SELECT COUNT(*) FROM memory_entry_tags"), kEntries);
  expect_same("after the upgrade");
}

}  // namespace
}  // namespace velkor::store::testing
