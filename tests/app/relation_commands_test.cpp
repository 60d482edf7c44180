// set_relation over a real configuration folder, two overlapping calls included, and the data-folder
// listing of list_data_dirs.

#include "app/relation_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/data_dirs.hpp"
#include "app/phone_door.hpp"
#include "cloud_media/generation.hpp"
#include "store/db.hpp"
#include "core/command_registry.hpp"
#include "core/command_surface.hpp"
#include "support/temp_env.hpp"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

TEST(SetRelation, StoresTheWholeIdentityAndTheDoorKeepsIt) {
  velkor::testing::TempDir dir;
  const fs::path config = dir / "config" / "providers.toml";
  PhoneDoor phone(dir / "config");
  CommandRegistry registry;
  relation::register_relation_commands(registry, config, phone);
  EXPECT_TRUE(check_command_surface(registry).mismatches.empty());

  // The folder does not exist yet: the write fails and the door keeps what it had.
  auto missing = registry.invoke(std::string("set_relation"), Json{{"relation", {{"assistantName", "A"}}}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("写入 relation.json 失败: ")) << missing.error();
  EXPECT_FALSE(phone.relation().has_value());

  fs::create_directories(config.parent_path());
  auto stored = registry.invoke(std::string("set_relation"), Json{{"relation", {{"assistantName", "小助"}, {"extra", 1}}}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->is_null());
  EXPECT_EQ(velkor::testing::read_file(config.parent_path() / "relation.json"),
            "{\n  \"assistantName\": \"小助\",\n  \"userLabel\": \"\",\n  \"persona\": \"\"\n}");
  EXPECT_EQ(phone.relation(), (agent::RelationConfig{.assistant_name = "小助"}));

  EXPECT_FALSE(registry.invoke(std::string("set_relation"), Json{{"relation", {{"persona", 5}}}}));

  // Overlapping calls: the file always holds one whole identity, the last written, and the door agrees.
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round) {
          const agent::RelationConfig r{.assistant_name = "a" + std::to_string(i), .user_label = std::string(4000, 'x'),
                                        .persona = "p" + std::to_string(i)};
          EXPECT_TRUE(phone.save_relation(config, r));
        }
      });
    }
  }
  auto on_disk = agent::RelationConfig::parse(velkor::testing::read_file(config.parent_path() / "relation.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(phone.relation(), *on_disk);
  EXPECT_EQ(on_disk->assistant_name.substr(1), on_disk->persona.substr(1));

  const auto no_folder = phone.save_relation("providers.toml", {});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, TextCode::RelationNoConfigFolder);
  EXPECT_EQ(no_folder.error().text(), "配置目录解析失败");
}

TEST(ListDataDirs, SevenFoldersInOrderWithoutCreatingAny) {
  velkor::testing::TempHome home;
  auto folder = DataFolder::under(home.root());
  config::ConfigLocation where(home.root() / "nowhere" / "providers.toml");
  auto entries = data_dirs::list_data_dirs(*folder, where);
  ASSERT_EQ(entries.size(), 7u);
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "runtime", "generated", "plugin", "config", "models", "dicts"}));
  EXPECT_EQ(entries[0].path, (home.root() / "share" / "velkor").string());
  EXPECT_EQ(entries[1].path, folder->data().string());
  EXPECT_FALSE(entries[2].exists);
  EXPECT_FALSE(fs::exists(home.root() / "share" / "velkor" / "generated"));
  EXPECT_EQ(entries[4], (data_dirs::DataDirEntry{.key = "config", .path = "", .exists = false}));

  fs::create_directories(home.root() / "cfg");
  home.dir().write("cfg/providers.toml", "");
  config::ConfigLocation found(home.root() / "cfg" / "providers.toml");
  entries = data_dirs::list_data_dirs(*folder, found);
  EXPECT_EQ(entries[4], (data_dirs::DataDirEntry{.key = "config", .path = (home.root() / "cfg").string(), .exists = true}));
  const Json expected = {{"key", "config"}, {"path", (home.root() / "cfg").string()}, {"exists", true}};
  EXPECT_EQ(Json(entries[4]), expected);

  // Through the registry, the exact bytes ("{root}" for the test's folder).
  CommandRegistry registry;
  data_dirs::register_data_dir_commands(registry, folder, found);
  auto listed = registry.invoke(std::string("list_data_dirs"), Json::object());
  ASSERT_TRUE(listed) << listed.error();
  std::string text = listed->dump();
  const std::string root = home.root().string();
  for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{root}");
  EXPECT_EQ(text, R"([{"key":"data","path":"{root}/share/velkor","exists":false},{"key":"runtime","path":"{root}/data","exists":false},{"key":"generated","path":"{root}/share/velkor/generated","exists":false},{"key":"plugin","path":"{root}/workspace/plugin","exists":true},{"key":"config","path":"{root}/cfg","exists":true},{"key":"models","path":"{root}/share/velkor/models/vision","exists":false},{"key":"dicts","path":"{root}/share/velkor/dicts","exists":false}])");
}

