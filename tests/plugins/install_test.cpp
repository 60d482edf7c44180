/*
 * Checks what installing a plugin package leaves on disk and in registry.json, and which message a
 * refusal carries. Packages are built on the spot, by small Python scripts or by zipping a folder,
 * and go through install_package into an apps folder inside a temporary directory that is new for
 * each fixture test. The cases then look at the returned manifest or error, the plugin's folder,
 * the registry and leftover staging folders. The last tests call swap_in_folder,
 * load_registry_from and rfc3339_utc directly, without a package.
 */
#include "plugins/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/bounded_json.hpp"
#include "package_support.hpp"
#include "plugins/kv_store.hpp"
#include "plugins/manage.hpp"
#include "plugins/registry.hpp"
#include "utils/fs.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::python_zip;
using testing::zip_folder;

// Fixed, so the registry text can be compared byte for byte; the 250 ms must show up there as
// .250.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + std::chrono::hours(10) +
                  std::chrono::milliseconds(250);

// An apps folder that does not exist counts as having none, so this also holds after a refusal
// that wrote nothing.
bool no_staging_left(const fs::path& apps) {
  std::error_code ec;
  if (!fs::exists(apps, ec)) return true;
  for (const auto& e : fs::directory_iterator(apps)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".tmp-") || name.starts_with(".old-")) return false;
  }
  return true;
}

class PluginInstall : public ::testing::Test {
 protected:
  velkor::testing::TempDir work;
  // Declared after work because it is initialised from it. It is not created here: the installer
  // must make both levels, and the refusal cases take its absence as proof that nothing was
  // written.
  fs::path apps = work / "plugin" / "apps";

  std::expected<PluginManifest, std::string> install(const fs::path& pkg) { return install_package(apps, pkg, kNow); }
};

TEST_F(PluginInstall, InfoZipFolderInstallsAndIsRegistered) {
  const auto pkg = zip_folder(work, "demo", manifest_text("com.example.demo", "1.0.0", "\"kv\",\"notify\""));
  auto m = install(pkg);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "com.example.demo");
  EXPECT_TRUE(fs::is_regular_file(apps / "com.example.demo" / "assets" / "app.js"));
  EXPECT_TRUE(no_staging_left(apps));
  auto text = read_file_bytes(apps / "registry.json");
  ASSERT_TRUE(text);
  // Pins the layout too: two-space indentation, the fields in this order rather than by name, and
  // no newline at the end.
  EXPECT_EQ(*text, "{\n  \"com.example.demo\": {\n    \"version\": \"1.0.0\",\n    \"enabled\": true,\n"
                   "    \"installedAt\": \"2026-12-19T10:00:00.250+00:00\",\n    \"permissions\": [\n"
                   "      \"kv\",\n      \"notify\"\n    ]\n  }\n}");
}

