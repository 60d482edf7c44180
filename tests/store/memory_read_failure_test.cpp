// A database that fails while its rows are read (a damaged page of memory_entries) must read as an error in
// every reader of entries: never as a missing entry, nor as a list cut short at the damage.
#include <gtest/gtest.h>

#include <functional>

#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

constexpr std::size_t kDim = 4;

class MemoryReadFailureTest : public StoreTest {
 protected:
  // Entries e1..e6 of session s1, newest last, and e7 of session s2, each row filling a page of its own (a
  // message of 3000 bytes); then the page of e3 is damaged. Every entry has a vector, so the semantic search
  // finds e3 among its candidates.
  void SetUp() override {
    for (int i = 1; i <= 7; ++i) {
      auto e = entry("e" + std::to_string(i), MemoryKind::Conversation, 1'700'000'000'000 + i, i == 7 ? "s2" : "s1");
      e.user_message = std::string(3000, static_cast<char>('a' + i));
      e.tags = {"shared"};
      std::vector<float> v(kDim, 0.0f);
      v[static_cast<std::size_t>(i) % kDim] = 1.0f;
      set_vector(e.intent + "  ", v);
      put(e);
    }
    set_vector("query", {0.5f, 0.5f, 0.5f, 0.5f});
    break_page_of_entry("e3");
  }

  void expect_store_failure(const VelkorError& error, const std::string& what) {
    EXPECT_EQ(error.kind(), VelkorError::Kind::Store) << what;
    EXPECT_NE(error.to_string().find("malformed"), std::string::npos) << what << ": " << error.to_string();
  }
};

TEST_F(MemoryReadFailureTest, TheDamageIsWhereTheTestsAssumeIt) {
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  for (const auto& [id, readable] : {std::pair{"e2", true}, {"e3", false}, {"e4", true}}) {
    auto stmt = (*guard)->prepare("SELECT user_message FROM memory_entries WHERE id = ?1");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, std::string_view(id)).has_value());
    auto row = stmt->step();
    EXPECT_EQ(row.has_value(), readable) << id;
  }
}

TEST_F(MemoryReadFailureTest, ASingleEntryThatCannotBeReadIsAnErrorNotAMissingEntry) {
  auto broken = get_entry_by_id(*db, "e3");
  ASSERT_FALSE(broken.has_value()) << "answered " << (broken && *broken ? "the entry" : "no entry");
  expect_store_failure(broken.error(), "get_entry_by_id");

  auto readable = get_entry_by_id(*db, "e4");
  ASSERT_TRUE(readable.has_value()) << readable.error().to_string();
  ASSERT_TRUE(readable->has_value());
  EXPECT_EQ((*readable)->id, "e4");
  auto missing = get_entry_by_id(*db, "no-such-entry");
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value());

  bool changed = false;
  auto updated = update_entry(*db, "e3", [&](MemoryEntry&) { changed = true; });
  ASSERT_FALSE(updated.has_value());
  expect_store_failure(updated.error(), "update_entry");
  EXPECT_FALSE(changed);
}

TEST_F(MemoryReadFailureTest, ListsThatReachTheDamageFailInsteadOfEndingEarly) {
  using Ids = Result<std::vector<std::string>>;
  const auto ids = [](const auto& found) -> Ids {
    if (!found) return fail(found.error());
    return ids_of(*found);
  };
  const auto filtered = [&](EntryFilter f) {
    f.all_projects = true;
    return ids(search_entries_filtered(*db, f));
  };
  struct Case {
    const char* name;
    std::function<Ids()> read;
  } cases[] = {
      {"entries of the session", [&] { return ids(get_entries_by_session(*db, "s1")); }},
      {"recent entries", [&] { return ids(recent_entries(*db, -1, std::nullopt, {}, true)); }},
      {"recent entries, limited", [&] { return ids(recent_entries(*db, 6, std::nullopt, {}, true)); }},
      {"filtered, no query", [&] { return filtered({}); }},
      {"filtered, keyword", [&] { return filtered({.keyword = "intent"}); }},
      {"filtered, tag", [&] { return filtered({.tags = std::vector<std::string>{"shared"}}); }},
      {"filtered, full text", [&] { return filtered({.query = "intent"}); }},
      {"filtered, full text, limited", [&] { return filtered({.query = "intent", .limit = 6}); }},
      {"ranked full text", [&] { return ids(search_entries_scored(*db, "intent", -1, std::nullopt, false, true)); }},
      {"ranked full text, limited", [&] { return ids(search_entries_scored(*db, "intent", 6, std::nullopt, false, true)); }},
      {"semantic", [&] { return ids(search_entries_semantic(*db, "query", 7, std::nullopt, true)); }},
  };
  for (const auto& c : cases) {
    auto found = c.read();
    if (found) {
      ADD_FAILURE() << c.name << ": answered " << ::testing::PrintToString(*found) << " as if that were all";
      continue;
    }
    expect_store_failure(found.error(), c.name);
  }

  // Reads that do not reach the damaged page answer as before.
  auto other = get_entries_by_session(*db, "s2");
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(ids_of(*other), std::vector<std::string>{"e7"});
  auto newest = recent_entries(*db, 2, std::nullopt, {}, true);
  ASSERT_TRUE(newest.has_value()) << newest.error().to_string();
  EXPECT_EQ(ids_of(*newest), (std::vector<std::string>{"e7", "e6"}));
}

}  // namespace
}  // namespace velkor::store::testing
