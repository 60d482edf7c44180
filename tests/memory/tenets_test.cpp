/*
 * Checks the tenet list kept in tenets.json, first through TenetStore and then through the
 * commands built on it. The fixture opens a new store for nearly every step, so what one step
 * saved must be read back from the file by the next. A fake clock makes the update times
 * predictable, and a temporary folder keeps each test's file apart. Deactivated tenets stay in the
 * list, which is why counts of active and of all tenets differ in many checks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../support/fake_clock.hpp"
#include "../support/temp_env.hpp"
#include "memory/tenet_commands.hpp"
#include "memory/tenets.hpp"
#include "utils/fs.hpp"

namespace velkor::memory {
namespace {

class TenetTest : public ::testing::Test {
 protected:
  // Each call reads the file afresh. Tests that keep a pointer or reference into a store hold that
  // store in a variable, because a temporary one is gone at the end of the statement.
  TenetStore open() { return TenetStore::open_at(path(), clock); }
  std::filesystem::path path() const { return dir.path() / "tenets.json"; }
  // The fallback text lets two calls be compared even when the file does not exist.
  std::string file() const { return read_file_bytes(path()).value_or("<none>"); }

  Tenet tenet(std::string content, TenetPriority p = TenetPriority::High, std::optional<std::string> project = {}) {
    Tenet t;
    t.content = std::move(content);
    t.priority = p;
    t.project_path = std::move(project);
    return t;
  }

  // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
  void add(Tenet t) {
    auto r = open().add(std::move(t));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
};

// Looking up and formatting must not create the file: only a change may write it.
TEST_F(TenetTest, MissingFileIsEmptyAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(store.active_count(), 0u);
  EXPECT_FALSE(store.format_for_prompt(std::string("/p")).has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// The application's store lives in its data folder's memory folder, which is made on first use.
TEST_F(TenetTest, AStoreInAMemoryFolderMakesTheFolderAndKeepsItsFile) {
  const auto memory = dir.path() / "data" / "memory";
  {
    // The inner scope ends the first store before the file is checked and opened again.
    auto store = TenetStore::open_in(memory, clock);
    ASSERT_TRUE(store.add(tenet("in the folder")).has_value());
  }
  EXPECT_EQ(TenetStore::path_in(memory), memory / "tenets.json");
  ASSERT_TRUE(std::filesystem::exists(memory / "tenets.json"));
  EXPECT_EQ(TenetStore::open_in(memory, clock).active_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path())) << "nothing lands elsewhere";
}

TEST_F(TenetTest, LimitOfTwentyActiveThenDeactivateFreesASlot) {
  for (int i = 0; i < 20; ++i) add(tenet("rule " + std::to_string(i)));
  // The bytes are kept to show that a refused add does not touch the file, not even to write the
  // same list with new times.
  const std::string before = file();
  auto full = open().add(tenet("one more"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "Tenet storage full (20/20). Delete old tenets before adding new ones.");
  EXPECT_EQ(file(), before);

  // The limit counts active tenets only. After one is switched off the next add passes, giving 21
  // stored and 20 active.
  std::string first_id = open().all().front().id;
  auto off = open().deactivate(first_id);
  ASSERT_TRUE(off.has_value() && *off);
  add(tenet("one more"));
  auto store = open();
  EXPECT_EQ(store.all().size(), 21u);
  EXPECT_EQ(store.active_count(), 20u);
}

TEST_F(TenetTest, PromptTextGroupsOrdersAndMatchesProject) {
  add(tenet("全局 critical", TenetPriority::Critical));
  add(tenet("global low", TenetPriority::Low));
  // The trailing slash here and the two backslashes further down are ignored when matching, so
  // both tenets belong to /home/u/proj. Letter case is not: "/home/u/Proj" stays out. A path of
  // blanks counts as no project, while the tenet with a lone slash appears in neither group.
  add(tenet("proj", TenetPriority::Low, "/home/u/proj/"));
  add(tenet("spaces are global", TenetPriority::High, "   "));
  add(tenet("only a slash", TenetPriority::High, "/"));
  add(tenet("backslashes", TenetPriority::Medium, "/home/u/proj\\\\"));
  add(tenet("other case", TenetPriority::Medium, "/home/u/Proj"));

  auto store = open();
  // Inside a group the priority rises from low to critical, so the weightiest rule stands last.
  // Without a project only the general group is written, with no heading for the other.
  EXPECT_EQ(store.format_for_prompt(std::string("/home/u/proj")),
            "### User-set immutable principles\n"
            "#### 通用原则（所有项目适用）\n"
            "- [Reminder][Warning] global low\n"
            "- [Important][Warning] spaces are global\n"
            "- [Core][Warning] 全局 critical\n"
            "#### 当前项目原则（仅当前项目适用）\n"
            "- [Reminder][Warning] proj\n"
            "- [General][Warning] backslashes");
  EXPECT_EQ(store.format_for_prompt(std::nullopt),
            "### User-set immutable principles\n"
            "#### 通用原则（所有项目适用）\n"
            "- [Reminder][Warning] global low\n"
            "- [Important][Warning] spaces are global\n"
            "- [Core][Warning] 全局 critical");
}

TEST_F(TenetTest, MoreThanTenInAGroupAreCounted) {
  for (int i = 0; i < 12; ++i) add(tenet("r" + std::to_string(i)));
  auto text = open().format_for_prompt(std::nullopt);
  ASSERT_TRUE(text.has_value());
  // Ten of the twelve are shown, r0 to r9, since equal priorities keep the order in which they
  // were added. The line after them counts the remaining 2.
  EXPECT_NE(text->find("- [Important][Warning] r9\n- ... 2 more tenets not shown"), std::string::npos) << *text;
  EXPECT_EQ(text->find("r10"), std::string::npos);
}

TEST_F(TenetTest, AddKeepsGivenIdAndCreationAndStampsUpdate) {
  // 1740816930 seconds is 2025-03-01T08:15:30 UTC, and the extra 250 milliseconds show that the
  // fraction is written to the file.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1740816930)) + std::chrono::milliseconds(250));
  Tenet t = tenet("x");
  t.id = "given";
  t.created_at = "2020-01-01T00:00:00+00:00";
  // A given id and creation time are kept, but a given update time is replaced by the clock's.
  t.updated_at = "old";
  add(t);
  {
    auto held = open();
    const Tenet* stored = held.get("given");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->created_at, "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(stored->updated_at, "2025-03-01T08:15:30.250+00:00");
  }
  add(tenet("fresh"));
  auto store = open();
  // The new tenet is found by its content, so the test does not depend on which end of the list it
  // was put.
  const auto& fresh = store.all().back().content == "fresh" ? store.all().back() : store.all().front();
  // 36 is the length of a UUID in its usual text form. Both times match because an add without a
  // creation time takes it from the same clock.
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.created_at, fresh.updated_at);
}

TEST_F(TenetTest, FileFormDefaultsAndStrictReading) {
  // Only the four required keys are given, plus one unknown key, which is ignored on reading and
  // is gone after the next save.
  dir.write("tenets.json", R"([{"id":"a","content":"c","created_at":"t0","updated_at":"t1","extra":1}])");
  {
    auto store = open();
    ASSERT_EQ(store.all().size(), 1u);
    const Tenet& t = store.all()[0];
    EXPECT_EQ(t.priority, TenetPriority::High);
    EXPECT_EQ(t.enforce_level, EnforceLevel::Warning);
    EXPECT_EQ(t.source, TenetSource::UserManual);
    EXPECT_TRUE(t.immutable);
    EXPECT_TRUE(t.active);
    EXPECT_FALSE(t.project_path.has_value());
    ASSERT_TRUE(store.update("a", "c2", TenetPriority::Low, EnforceLevel::Block).value_or(false));
  }
  // A save writes out every field, including the ones that had been defaults. The update changes
  // updated_at to the clock's time and leaves created_at at "t0".
  EXPECT_EQ(file(),
            "[\n  {\n    \"id\": \"a\",\n    \"content\": \"c2\",\n    \"project_path\": null,\n    \"source\": "
            "\"user_manual\",\n    \"priority\": \"low\",\n    \"enforce_level\": \"block\",\n    \"immutable\": true,\n"
            "    \"created_at\": \"t0\",\n    \"updated_at\": \"2023-11-14T22:13:20+00:00\",\n    \"active\": true\n  }\n]");

  // Each text breaks one rule: a priority in the wrong case, a key given twice, null for a flag, a
  // missing updated_at, an object in place of the list, and no JSON at all. A single bad item
  // makes the whole file read as empty.
  const char* unreadable[] = {
      R"([{"id":"a","content":"c","created_at":"t","updated_at":"t","priority":"High"}])",
      R"([{"id":"a","id":"b","content":"c","created_at":"t","updated_at":"t"}])",
      R"([{"id":"a","content":"c","created_at":"t","updated_at":"t","active":null}])",
      R"([{"id":"a","content":"c","created_at":"t"}])",
      R"({"id":"a"})",
      "not json",
  };
  for (const char* text : unreadable) {
    dir.write("tenets.json", text);
    auto store = open();
    EXPECT_EQ(store.all().size(), 0u) << text;
    EXPECT_FALSE(store.format_for_prompt(std::nullopt).has_value());
  }
}

TEST_F(TenetTest, UnreadableFileIsKeptAsideBeforeTheNextSave) {
  dir.write("tenets.json", "[{\"broken\": ");
  add(tenet("new rule"));
  // The damaged file reads as an empty list, so saving over it would lose its text. The add
  // therefore first leaves the old bytes in tenets.json.bak, and the new list holds just the one
  // rule.
  auto aside = path();
  aside += ".bak";
  EXPECT_EQ(read_file_bytes(aside).value_or(""), "[{\"broken\": ");
  EXPECT_EQ(open().all().size(), 1u);
}

TEST_F(TenetTest, UpdateAndDeactivateOfInactiveTenets) {
  add(tenet("a"));
  const std::string id = open().all()[0].id;
  ASSERT_TRUE(open().deactivate(id).value_or(false));
  const std::string before = file();
  // The fallback of true makes an error fail this check as well, so false has to be a real answer.
  // An inactive tenet cannot be updated, and nothing is written.
  EXPECT_FALSE(open().update(id, "b", TenetPriority::Low, EnforceLevel::Block).value_or(true));
  EXPECT_EQ(file(), before);
  // Deactivating again still succeeds and writes a new update time. Without moving the clock the
  // file would come out with the same bytes and the check below could not see the write.
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(open().deactivate(id).value_or(false));
  EXPECT_NE(file(), before);
  EXPECT_FALSE(open().deactivate("nope").value_or(true));
}

// Each add holds the lock from its read to its write, so concurrent adds never lose one another.
TEST_F(TenetTest, ConcurrentAddsAreAllKept) {
  std::vector<std::thread> threads;
  // Four threads with five adds each make 20, exactly the limit, so no add may be refused and one
  // lost write would show in the count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = open().add(tenet("t" + std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(open().active_count(), 20u);
}

// Every tenet rides in every prompt and the list is rewritten on each change: 2,000 characters pass (CJK
// counted as characters), one more does not, on adding and on changing alike, and a refused one leaves the
// list as it was.
TEST_F(TenetTest, CommandsRefuseTenetsPastTheirSize) {
  CommandRegistry registry;
  // The commands get a function that opens the store instead of a store, so each call works on the
  // current file.
  register_tenet_commands(registry, [this] { return open(); });
  auto call = [&](const char* name, Json args) { return registry.invoke(name, args); };
  std::string limit_text;
  // This character takes three bytes in UTF-8, so the text is 6000 bytes long. A limit that
  // counted bytes would refuse it.
  for (int i = 0; i < 2000; ++i) limit_text += "原";
  const std::string too_long = limit_text + "则";
  const std::string refused = "原则内容过长（最多 2000 字），请精简后再保存";

  EXPECT_EQ(call("add_tenet", {{"content", too_long}}).error(), refused);
  EXPECT_EQ(call("add_tenet", {{"content", std::string(10 << 20, 'x')}}).error(), refused);
  EXPECT_TRUE(open().all().empty());
  ASSERT_TRUE(call("add_tenet", {{"content", limit_text}}));
  const std::string id = open().all().front().id;
  EXPECT_EQ(call("update_tenet", {{"id", id}, {"content", too_long}}).error(), refused);
  EXPECT_EQ(open().get(id)->content, limit_text);
}

TEST_F(TenetTest, Commands) {
  CommandRegistry registry;
  register_tenet_commands(registry, [this] { return open(); });
  auto call = [&](const char* name, Json args) { return registry.invoke(name, args); };

  EXPECT_EQ(call("add_tenet", {{"content", "   "}}).error(), "原则内容不能为空");
  // Content and path are trimmed of blanks and the path also of its trailing slash. In the next
  // call "///" has nothing left after trimming, so that tenet applies to all projects and its path
  // is null.
  ASSERT_TRUE(call("add_tenet", {{"content", "  trimmed  "}, {"priority", "High"}, {"projectPath", "/home/u/proj/  "}}));
  ASSERT_TRUE(call("add_tenet", {{"content", "low one"}, {"priority", "low"}, {"projectPath", "///"}}));
  auto listed = call("get_tenets", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["count"], 2);
  EXPECT_EQ((*listed)["total"], 2);
  // The low priority comes first although it was added second, the same order as in the prompt
  // text.
  const Json& low = (*listed)["items"][0];
  const Json& high = (*listed)["items"][1];
  EXPECT_EQ(low["content"], "low one");
  EXPECT_EQ(low["project_path"], Json(nullptr));
  EXPECT_EQ(high["content"], "trimmed");
  EXPECT_EQ(high["priority"], "high");
  EXPECT_EQ(high["enforce"], "warning");
  EXPECT_EQ(high["project_path"], "/home/u/proj");
  std::vector<std::string> keys;
  for (const auto& [k, v] : high.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "project_path", "priority", "enforce", "active", "created_at"}));

  const std::string id = high["id"];
  EXPECT_EQ(*call("update_tenet", {{"id", id}, {"content", " changed "}, {"priority", "bogus"}}), true);
  {
    auto held = open();
    EXPECT_EQ(held.get(id)->content, "changed");
    EXPECT_EQ(held.get(id)->priority, TenetPriority::High);
  }
  EXPECT_EQ(*call("update_tenet", {{"id", "missing"}, {"content", "x"}}), false);
  EXPECT_EQ(*call("delete_tenet", {{"id", id}}), true);
  // Deleting only deactivates, so a second delete still finds the tenet and answers true, while an
  // update of it answers false. The list then counts 1 active of 2 in total.
  EXPECT_EQ(*call("delete_tenet", {{"id", id}}), true);
  EXPECT_EQ(*call("update_tenet", {{"id", id}, {"content", "x"}}), false);
  auto after = call("get_tenets", Json::object());
  EXPECT_EQ((*after)["count"], 1);
  EXPECT_EQ((*after)["total"], 2);

  // One tenet is still active, so 19 more reach the limit of 20 and the next is refused, with the
  // store's message behind the command's own prefix.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(call("add_tenet", {{"content", "r" + std::to_string(i)}}));
  EXPECT_EQ(call("add_tenet", {{"content", "over"}}).error(),
            "添加原则失败: Tenet storage full (20/20). Delete old tenets before adding new ones.");
  EXPECT_FALSE(call("add_tenet", {{"priority", "low"}}).has_value());  // content is required
}

// The exact bytes of the tenet answers: null for an added one, the list with its counts and each item's keys
// in order (a principle of every project with a null path).
TEST_F(TenetTest, CommandAnswersKeepTheirExactBytes) {
  CommandRegistry registry;
  register_tenet_commands(registry, [this] { return open(); });
  EXPECT_EQ(registry.invoke("get_tenets", Json::object())->dump(), R"({"count":0,"total":0,"items":[]})");
  Tenet kept = tenet("keep it short", TenetPriority::Low);
  kept.id = "t-1";
  kept.created_at = "2024-01-01T00:00:00Z";
  add(kept);
  Tenet project = tenet("project rule", TenetPriority::Critical, "/home/u/p");
  project.id = "t-2";
  project.created_at = "2024-01-02T00:00:00Z";
  add(project);
  Tenet dropped = tenet("dropped");
  dropped.id = "t-3";
  add(dropped);
  // The third tenet counts in total but appears neither in count nor among the items.
  ASSERT_TRUE(open().deactivate("t-3").has_value());
  EXPECT_EQ(registry.invoke("get_tenets", Json::object())->dump(), R"({"count":2,"total":3,"items":[{"id":"t-1","content":"keep it short","project_path":null,"priority":"low","enforce":"warning","active":true,"created_at":"2024-01-01T00:00:00Z"},{"id":"t-2","content":"project rule","project_path":"/home/u/p","priority":"critical","enforce":"warning","active":true,"created_at":"2024-01-02T00:00:00Z"}]})");
  auto added = registry.invoke("add_tenet", Json{{"content", "third"}});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->dump(), R"(null)");
}

}  // namespace
}  // namespace velkor::memory
