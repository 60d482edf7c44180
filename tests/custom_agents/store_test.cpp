/*
 * Runs the agent card store and its registry commands against a temporary directory and a fake
 * clock. Cards are saved through the store, then checked both through its listing and as the exact
 * bytes on disk, so the file format is pinned as well as the behaviour. Broken files are planted
 * by hand to show what listing skips and what a later save keeps. The command test drives the same
 * store by name with JSON arguments and records which cards reach the apply callback.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../support/fake_clock.hpp"
#include "../support/temp_env.hpp"
#include "custom_agents/commands.hpp"
#include "custom_agents/store.hpp"
#include "utils/fs.hpp"

namespace velkor::custom_agents {
namespace {

class CustomAgentStoreTest : public ::testing::Test {
 protected:
  // The C library reads TZ when tzset runs, so the variable has to be set first. The timestamps
  // expected below, with their +00:00 offset, rely on it.
  CustomAgentStoreTest() {
    env.set("TZ", "UTC");
    tzset();
  }
  ~CustomAgentStoreTest() override { tzset(); }

  CustomAgentConfig card(std::string name) {
    CustomAgentConfig c;
    c.name = std::move(name);
    return c;
  }
  std::string file(const std::string& name) { return read_file_bytes(dir.path() / name).value_or("<none>"); }

  velkor::testing::ScopedEnv env;
  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  // Members are initialised in declaration order, so dir and clock must stay above the store that
  // is built from them. The store reads this same clock: advancing it changes the next stamp.
  std::shared_ptr<CustomAgentStore> store = std::make_shared<CustomAgentStore>(dir.path(), clock);
};

TEST_F(CustomAgentStoreTest, SaveStampsWritesAndLists) {
  EXPECT_TRUE(store->list().empty());
  auto saved = store->save(card("A"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(saved->created_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(saved->created_at, saved->updated_at);
  // Comparing the whole file pins the key order, the two-space indent and the missing final
  // newline. There is no "tools" key, because an unset list is left out rather than written as
  // null.
  EXPECT_EQ(file(saved->id + ".json"),
            "{\n  \"id\": \"" + saved->id +
                "\",\n  \"name\": \"A\",\n  \"l2_prompt\": \"\",\n  \"greeting\": \"\",\n  \"knowledge\": [],\n"
                "  \"created_at\": \"2023-11-14T22:13:20+00:00\",\n  \"updated_at\": \"2023-11-14T22:13:20+00:00\"\n}");
  // Whole seconds are printed without a fraction; after 250 ms the stamp gains ".250".
  clock.advance(std::chrono::milliseconds(250));
  auto edited = *saved;
  // Saving under an existing id replaces that card. The caller's created_at is stored as given,
  // even empty, and only updated_at is stamped anew.
  edited.created_at = "";
  edited.tools = std::vector<std::string>{};
  auto again = store->save(edited);
  EXPECT_EQ(again->created_at, "");
  EXPECT_EQ(again->updated_at, "2023-11-14T22:13:20.250+00:00");
  auto b = store->save(card("B"));
  const auto listed = store->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "A");  // an empty created_at lists first
  EXPECT_EQ(listed[0].tools, std::vector<std::string>{});
  EXPECT_FALSE(listed[1].tools.has_value());
}

// An empty tool list allows nothing; only an absent list leaves the agent unrestricted.
TEST_F(CustomAgentStoreTest, EmptyToolListAllowsNoToolsAbsentAllowsAll) {
  auto none = parse_card(R"({"id":"n","name":"N","tools":[]})");
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(tool_whitelist(*none).has_value());
  EXPECT_TRUE(tool_whitelist(*none)->empty());
  auto all = parse_card(R"({"id":"a","name":"A"})");
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(tool_whitelist(*all).has_value());
}

TEST_F(CustomAgentStoreTest, UnreadableCardsAreSkippedAndKeptAsideBeforeASave) {
  // Each file fails for its own reason: tools is not an array, id appears twice, the name is
  // missing, the extension is not lower case. An unknown key, as in ok.json, is no reason to
  // refuse a card.
  dir.write("bad.json", R"({"id":"bad","name":"B","tools":"x"})");
  dir.write("dup.json", R"({"id":"dup","id":"d2","name":"D"})");
  dir.write("noname.json", R"({"id":"noname"})");
  dir.write("upper.JSON", R"({"id":"u","name":"U"})");
  dir.write("ok.json", R"({"id":"ok","name":"OK","extra":1})");
  // A directory whose name ends in .json must not be taken for a card.
  std::filesystem::create_directories(dir.path() / "sub.json");
  auto listed = store->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "ok");

  CustomAgentConfig fixed;
  fixed.id = "bad";
  fixed.name = "fixed";
  ASSERT_TRUE(store->save(fixed).has_value());
  EXPECT_EQ(file("bad.json.unreadable"), R"({"id":"bad","name":"B","tools":"x"})");
  // The two are ok and the repaired bad; files set aside end in .unreadable and are not listed.
  EXPECT_EQ(store->list().size(), 2u);

  // Broken again by hand, then saved again: the second broken text is kept beside the first, not over it;
  // the same for active.json.
  dir.write("bad.json", R"({"id":"bad","name":"second break")");
  ASSERT_TRUE(store->save(fixed).has_value());
  EXPECT_EQ(file("bad.json.unreadable"), R"({"id":"bad","name":"B","tools":"x"})");
  EXPECT_EQ(file("bad.json.unreadable.1"), R"({"id":"bad","name":"second break")");
  EXPECT_EQ(parse_card(file("bad.json")).value().name, "fixed");
  // The first text is not an object, the second holds a number where an id belongs. Each
  // set_active moves the broken text aside before writing, so the second takes the suffix .1.
  for (const std::string broken : {"[1]", R"({"active":3})"}) {
    dir.write("active.json", broken);
    ASSERT_TRUE(store->set_active("ok").has_value());
  }
  EXPECT_EQ(file("active.json.unreadable"), "[1]");
  EXPECT_EQ(file("active.json.unreadable.1"), R"({"active":3})");
  EXPECT_EQ(store->list().size(), 2u);
}

TEST_F(CustomAgentStoreTest, IdsThatAreNotFileNamesTouchNothing) {
  CustomAgentConfig evil;
  // Joined to the directory, this id would name escape.json in the parent, which is where the test
  // looks for a stray file.
  evil.id = "../escape";
  evil.name = "E";
  EXPECT_FALSE(store->save(evil).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.json"));
  EXPECT_EQ(store->delete_by_id("../escape").error(), "Custom agent '../escape' not found");
}

TEST_F(CustomAgentStoreTest, ActiveCardAndCommands) {
  std::vector<std::string> applied;
  std::optional<std::string> current;
  CommandRegistry registry;
  register_custom_agent_commands(registry, store, [&](const CustomAgentConfig& c) -> std::expected<void, std::string> {
    applied.push_back(c.id);
    current = c.id;
    return {};
  });
  auto call = [&](const char* name, Json args = Json::object()) { return registry.invoke(name, args); };

  EXPECT_EQ(*call("get_active_custom_agent"), Json(nullptr));
  auto saved = call("save_custom_agent", {{"config", {{"id", ""}, {"name", "Writer"}, {"tools", Json::array()}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string id = (*saved)["id"];
  EXPECT_FALSE(call("save_custom_agent", {{"config", {{"id", ""}}}}).has_value());  // no name

  EXPECT_EQ(call("set_active_custom_agent", {{"id", "nope"}}).error(), "Custom agent 'nope' not found");
  // A refused activation leaves no file behind, and the one-element applied list further down
  // shows that it never reached the callback.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "active.json"));
  auto active = call("set_active_custom_agent", {{"id", id}});
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(applied, std::vector<std::string>{id});
  EXPECT_EQ(current, id);
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"" + id + "\"\n}");
  EXPECT_EQ((*call("get_active_custom_agent"))["name"], "Writer");
  EXPECT_EQ(call("get_active_custom_agent")->dump(), active->dump());
  EXPECT_EQ(call("list_custom_agents")->size(), 1u);

  EXPECT_EQ(*call("delete_custom_agent", {{"id", id}}), Json(nullptr));
  // Deleting the active card clears the choice by writing null; the file itself stays.
  EXPECT_EQ(file("active.json"), "{\n  \"active\": null\n}");
  EXPECT_EQ(*call("get_active_custom_agent"), Json(nullptr));
  EXPECT_EQ(call("delete_custom_agent", {{"id", id}}).error(), "Custom agent '" + id + "' not found");
}

// Saves and deletes hold the store's lock from read to write: no change is lost or half-seen.
TEST_F(CustomAgentStoreTest, ConcurrentSavesAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Names run 0 to 4, 10 to 14, 20 to 24 and 30 to 34, so the 4 threads make 20 distinct
      // cards.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(store->save(card("c" + std::to_string(t * 10 + i))).has_value());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->list().size(), 20u);
}

}  // namespace
}  // namespace velkor::custom_agents
