/*
 * Exercises a plugin's key-value store, the check of theme snapshots, and the serving of plugin
 * files over the mobile request handler. The store tests begin with two installed plugins, one
 * allowed to use kv and one not, and go through the kv functions while also reading or planting
 * kv.json directly. That way they cover both the results and the exact bytes on disk. The theme
 * test is a table of inputs and expected messages and touches no files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "package_support.hpp"
#include "plugins/install.hpp"
#include "plugins/kv_store.hpp"
#include "plugins/manage.hpp"
#include "mobile/files.hpp"
#include "plugins/theme.hpp"
#include "utils/fs.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::zip_folder;

class PluginKv : public ::testing::Test {
 protected:
  velkor::testing::TempDir work;
  fs::path apps = work / "apps";
  const std::string id = "com.example.demo";

  // The first manifest uses the default permissions, which include kv; the second declares only
  // notify. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(install_package(apps, zip_folder(work, "kv", manifest_text(id, "1.0.0")), std::chrono::system_clock::now()));
    ASSERT_TRUE(install_package(apps, zip_folder(work, "nokv", manifest_text("com.example.nokv", "1.0.0", "\"notify\"")),
                                std::chrono::system_clock::now()));
  }
  fs::path store() const { return apps / id / "kv.json"; }
};

// A stored null reads the same as a missing key, but only the stored one is listed. Keys sort by
// byte value: space 0x20, B 0x42, a 0x61, b 0x62. Members inside a value keep the order they were
// given, z before a.
TEST_F(PluginKv, ValuesKeysAndOrder) {
  EXPECT_EQ(kv_get(apps, id, "never").value(), Json(nullptr));
  ASSERT_TRUE(kv_set(apps, id, "b", 1));
  ASSERT_TRUE(kv_set(apps, id, "B", Json::object({{"z", 1}, {"a", 2}})));
  ASSERT_TRUE(kv_set(apps, id, "a", nullptr));
  ASSERT_TRUE(kv_set(apps, id, " ", "space"));
  EXPECT_EQ(kv_keys(apps, id).value(), (std::vector<std::string>{" ", "B", "a", "b"}));
  EXPECT_EQ(kv_get(apps, id, "B").value().dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(kv_get(apps, id, "a").value(), Json(nullptr));
  auto empty = kv_set(apps, id, "", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, TextCode::PluginKvKeyEmpty);
  EXPECT_EQ(empty.error().text(), "KV key 不能为空");
  ASSERT_TRUE(kv_delete(apps, id, "absent"));
  ASSERT_TRUE(kv_delete(apps, id, "b"));
  EXPECT_EQ(kv_keys(apps, id).value(), (std::vector<std::string>{" ", "B", "a"}));
}

// The limit applies to the value as JSON text, quotes included: 262142 characters + 2 quotes =
// 262144 just fits, while 262143 + 2 = 262145 is refused.
TEST_F(PluginKv, LimitsLeaveTheFileUntouched) {
  ASSERT_TRUE(kv_set(apps, id, "x", std::string(262144 - 2, 'v')));
  const auto before = read_file_bytes(store()).value();
  auto over = kv_set(apps, id, "y", std::string(262144 - 1, 'v'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "KV 单值超过上限 262144 字节");
  EXPECT_EQ(read_file_bytes(store()).value(), before);

  // Written past the kv functions to get a store that is already too large: 8 + 4194304 + 2 =
  // 4194314 bytes. Changes are refused, even deleting an absent key, but the keys can still be
  // listed.
  std::ofstream(store()) << "{\"big\":\"" << std::string(4194304, 'x') << "\"}";
  for (auto result : {kv_set(apps, id, "k", 1), kv_delete(apps, id, "k")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "插件 KV 数据总量超过上限 4194304 字节");
  }
  EXPECT_EQ(kv_keys(apps, id).value(), (std::vector<std::string>{"big"}));
}

TEST_F(PluginKv, BrokenStoreIsKeptAsideAndTheDeleteMakesAFreshOne) {
  std::ofstream(store()) << "[1,2";
  EXPECT_TRUE(kv_keys(apps, id).value().empty());
  ASSERT_TRUE(kv_set(apps, id, "new", true));
  EXPECT_EQ(read_file_bytes(store()).value(), R"({"new":true})");
  EXPECT_EQ(read_file_bytes(fs::path(store()).concat(".broken")).value(), "[1,2");
  // With the store gone, deleting an absent key still succeeds and writes an empty object.
  fs::remove(store());
  ASSERT_TRUE(kv_delete(apps, id, "absent"));
  EXPECT_EQ(read_file_bytes(store()).value(), "{}");
}

TEST_F(PluginKv, GatesComeFirst) {
  auto no_permission = kv_get(apps, "com.example.nokv", "k");
  ASSERT_FALSE(no_permission);
  EXPECT_EQ(no_permission.error().text(), "插件 com.example.nokv 未声明 kv 权限");
  ASSERT_TRUE(set_plugin_enabled(apps, id, false));
  // The key is empty as well, so this message shows that the switch is checked before the key.
  EXPECT_EQ(kv_set(apps, id, "", 1).error().text(), "插件 com.example.demo 已禁用");
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(kv_keys(apps, "com.example.gone").error().text(), "插件 com.example.gone 未安装");
  // The id names a folder under apps, so its form is checked and a path such as ../x gets its own
  // message, not "not installed".
  EXPECT_EQ(kv_keys(apps, "../x").error().text(), "插件 id 非法: ../x");
}

TEST(PluginTheme, Checks) {
  std::map<std::string, std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred["--c" + std::to_string(i)] = "#fff";
  auto hundred_one = hundred;
  // Also lacks the two dashes, so the expected message shows that the number of entries is checked
  // before their keys.
  hundred_one["-x"] = "1";
  std::string cjk;
  // Each of these characters takes 3 bytes in UTF-8. The 500 make 1500 bytes and must pass, so the
  // limit counts characters, not bytes.
  for (int i = 0; i < 500; ++i) cjk += "字";
  struct Case {
    std::string base;
    std::map<std::string, std::string> overrides;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"  ", {}, "主题 base 不能为空"},
      {" light ", {}, ""},
      {"dark", hundred, ""},
      {"dark", hundred_one, "主题覆盖条目超过上限 100"},
      {"dark", {{"--", "1"}}, ""},
      {"dark", {{"-accent", "1"}}, "主题覆盖 key 必须以 -- 开头: -accent"},
      {"dark", {{"--a;b", "1"}}, "主题覆盖 key 必须以 -- 开头: --a;b"},
      {"dark", {{"--a", cjk}}, ""},
      {"dark", {{"--a", cjk + "字"}}, "主题覆盖值超过 500 字符: --a"},
      {"dark", {{"--a", "red; } body { display: none"}}, "主题覆盖值含非法字符: --a"},
      {"dark", {{"--a", "red\n"}}, "主题覆盖值含非法字符: --a"},
      {"dark */ body{}", {}, "主题 base 非法: dark */ body{}"},
  };
  for (const auto& c : cases) {
    auto checked = check_theme_snapshot(c.base, c.overrides);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.base << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.base;
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace velkor::plugins

namespace velkor::plugins {
namespace {

// The phone server serves a plugin's files to its pages without a token; the plugin's store is not one,
// nor the unreadable store kept aside beside it.
TEST_F(PluginKv, StoreIsNotServedAsAPluginFile) {
  // Planting a broken store makes the kv_set below move it aside. Both files then exist, marked s2
  // and s3, and a leak of either can be told from the body.
  std::ofstream(store()) << R"({"old":"s2")";
  ASSERT_TRUE(kv_set(apps, id, "secret", "s3"));
  ASSERT_TRUE(fs::exists(fs::path(store()).concat(".broken")));
  mobile::FileServing files;
  files.apps_root = apps;
  // The dotted spellings resolve to the same two files, so comparing the raw path with kv.json
  // would not be enough.
  for (const char* file : {"kv.json", "./kv.json", "assets/../kv.json", "kv.json.broken", "./kv.json.broken"}) {
    mobile::Request request;
    request.method = "GET";
    request.path = "/plugins/" + id + "/" + file;
    const auto response = mobile::serve_plugin(files, request);
    EXPECT_NE(response.status, 200) << file;
    EXPECT_EQ(response.body.find("s3"), std::string::npos) << file;
    EXPECT_EQ(response.body.find("s2"), std::string::npos) << file;
  }
  // The counter-check: an ordinary file is served from the same root, so the refusals above are
  // not due to a wrong path or setup.
  mobile::Request page;
  page.method = "GET";
  page.path = "/plugins/" + id + "/index.html";
  EXPECT_EQ(mobile::serve_plugin(files, page).status, 200);
}

}  // namespace
}  // namespace velkor::plugins
