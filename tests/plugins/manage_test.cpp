/*
 * Follows an installed plugin through listing, switching on and off, uninstalling and packing, and
 * takes the bundled samples through export, install and repacking. The fixture installs small
 * packages into a temporary apps folder; several tests then change that folder behind the
 * registry's back to see which of the two a function relies on. Archives written by pack_plugin
 * are inspected with unzip and zipinfo, so the result is also judged by tools outside this code
 * base.
 */
#include "plugins/manage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "package_support.hpp"
#include "plugins/install.hpp"
#include "plugins/registry.hpp"
#include "utils/fs.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::run_sh;
using testing::zip_folder;

class PluginManage : public ::testing::Test {
 protected:
  velkor::testing::TempDir work;
  fs::path apps = work / "apps";

  // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
  // recorded.
  void install(const std::string& id, const std::string& version = "1.0.0") {
    auto m = install_package(apps, zip_folder(work, id, manifest_text(id, version)), std::chrono::system_clock::now());
    ASSERT_TRUE(m) << m.error();
  }
};

TEST_F(PluginManage, ListIsSortedAndFallsBackToTheRegistry) {
  EXPECT_TRUE(list_plugins(apps).empty());
  for (const char* id : {"com.b.b", "com.a.x", "com.b.a"}) install(id);
  // The registry entry stays. The row for com.b.a then takes version, permissions and switch from
  // it, uses the id as the name and has no icon, while the other rows get name and icon from their
  // manifest.
  fs::remove_all(apps / "com.b.a");
  const auto rows = list_plugins(apps);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "com.a.x");
  EXPECT_EQ(rows[1].id, "com.b.a");
  EXPECT_EQ(rows[2].id, "com.b.b");
  EXPECT_EQ(summary_to_json(rows[1]).dump(),
            R"({"id":"com.b.a","name":"com.b.a","version":"1.0.0","sample":false,"permissions":["kv"],"enabled":true,"installedAt":")" +
                rows[1].installed_at + "\"}");
  EXPECT_EQ(rows[0].name, "Demo");
  EXPECT_EQ(rows[0].icon, "icon.svg");
}

TEST_F(PluginManage, EnableDisableAndUninstall) {
  install("com.example.demo");
  auto unknown = set_plugin_enabled(apps, "com.example.other", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "插件 com.example.other 未安装");
  for (const char* bad : {"com.Example", "com example"}) {
    auto refused = set_plugin_enabled(apps, bad, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("插件 id 非法: ") + bad);
  }
  ASSERT_TRUE(set_plugin_enabled(apps, "com.example.demo", false));
  EXPECT_EQ(ensure_plugin_enabled(apps, "com.example.demo").error(), "插件 com.example.demo 已禁用");
  ASSERT_TRUE(set_plugin_enabled(apps, "com.example.demo", true));
  EXPECT_TRUE(ensure_plugin_enabled(apps, "com.example.demo"));

  // Uninstalling goes by the registry entry: it succeeds with the folder already gone, and the
  // second call fails because the entry is gone too.
  fs::remove_all(apps / "com.example.demo");
  ASSERT_TRUE(uninstall_plugin(apps, "com.example.demo"));
  auto again = uninstall_plugin(apps, "com.example.demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "插件 com.example.demo 未安装");
}

TEST_F(PluginManage, PackIsDeterministicAndSkipsTheStore) {
  install("com.example.demo");
  std::ofstream(apps / "com.example.demo" / "kv.json") << "{}";
  std::ofstream(apps / "com.example.demo" / "kv.json.broken") << "[1,";  // the unreadable store kept aside
  work.write("apps/com.example.demo/assets/kv.json", "{}");  // only the top-level store stays out
  const auto a = work / "out" / "a.velk";
  const auto b = work / "out" / "b.velk";
  // pack_plugin does not create the target's folder but refuses if it is missing.
  fs::create_directories(a.parent_path());
  ASSERT_TRUE(pack_plugin(apps, "com.example.demo", a));
  // A later pack of the same files, with the files touched in between, writes the same bytes.
  run_sh("touch -d '2030-01-01' " + (apps / "com.example.demo" / "index.html").string());
  ASSERT_TRUE(pack_plugin(apps, "com.example.demo", b));
  EXPECT_EQ(read_file_bytes(a).value(), read_file_bytes(b).value());

  run_sh("unzip -tq " + a.string());
  // Mode, time and name of each entry, in the archive's order: the manifest first, then by name.
  const std::string listing = run_sh("zipinfo -T " + a.string() + " | awk 'NR > 1 && $1 ~ /^-/ {print $1, $7, $8}'");
  // The fixed 1980 time stamp is what makes both packs equal despite the touch. The awk filter
  // keeps only lines for regular files, dropping zipinfo's header and totals. The top-level
  // kv.json and kv.json.broken must be absent, while assets/kv.json is an ordinary file and stays.
  EXPECT_EQ(listing,
            "-rw-r--r-- 19800101.000000 manifest.json\n"
            "-rw-r--r-- 19800101.000000 assets/app.js\n"
            "-rw-r--r-- 19800101.000000 assets/kv.json\n"
            "-rw-r--r-- 19800101.000000 icon.svg\n"
            "-rw-r--r-- 19800101.000000 index.html\n");
}

TEST_F(PluginManage, PackRefusals) {
  install("com.example.demo");
  auto no_dir = pack_plugin(apps, "com.example.demo", "/nonexistent/dir/out.velk");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "目标目录不存在: /nonexistent/dir");
  // A bare file name has an empty parent path. It is refused as a missing folder, with nothing
  // after the colon, and is not taken as the current directory.
  auto bare = pack_plugin(apps, "com.example.demo", "out.velk");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "目标目录不存在: ");
  for (const auto& e : fs::directory_iterator(apps / "com.example.demo")) fs::remove_all(e.path());
  // The store is not packed, so a folder holding nothing else counts as empty.
  std::ofstream(apps / "com.example.demo" / "kv.json") << "{}";
  auto empty = pack_plugin(apps, "com.example.demo", work / "x.velk");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "插件目录为空，无可打包内容");
}