TEST_F(PluginInstall, CraftedPackagesAreRefusedBeforeAnythingIsWritten) {
  const std::string m = manifest_text("com.example.demo", "1.0.0");
  struct Case {
    std::string name;
    std::string python;
    std::string message;
  };
  // Sizes sit one past a limit: the manifest plus 500 files makes 501 entries, and big.bin brings
  // the declared total to len(m) + 20971520 - len(m) + 1 = 20971521 bytes. Names are compared with
  // their dots resolved, so ./index.html collides with index.html, and the error quotes the later
  // spelling as stored. A manifest below a subfolder does not count as one.
  const std::vector<Case> cases = {
      {"dotdot", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m + "')\nz.writestr('../evil.txt','x')\n",
       "ZIP 条目路径非法（含 .. 逃逸）: ../evil.txt"},
      {"absolute", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m + "')\nz.writestr('/etc/x','x')\n",
       "ZIP 条目路径非法（含 .. 逃逸）: /etc/x"},
      {"entries501",
       "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m + "')\n[z.writestr('f%d' % i,'') for i in range(500)]\n",
       "插件包文件数超过上限 500"},
      {"declared_over", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m +
                            "')\nz.writestr('big.bin', b'\\0' * (20971520 - len('" + m + "') + 1), zipfile.ZIP_DEFLATED)\n",
       "插件包解压后总尺寸超过上限 20971520 字节"},
      {"manifest_big", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json', ' ' * 65537)\n",
       "manifest.json 超过上限 65536 字节"},
      {"nested_manifest", "z=zipfile.ZipFile(out,'w')\nz.writestr('sub/manifest.json','" + m + "')\n",
       "插件包缺少 manifest.json"},
      {"empty", "z=zipfile.ZipFile(out,'w')\nz.close()\n", "插件包缺少 manifest.json"},
      // Two spellings of one file: the first would be checked and the second land on disk.
      {"dot_manifest", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m + "')\nz.writestr('./manifest.json','" +
                           manifest_text("com.example.other", "9.0.0", "\"workflow.run\"") + "')\n",
       "插件包含有重复的条目: ./manifest.json"},
      {"dotdot_manifest", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m +
                              "')\nz.writestr('x/../manifest.json','{}')\n",
       "插件包含有重复的条目: x/../manifest.json"},
      {"twice_index", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m +
                          "')\nz.writestr('index.html','a')\nz.writestr('./index.html','b')\n",
       "插件包含有重复的条目: ./index.html"},
      {"manifest_not_utf8", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json', b'{\"id\":\"com.example.demo\",\"name\":\"\\xff\",\"version\":\"1.0.0\",\"entry\":\"index.html\",\"permissions\":[]}')\n",
       "manifest.json 不是合法的 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    const auto pkg = work / (c.name + ".zip");
    python_zip(pkg, c.python);
    auto installed = install(pkg);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(apps)) << c.name << ": nothing may be written before the package passed";
  }
}

// The accepted side of the limits: 1 + 499 = 500 entries, a manifest padded with spaces to 65536
// bytes, and contents of len(m) + (20971520 - len(m)) = 20971520 bytes. Turning a "more than" into
// an "at least" would fail here.
TEST_F(PluginInstall, PackagesExactlyAtTheLimitsInstall) {
  const std::string m = manifest_text("com.example.demo", "1.0.0");
  struct Case {
    std::string name;
    std::string python;
  };
  const std::vector<Case> cases = {
      {"entries500", "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m + "')\n[z.writestr('f%d' % i,'') for i in range(499)]\n"},
      {"manifest65536", "m='" + m + "'\nz=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json', m + ' ' * (65536 - len(m)))\n"},
      {"total20m", "m='" + m + "'\nz=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json', m)\n"
                   "z.writestr('fill.bin', b'\\0' * (20971520 - len(m)), zipfile.ZIP_DEFLATED)\n"},
  };
  for (const auto& c : cases) {
    const auto pkg = work / (c.name + ".zip");
    python_zip(pkg, c.python);
    // Each case has its own apps root, because the packages share id and version and a second
    // 1.0.0 in one root would be refused.
    auto installed = install_package(work / c.name, pkg, kNow);
    EXPECT_TRUE(installed) << c.name << ": " << installed.error();
  }
}

// The patched name keeps its nine bytes, so lengths and offsets in the archive stay valid, and
// replace() changes the local and the central record alike. Otherwise the package could be refused
// as damaged and not for its name.
TEST_F(PluginInstall, NulInAStoredNameIsRefused) {
  const std::string m = manifest_text("com.example.demo", "1.0.0");
  const auto pkg = work / "nul.zip";
  // zipfile cuts a name at NUL, so the name is written with a stand-in byte and patched afterwards.
  python_zip(pkg, "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m +
                      "')\nz.writestr('aQQQb.txt','x')\nz.close()\n"
                      "d=open(out,'rb').read().replace(b'aQQQb.txt', b'a\\0QQb.txt')\nopen(out,'wb').write(d)\n");
  auto installed = install(pkg);
  ASSERT_FALSE(installed);
  // libzip shows the NUL as it decodes names (a blank here); the refusal is what matters.
  EXPECT_TRUE(installed.error().starts_with("ZIP 条目路径非法（含 .. 逃逸）: a")) << installed.error();
  EXPECT_FALSE(fs::exists(apps / "com.example.demo"));
}

// The entry unpacks to 25165824 bytes, above the limit of 20971520, but with 10 bytes declared the
// sum of the declared sizes passes. Only counting bytes while unpacking can stop it.
TEST_F(PluginInstall, EntryUnpackingToMoreThanItDeclaresIsStoppedAtTheLimit) {
  const std::string m = manifest_text("com.example.demo", "1.0.0");
  const auto pkg = work / "bomb.zip";
  // 24 MiB of zeros whose directory records (local and central) claim 10 bytes.
  python_zip(pkg, "import struct\nz=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m +
                      "')\nz.writestr('icon.svg','<svg/>')\nz.writestr('index.html','x')\n"
                      "z.writestr('zeros.bin', b'\\0' * (24 << 20), zipfile.ZIP_DEFLATED)\nz.close()\n"
                      "d=bytearray(open(out,'rb').read())\n"
                      "size=struct.pack('<I', 24 << 20)\n"
                      "i=d.find(size)\n"
                      "while i >= 0:\n  d[i:i+4]=struct.pack('<I', 10)\n  i=d.find(size, i+4)\n"
                      "open(out,'wb').write(d)\n");
  auto installed = install(pkg);
  ASSERT_FALSE(installed);
  // The check of declared sizes words its message differently, so this text shows that the refusal
  // came during unpacking. Staging may have begun by then, hence the test for leftovers and not
  // for a missing apps folder.
  EXPECT_EQ(installed.error(), "解压后总尺寸超过上限 20971520 字节");
  EXPECT_TRUE(no_staging_left(apps));
  EXPECT_FALSE(fs::exists(apps / "com.example.demo"));
}

TEST_F(PluginInstall, DotDotInsideThePackageUnpacksBelowTheRoot) {
  const std::string m = manifest_text("com.example.demo", "1.0.0");
  const auto pkg = work / "inner.zip";
  python_zip(pkg, "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" + m + "')\nz.writestr('a/../b.txt','x')\n");
  auto installed = install(pkg);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(fs::is_regular_file(apps / "com.example.demo" / "b.txt"));
}

TEST_F(PluginInstall, FilesThatAreNoPackages) {
  auto missing = install(work / "nope.velk");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("打开插件包失败: ")) << missing.error();
  // A pipe named as the package is refused at once, not waited on for a writer.
  const auto pipe = work / "pipe.velk";
  // Opening a pipe for reading normally blocks until a writer turns up, so an installer that
  // skipped the file type check would hang this test, not fail it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto fifo = install(pipe);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "打开插件包失败: 不是普通文件");
  auto text = install(work.write("text.velk", "not a zip at all"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("插件包不是合法 ZIP: ")) << text.error();
}

// Version parts compare as numbers: 1.10.0 is above 1.9.0 although it sorts below it as text. An
// equal version is refused like a lower one.
TEST_F(PluginInstall, UpgradesOnlyToHigherVersionsAndKeepTheStoreAndTheSwitch) {
  ASSERT_TRUE(install(zip_folder(work, "v190", manifest_text("com.example.demo", "1.9.0"))));
  ASSERT_TRUE(kv_set(apps, "com.example.demo", "count", 3));
  for (const char* lower : {"1.9.0", "1.2.0"}) {
    auto refused = install(zip_folder(work, std::string("low") + lower, manifest_text("com.example.demo", lower)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "已安装同版本或更高版本，请先卸载或提供更高版本");
  }
  ASSERT_TRUE(set_plugin_enabled(apps, "com.example.demo", false));
  auto upgraded = install(zip_folder(work, "v1100", manifest_text("com.example.demo", "1.10.0")));
  ASSERT_TRUE(upgraded) << upgraded.error();
  auto registry = load_registry_from(apps);
  EXPECT_EQ(registry.at("com.example.demo").version, "1.10.0");
  EXPECT_FALSE(registry.at("com.example.demo").enabled) << "a plugin the user switched off stays off";
  EXPECT_TRUE(no_staging_left(apps));
  // Needed twice over: access to the store is gated on the switch, and the upgrade to 2.0.0 must
  // start from an enabled plugin to show that the added permission turns it off.
  ASSERT_TRUE(set_plugin_enabled(apps, "com.example.demo", true));
  EXPECT_EQ(kv_get(apps, "com.example.demo", "count").value(), Json(3)) << "the plugin's store survives the upgrade";

  // New permissions wait for the user: the upgraded plugin is off until switched on again.
  ASSERT_TRUE(install(zip_folder(work, "v200", manifest_text("com.example.demo", "2.0.0", "\"kv\",\"agent.chat\""))));
  EXPECT_FALSE(load_registry_from(apps).at("com.example.demo").enabled);
  auto refused = ensure_plugin_enabled(apps, "com.example.demo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "插件 com.example.demo 已禁用");
}

// With no registry entry there is no installed version to compare with, so 1.0.0 goes in. The
// folder is replaced as a whole, not merged, or stale.txt would remain.
TEST_F(PluginInstall, FolderWithoutRegistryEntryIsReplaced) {
  fs::create_directories(apps / "com.example.demo");
  velkor::testing::TempDir unused;
  std::ofstream(apps / "com.example.demo" / "stale.txt") << "old";
  ASSERT_TRUE(install(zip_folder(work, "fresh", manifest_text("com.example.demo", "1.0.0"))));
  EXPECT_FALSE(fs::exists(apps / "com.example.demo" / "stale.txt"));
}

// A cut-off registry loads as empty, and writing over it would lose the old text. The install must
// keep those bytes in registry.json.broken; the new registry then lists just the plugin installed
// here.
TEST_F(PluginInstall, BrokenRegistryIsKeptAsideNotWrittenOver) {
  fs::create_directories(apps);
  std::ofstream(apps / "registry.json") << "{\"com.a.b\": {\"version\": \"1.0.0\"";
  EXPECT_TRUE(load_registry_from(apps).empty());
  ASSERT_TRUE(install(zip_folder(work, "demo", manifest_text("com.example.demo", "1.0.0"))));
  auto kept = read_file_bytes(apps / "registry.json.broken");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "{\"com.a.b\": {\"version\": \"1.0.0\"");
  EXPECT_EQ(load_registry_from(apps).size(), 1u);
}

// An install updates the shared registry and kv_set the shared store, so two overlapping
// read-change-write rounds could drop one change. If none is lost, 6 installs give 6 entries and 6
// writers with 5 rounds give 30 distinct keys.
TEST_F(PluginInstall, OverlappingChangesOfTheRegistryAndOfAStoreAllLand) {
  constexpr int kPlugins = 6;
  std::vector<fs::path> packages;
  for (int i = 0; i < kPlugins; ++i) {
    const std::string id = "com.example.p" + std::to_string(i);
    packages.push_back(zip_folder(work, id, manifest_text(id, "1.0.0")));
  }
  {
    // jthread joins in its destructor, so the end of this block waits for the installs before the
    // registry is counted.
    std::vector<std::jthread> installs;
    for (const auto& pkg : packages) installs.emplace_back([&, pkg] { EXPECT_TRUE(install(pkg)); });
  }
  EXPECT_EQ(load_registry_from(apps).size(), static_cast<std::size_t>(kPlugins));
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kPlugins; ++i) {
      writers.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          EXPECT_TRUE(kv_set(apps, "com.example.p0", "k" + std::to_string(i) + "-" + std::to_string(round), round));
        }
      });
    }
  }
  EXPECT_EQ(kv_keys(apps, "com.example.p0").value().size(), static_cast<std::size_t>(kPlugins * 5));
}

