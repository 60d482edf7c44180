/*
 * Checks the profile store against real files in a temporary folder, then the commands that wrap
 * it. A profile is one JSON file named by its id, and active.json beside it holds the name of the
 * active one, so tests change something through the store and compare the file text or the next
 * read. The store keeps its listing in memory until it changes something itself, which decides
 * when a file written by hand becomes visible. Tests that register the commands hand them the same
 * store and a callback that fails, as the profile commands get by without a workflow store.
 */
#include "wfengine/chat_agents.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/command_registry.hpp"
#include "support/held_pipe.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "wfengine/chat_agent_commands.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;

class ChatAgentStoreTest : public ::testing::Test {
 protected:
  velkor::testing::TempDir tmp;
  fs::path dir = tmp / "plugin" / "chat-agents";
  // The store reads this through a function that captures the fixture, so a test can change the
  // default after the store exists and see it in profiles read later.
  std::uint32_t configured = 15;
  std::shared_ptr<ChatAgentStore> store = std::make_shared<ChatAgentStore>(dir, [this] { return configured; });

  static ChatAgentConfig profile(std::string id, std::string name) {
    ChatAgentConfig c;
    c.id = std::move(id);
    c.name = std::move(name);
    return c;
  }
  std::string file(const std::string& name) const {
    auto text = read_file_bytes(dir / name);
    return text ? *text : std::string("<missing>");
  }
  // Counts active.json as well once a mark exists. directory_iterator throws when the folder is
  // missing, so a caller needs an existing folder or a check first.
  std::size_t json_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json" ? 1 : 0;
    return n;
  }
};

TEST_F(ChatAgentStoreTest, SaveListRenameAndDeleteOnDisk) {
  EXPECT_TRUE(store->list().empty());
  EXPECT_FALSE(store->get_active());
  EXPECT_EQ(store->set_active("nobody").error(), "Chat agent 'nobody' not found");

  ChatAgentConfig writer = profile("", "writer");
  writer.persona = "P";
  writer.goal = "G";
  auto saved = store->save(writer);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(file(saved->id + ".json"),
            "{\n  \"id\": \"" + saved->id +
                "\",\n  \"name\": \"writer\",\n  \"persona\": \"P\",\n  \"goal\": \"G\",\n  \"constraints\": [],\n"
                "  \"requirements\": [],\n  \"knowledge\": [],\n  \"max_iterations\": 15\n}");

  // Same name in other letters, other id: the existing file is rewritten, its id kept.
  auto renamed = store->save(profile("other-id", "Writer"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, saved->id);
  EXPECT_EQ(json_files(), 1u);
  // Existing id with a new name: a rename of that file.
  auto moved = store->save(profile(saved->id, "Author"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->list()[0].name, "Author");

  // The name is matched without regard to case, and the mark keeps the spelling given here, not
  // the profile's Author.
  ASSERT_TRUE(store->set_active("AUTHOR"));
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"AUTHOR\"\n}");
  ASSERT_TRUE(store->get_active());
  EXPECT_EQ(store->get_active()->id, saved->id);

  ASSERT_TRUE(store->save(profile("", "second")));
  ASSERT_TRUE(store->remove("SECOND"));
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"AUTHOR\"\n}") << "deleting another profile keeps the mark";
  ASSERT_TRUE(store->remove_by_id(saved->id));
  // Removing the active profile empties the mark but keeps its file. A name left in it would make
  // a later profile called author active at once.
  EXPECT_EQ(file("active.json"), "{\n  \"active\": null\n}");
  EXPECT_FALSE(fs::exists(dir / (saved->id + ".json")));
  EXPECT_EQ(store->remove("author").error(), "Chat agent 'author' not found");
  EXPECT_TRUE(store->list().empty());
}