// The link points to its own parent, so following it gives loop/loop/... without end until the
// system gives up. That can surface while walking the folder or while reading a file, so either
// message is accepted.
TEST_F(PluginManage, PackOfAFolderLinkedIntoItselfEndsWithAnError) {
  install("com.example.demo");
  fs::create_directory_symlink(apps / "com.example.demo", apps / "com.example.demo" / "loop");
  auto looped = pack_plugin(apps, "com.example.demo", work / "loop.velk");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().starts_with("读取插件目录失败: ") || looped.error().starts_with("读取插件文件失败 "))
      << looped.error();
}

TEST_F(PluginManage, SamplesExportPackAndInstallBack) {
  for (const std::string sample : {"hello-plugin", "agent-chat"}) {
    auto folder = export_sample(sample, work.path());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, work / sample);
    auto again = export_sample(sample, work.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "目标目录已存在且非空，拒绝覆盖: " + (work / sample).string());
    const auto pkg = work / (sample + ".velk");
    // Runs inside the exported folder so that the entries are stored without a leading folder;
    // manifest.json must sit at the archive's root to be found.
    run_sh("cd " + folder->string() + " && zip -q " + pkg.string() + " manifest.json icon.svg index.html README.md");
    auto m = install_package(apps, pkg, std::chrono::system_clock::now());
    ASSERT_TRUE(m) << sample << ": " << m.error();
    EXPECT_TRUE(m->sample);
    // Packed by us and installed into a second apps root, it is the same plugin.
    const auto repacked = work / (sample + "-repacked.velk");
    ASSERT_TRUE(pack_plugin(apps, m->id, repacked));
    run_sh("unzip -tq " + repacked.string());
    // A second root is needed because the same version is already installed in the first and would
    // be refused there.
    auto back = install_package(work / "apps2", repacked, std::chrono::system_clock::now());
    ASSERT_TRUE(back) << back.error();
    // Compares the whole manifest, so a field lost in packing or reinstalling would show.
    EXPECT_EQ(*back, *m);
  }
  // An existing target folder is fine as long as it is empty.
  fs::create_directories(work / "empty" / "agent-chat");
  EXPECT_TRUE(export_sample("agent-chat", work / "empty"));
  // Sample names match exactly; a different case is unknown.
  auto unknown = export_sample("Hello-Plugin", work.path());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "未知示例工程: Hello-Plugin（仅支持 hello-plugin / agent-chat）");
}

}  // namespace
}  // namespace velkor::plugins