// swap_in_folder takes the rename as a parameter, so a failure can be placed at a chosen step.
// Call 1 has moved the earlier folder aside when call 2 fails; later calls go through, which lets
// that folder be put back.
TEST(PluginSwap, AFailedSwapPutsTheEarlierFolderBack) {
  velkor::testing::TempDir dir;
  dir.write("apps/com.a.b/index.html", "old");
  dir.write("apps/com.a.b/kv.json", "{\"n\":1}");
  dir.write("apps/.tmp-1/index.html", "new");
  int calls = 0;
  auto swapped = swap_in_folder(dir / "apps", dir / "apps/.tmp-1", dir / "apps/com.a.b",
                                [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
                                  // The move of the new folder into place fails; the others go through.
                                  if (++calls == 2) ec = std::make_error_code(std::errc::io_error);
                                  else fs::rename(from, to, ec);
                                });
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().starts_with("移动插件目录失败: ")) << swapped.error();
  EXPECT_EQ(read_file_bytes(dir / "apps/com.a.b/index.html").value(), "old");
  EXPECT_EQ(read_file_bytes(dir / "apps/com.a.b/kv.json").value(), "{\"n\":1}");

  // Uses .tmp-1 again, so the failed attempt must have left it in place. It holds no kv.json; the
  // store found afterwards comes from the earlier folder.
  ASSERT_TRUE(swap_in_folder(dir / "apps", dir / "apps/.tmp-1", dir / "apps/com.a.b",
                             [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }));
  EXPECT_EQ(read_file_bytes(dir / "apps/com.a.b/index.html").value(), "new");
  EXPECT_EQ(read_file_bytes(dir / "apps/com.a.b/kv.json").value(), "{\"n\":1}") << "the store goes along";
  EXPECT_TRUE(no_staging_left(dir / "apps"));
}

// An absent file, an empty one, an array in place of an object and an entry without "enabled" each
// load as an empty registry, not as an error.
TEST(PluginRegistry, UnreadableFormsLoadEmpty) {
  velkor::testing::TempDir dir;
  EXPECT_TRUE(load_registry_from(dir.path()).empty());
  for (const char* text : {"", "[]", "{\"com.a.b\":{\"version\":\"1\",\"installedAt\":\"x\",\"permissions\":[]}}"}) {
    dir.write("registry.json", text);
    EXPECT_TRUE(load_registry_from(dir.path()).empty()) << text;
  }
}

// Digits come in groups of three, and zero groups at the end are dropped: none for a whole second,
// six for 1500 microseconds (.001500, not .0015), nine for 7 nanoseconds.
TEST(PluginRegistry, TimeStampsCarryTheShortestExactFraction) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{year{2026} / 1 / 2};
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base)), "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + microseconds(1500))),
            "2026-01-02T00:00:00.001500+00:00");
  // Relies on a system_clock that counts nanoseconds, as libstdc++'s does; with a coarser one the
  // cast would cut the 7 ns to zero.
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + nanoseconds(7))), "2026-01-02T00:00:00.000000007+00:00");
}

}  // namespace
}  // namespace velkor::plugins