TEST_F(ChatAgentStoreTest, UnreadableFilesAreSkippedAndTheCacheEmptiesOnChange) {
  ASSERT_TRUE(store->save(profile("a", "alpha")));
  tmp.write("plugin/chat-agents/broken.json", "{ not json");
  tmp.write("plugin/chat-agents/UPPER.JSON", R"({"id":"u","name":"upper"})");
  tmp.write("plugin/chat-agents/notes.txt", R"({"id":"t","name":"text"})");
  tmp.write("plugin/chat-agents/twice.json", R"({"id":"t","name":"x","name":"y"})");
  tmp.write("plugin/chat-agents/noname.json", R"({"id":"n"})");
  tmp.write("plugin/chat-agents/budget.json", R"({"id":"b","name":"budget","max_iterations":-1})");
  auto listed = store->list();
  // Six files are passed over, each for its own reason: broken JSON, an upper-case extension, a
  // .txt extension, a name given twice, no name, and a negative max_iterations. One bad file must
  // not cost the listing of the good one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "alpha");

  // Cached: a file added by hand shows only after this store changes something.
  configured = 0;
  tmp.write("plugin/chat-agents/hand.json", R"({"id":"hand","name":"hand"})");
  EXPECT_EQ(store->list().size(), 1u);
  ASSERT_TRUE(store->save(profile("z", "zeta")));
  auto hand = store->load_by_id("hand");
  ASSERT_TRUE(hand);
  // hand.json gives no max_iterations, so it gets the configured value, now 0. Saving zeta is what
  // made the file visible, by emptying the cache.
  EXPECT_EQ(hand->max_iterations, 0u) << "a configured 0 stays 0";
}

// A pipe where a profile or the active mark should be, whose ordinary open waits for a writer, is skipped at
// once like any file that cannot be read.
TEST_F(ChatAgentStoreTest, APipeWhereAProfileOrTheActiveMarkShouldBeIsSkipped) {
  ASSERT_TRUE(store->save(profile("a", "alpha")));
  const fs::path pipe = dir / "pipe.json";
  ASSERT_TRUE(velkor::testing::make_pipe(pipe));
  std::size_t listed = 0;
  // Nothing was listed since the save, so this call has to read the folder and meets the pipe. The
  // bound turns a read that would block for ever into a failure.
  EXPECT_TRUE(velkor::testing::ends_within_bound([&] { listed = store->list().size(); }, pipe)) << "held by a profile";
  EXPECT_EQ(listed, 1u);

  const fs::path mark = dir / "active.json";
  ASSERT_TRUE(velkor::testing::make_pipe(mark));
  bool none = false;
  EXPECT_TRUE(velkor::testing::ends_within_bound([&] { none = !store->get_active(); }, mark)) << "held by the mark";
  EXPECT_TRUE(none);
}

TEST_F(ChatAgentStoreTest, IdsThatAreNoPlainFileNameAreRefused) {
  // The length 5 keeps the zero byte inside the last id; from the plain literal the string would
  // end at nul, a usable name. The ids have different lengths, 9, 3, 2 and 5, so the names built
  // from them differ and no save is taken for an update of another profile.
  for (const std::string& id : std::vector<std::string>{"../escape", "a/b", "..", std::string("nul\0x", 5)}) {
    auto r = store->save(profile(id, "n-" + std::to_string(id.size())));
    EXPECT_FALSE(r) << id;
  }
  EXPECT_FALSE(fs::exists(tmp / "plugin" / "escape.json"));
  EXPECT_TRUE(!fs::exists(dir) || json_files() == 0);

  // A hand-written file whose content names an id outside the folder: never followed out of it.
  tmp.write("plugin/victim.json", "keep");
  tmp.write("plugin/chat-agents/odd.json", R"({"id":"../victim","name":"odd"})");
  EXPECT_FALSE(store->remove("odd"));
  EXPECT_TRUE(fs::exists(tmp / "plugin" / "victim.json"));
  // A save under a stored name keeps the stored id, here ../victim, so the empty id given here
  // does not help: the path would be plugin/victim.json, outside the folder.
  auto resaved = store->save(profile("", "odd"));
  EXPECT_FALSE(resaved);
  EXPECT_EQ(*read_file_bytes(tmp / "plugin" / "victim.json"), "keep");
}