// The rows name the folders the program really writes to: the database opened where the application
// opens it lands in the main row's folder, a generated file in the generated row's folder.
TEST(ListDataDirs, NamesTheFoldersTheProgramWritesTo) {
  velkor::testing::TempHome home;
  auto folder = DataFolder::under(home.root());
  config::ConfigLocation where(home.root() / "nowhere" / "providers.toml");
  {
    store::Database db(store::DatabaseOptions{.path = store::default_db_path(*folder)});
    ASSERT_TRUE(db.acquire_writer());
  }
  namespace gen = tools::builtin::generation;
  auto services = gen::default_generation_services({}, folder->generated());
  auto out = services.output_dir();
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(gen::write_new_file(*out / "a.png", "png"));

  std::map<std::string, data_dirs::DataDirEntry> rows;
  for (auto& e : data_dirs::list_data_dirs(*folder, where)) rows[e.key] = e;
  EXPECT_TRUE(rows["data"].exists);
  EXPECT_TRUE(fs::exists(fs::path(rows["data"].path) / "velkor.db")) << rows["data"].path;
  EXPECT_TRUE(rows["generated"].exists);
  EXPECT_TRUE(fs::exists(fs::path(rows["generated"].path) / "a.png")) << rows["generated"].path;
  // Nothing is written where older versions kept generated files.
  EXPECT_FALSE(fs::exists(folder->legacy_generated()));
}

// The folders as the running program resolves them from HOME and XDG_DATA_HOME: a fresh home keeps every
// kind of data in the one data folder; a kind of data an older version kept elsewhere is named where it
// still lies (and read there) until its new folder exists, nothing moved.
TEST(ListDataDirs, OneDataFolderAndTheOlderFoldersStillRead) {
  struct Case {
    std::string name;
    std::vector<std::string> planted;                // files made under the temporary root before listing
    std::map<std::string, std::string> want;         // row key -> path under the root
    bool old_generated_row = false;
  };
  const std::string d = "home/.local/share";
  const std::map<std::string, std::string> fresh{{"data", d + "/velkor"},
                                                 {"runtime", d + "/velkor/runtime"},
                                                 {"generated", d + "/velkor/generated"},
                                                 {"models", d + "/velkor/models/vision"},
                                                 {"dicts", d + "/velkor/dicts"}};
  auto with = [&](std::map<std::string, std::string> changes) {
    auto rows = fresh;
    for (auto& [k, v] : changes) rows[k] = v;
    return rows;
  };
  const Case cases[] = {
      {"fresh home", {}, fresh},
      {"older generated pictures", {"home/.velkor/generated/a.png"}, fresh, true},
      {"older models and dictionaries",
       {d + "/Velkor/models/det.onnx", d + "/Velkor/dicts/glyphs.txt"},
       with({{"models", d + "/Velkor/models"}, {"dicts", d + "/Velkor/dicts"}})},
      {"older runtime data", {d + "/.velkor/mcp/servers.local.yaml"}, with({{"runtime", d + "/.velkor"}})},
      {"new folders made beside the older ones",
       {d + "/.velkor/logs/a.log", d + "/velkor/runtime/logs/b.log", d + "/Velkor/models/det.onnx",
        d + "/velkor/models/vision/det.onnx"},
       fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::TempHome home;
    for (const auto& file : c.planted) home.dir().write(file, "x");
    const auto folder = DataFolder::from_environment();
    // The program settles its plugin root at start (made in the runtime folder when nothing else is usable).
    const fs::path plugin = folder->plugin_root();
    std::map<std::string, data_dirs::DataDirEntry> rows;
    for (auto& e : data_dirs::list_data_dirs(*folder, config::ConfigLocation(home.root() / "nowhere.toml"))) rows[e.key] = e;
    for (const auto& [key, path] : c.want) {
      EXPECT_EQ(rows[key].path, (home.root() / path).string()) << key;
      EXPECT_EQ(rows[key].exists, fs::exists(home.root() / path)) << key;
    }
    // The readers take the folder the page names.
    EXPECT_EQ(folder->data().string(), rows["runtime"].path);
    EXPECT_EQ(dict_dir().string(), rows["dicts"].path);
    EXPECT_EQ(user_vision_models_dir().value_or("").string(), rows["models"].path);
    ASSERT_EQ(rows.contains("generated_old"), c.old_generated_row);
    if (c.old_generated_row) {
      EXPECT_EQ(rows["generated_old"], (data_dirs::DataDirEntry{.key = "generated_old",
                                                                .path = (home.home() / ".velkor" / "generated").string(),
                                                                .exists = true}));
    }
    EXPECT_EQ(rows["plugin"].path, plugin.string());
  }
}

}  // namespace
}  // namespace velkor::app