// The page lets the user type any id; the one the active mark's file has would overwrite the mark.
TEST_F(ChatAgentStoreTest, TheActiveMarksFileIsNoProfilesFile) {
  CommandRegistry registry;
  register_chat_agent_commands(registry, store, [](const StoreBody&) -> std::expected<Json, std::string> {
    return std::unexpected("no engine");
  });
  ASSERT_TRUE(registry.invoke("chat_agent_save", Json{{"config", Json{{"id", "w"}, {"name", "Writer"}}}}));
  ASSERT_TRUE(registry.invoke("chat_agent_set_active", Json{{"name", "Writer"}}));

  // A profile's file is its id plus .json, so this save would land on active.json and replace the
  // mark with a profile.
  auto taken = registry.invoke("chat_agent_save", Json{{"config", Json{{"id", "active"}, {"name", "Reviewer"}}}});
  ASSERT_FALSE(taken) << taken->dump();
  EXPECT_NE(taken.error().find("'active'"), std::string::npos) << taken.error();
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"Writer\"\n}");
  const auto active = registry.invoke("chat_agent_get_active", Json::object());
  ASSERT_TRUE(active && active->is_object()) << (active ? active->dump() : active.error());
  EXPECT_EQ((*active)["id"], "w");
  EXPECT_EQ(registry.invoke("chat_agent_list", Json::object())->size(), 1u);

  // Under the name of a stored profile the given id is not used, so that save is that profile's.
  auto same = registry.invoke("chat_agent_save", Json{{"config", Json{{"id", "active"}, {"name", "writer"}}}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["id"], "w");
}

// Renaming a template on the page saves it under its id with the new name; it stays the active one, so
// the chat steps that name no profile keep using it.
TEST_F(ChatAgentStoreTest, RenamingTheActiveProfileKeepsItActive) {
  CommandRegistry registry;
  register_chat_agent_commands(registry, store, [](const StoreBody&) -> std::expected<Json, std::string> {
    return std::unexpected("no engine");
  });
  const auto save = [&](const char* id, const char* name) {
    auto saved = registry.invoke("chat_agent_save", Json{{"config", Json{{"id", id}, {"name", name}}}});
    ASSERT_TRUE(saved) << saved.error();
  };
  const auto active_id = [&]() -> Json {
    auto active = registry.invoke("chat_agent_get_active", Json::object());
    return active && active->is_object() ? (*active)["id"] : Json(nullptr);
  };
  save("w", "Writer");
  save("r", "Reviewer");
  ASSERT_TRUE(registry.invoke("chat_agent_set_active", Json{{"name", "writer"}}));

  save("r", "Critic");  // another profile's rename leaves the mark
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"writer\"\n}");
  save("w", "WRITER");  // the same name in other letters is no rename
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"writer\"\n}");
  // The id w is known and the name is new, which makes this a rename. The mark refers to the
  // profile by name, so it has to be rewritten from writer to Author, or it would point at
  // nothing.
  save("w", "Author");
  EXPECT_EQ(active_id(), "w");
  EXPECT_EQ(file("active.json"), "{\n  \"active\": \"Author\"\n}");
  ASSERT_TRUE(registry.invoke("chat_agent_delete", Json{{"name", "author"}}));
  EXPECT_EQ(active_id(), Json(nullptr));
}

TEST_F(ChatAgentStoreTest, SavesLeaveNoTemporaryFileAndReplaceAtomically) {
  ASSERT_TRUE(store->save(profile("p", "p")));
  ASSERT_TRUE(store->save(profile("p", "p")));
  // p.json is expected alone: a temporary file left by either save, the first creating and the
  // second replacing, would be met here.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "p.json");
}

TEST_F(ChatAgentStoreTest, FailedWriteIsReportedNotSwallowed) {
  if (geteuid() == 0) {
    // Root ignores folder permissions: a file standing where the folder should be blocks the write instead.
    fs::create_directories(dir.parent_path());
    tmp.write("plugin/chat-agents", "in the way");
  } else {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = store->save(profile("", "lost"));
  EXPECT_FALSE(r);
  // Write access is given back for the clean-up of the folder. The check above is an EXPECT
  // because a failing ASSERT would return before this line.
  if (geteuid() != 0) fs::permissions(dir, fs::perms::owner_all);
}

TEST(ChatAgentConfigText, UserConfigSections) {
  ChatAgentConfig c;
  c.persona = "P";
  c.constraints = {"a", "b"};
  EXPECT_EQ(build_chatagent_user_config(c), "## 身份定义\nP\n\n## 约束条件\n- a\n- b");
  EXPECT_EQ(build_chatagent_user_config(ChatAgentConfig{}), "");
  ChatAgentConfig g;
  g.goal = "";
  g.persona = " ";
  g.requirements = {"r"};
  // An empty goal gives no section although it is set, while a persona of one space does: the text
  // is not trimmed before it is tested.
  EXPECT_EQ(build_chatagent_user_config(g), "## 身份定义\n \n\n## 操作规范\n- r");
}

TEST(ChatAgentConfigText, ReaderTable) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
  };
  // A list is read by position: id, name, persona, goal, constraints. It may stop early, but not
  // before name, so a list holding just the id fails on its length. goal may be null,
  // max_iterations may not, and 4294967296 is one past the 32-bit unsigned range.
  const Case cases[] = {
      {R"({"id":"","name":"n"})", nullptr},
      {R"(["i","n","p",null,["c"]])", nullptr},
      {R"({"id":"i","name":"n","goal":null})", nullptr},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":"i"})", "missing field `name`"},
      {R"({"id":"i","name":"n","max_iterations":null})", "max_iterations"},
      {R"({"id":"i","name":"n","max_iterations":4294967296})", "max_iterations"},
      {R"({"id":"i","name":"n","constraints":"x"})", "constraints"},
      {R"(["i"])", "length"},
  };
  for (const auto& c : cases) {
    auto r = chat_agent_from_json(Json::parse(c.json), 9);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
      if (r) {
        EXPECT_EQ(r->max_iterations, 9u);
      }
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST_F(ChatAgentStoreTest, ProfileCommands) {
  CommandRegistry registry;
  register_chat_agent_commands(registry, store, [](const StoreBody&) -> std::expected<Json, std::string> {
    return std::unexpected("no engine");
  });
  EXPECT_EQ(*registry.invoke("chat_agent_list", Json::object()), Json::array());
  EXPECT_EQ(*registry.invoke("chat_agent_get_active", Json::object()), Json(nullptr));

  auto saved = registry.invoke("chat_agent_save", Json{{"config", Json{{"id", ""}, {"name", "Writer"}}}});
  ASSERT_TRUE(saved) << saved.error();
  // persona is answered as an empty text while an unset goal has no key at all; the 15 below is
  // the fixture's configured default.
  EXPECT_EQ((*saved)["persona"], "");
  EXPECT_FALSE(saved->contains("goal"));
  EXPECT_EQ((*saved)["max_iterations"], 15);

  auto no_name = registry.invoke("chat_agent_save", Json{{"config", Json{{"id", ""}}}});
  ASSERT_FALSE(no_name);
  EXPECT_NE(no_name.error().find("missing field `name`"), std::string::npos) << no_name.error();

  EXPECT_EQ(registry.invoke("chat_agent_set_active", Json{{"name", "ghost"}}).error(), "Chat agent 'ghost' not found");
  auto active = registry.invoke("chat_agent_set_active", Json{{"name", "writer"}});
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["name"], "Writer");
  EXPECT_EQ((*registry.invoke("chat_agent_get_active", Json::object()))["name"], "Writer");
  EXPECT_EQ(registry.invoke("chat_agent_list", Json::object())->size(), 1u);

  EXPECT_TRUE(registry.invoke("chat_agent_delete", Json{{"name", "WRITER"}}));
  EXPECT_EQ(registry.invoke("chat_agent_delete", Json{{"name", "WRITER"}}).error(), "Chat agent 'WRITER' not found");
  // Deleting under WRITER clears a mark made as writer, so the comparison with the mark ignores
  // case as well.
  EXPECT_EQ(*registry.invoke("chat_agent_get_active", Json::object()), Json(nullptr));
}

}  // namespace
}  // namespace velkor::wfengine
