/*
 * Checks how built-in assets are copied into a plugin root and upgraded later without losing the
 * user's edits. The decision rests on fingerprints: a missing file is added, a file that still
 * matches its record in .assets-manifest.json is replaced when the built-in text changes, and a
 * differing file without a matching record is left alone. PluginAssetSeeding splits the work into
 * write(), which puts files in place and lists them in .assets-pending, and finish(), which
 * records them. Reports count added, overwritten, skipped and failed assets, in that order.
 */
#include "core/plugin_assets.hpp"

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_env.hpp"
#include "core/strict_json.hpp"
#include "utils/data_folder.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;

TEST(AssetFingerprint, IgnoresLineEndingsAndTrailingWhiteSpaceOfText) {
  const std::string abc = "fnv1a-text-v1:e71fa2190541574b";
  EXPECT_EQ(asset_fingerprint("abc"), abc);
  EXPECT_EQ(asset_fingerprint("abc\r\n"), abc);
  EXPECT_EQ(asset_fingerprint("abc   "), abc);
  // U+3000 is the ideographic space, so the trimming covers Unicode white space and not just ASCII
  // blanks.
  EXPECT_EQ(asset_fingerprint("abc\n\n\u3000"), abc);
  EXPECT_EQ(asset_fingerprint("a\r\nb"), asset_fingerprint("a\nb"));
  // CR LF counts the same as LF, but the line break itself still counts.
  EXPECT_NE(asset_fingerprint("a\r\nb"), asset_fingerprint("ab"));
  // Bytes that are not UTF-8 are hashed as they are: trailing blanks then count.
  EXPECT_NE(asset_fingerprint("abc\xff"), asset_fingerprint("abc\xff "));
  EXPECT_EQ(asset_fingerprint("").substr(0, 14), "fnv1a-text-v1:");
  // 14 characters of prefix and 16 hex digits for a 64-bit hash, the same length for empty input.
  EXPECT_EQ(asset_fingerprint("").size(), 14u + 16);
}

TEST(BuiltinAssets, TableHoldsTheTwentyEightFilesInOrder) {
  const std::vector<std::string> expected = {
      "experiences/desktop/troubleshooting/chatagent-tooluse-event-fix.json",
      "knowledge/velkor-self/build-verification-policy.md",
      "knowledge/velkor-self/emotion_guide.md",
      "knowledge/velkor-self/task-templates.md",
      "mcp/servers.yaml",
      "skills/README.md",
      "skills/builtin/agent-orchestration/SKILL.md",
      "skills/builtin/agent-orchestration/skill.json",
      "skills/builtin/mcp-tools/SKILL.md",
      "skills/builtin/mcp-tools/skill.json",
      "skills/builtin/release-poster/SKILL.md",
      "skills/builtin/release-poster/skill.json",
      "skills/builtin/release-poster/templates/horizontal.html",
      "skills/builtin/release-poster/templates/vertical.html",
      "skills/builtin/tools-internal/SKILL.md",
      "skills/builtin/tools-internal/skill.json",
      "skills/builtin/ui-design/SKILL.md",
      "skills/builtin/ui-design/skill.json",
      "skills/builtin/workflow-design/SKILL.md",
      "skills/builtin/workflow-design/skill.json",
      "skills/builtin/workflow-interaction/SKILL.md",
      "skills/builtin/workflow-interaction/skill.json",
      "skills/builtin/workflow-recovery/SKILL.md",
      "skills/builtin/workflow-recovery/skill.json",
      "ui-maps/OpenCode.json",
      "ui-maps/QQMusic.json",
      "ui-maps/agent-platform/Velkor.json",
      "ui-maps/desktop/Velkor.json",
  };
  std::vector<std::string> paths;
  for (const auto& a : builtin_plugin_assets()) {
    paths.emplace_back(a.path);
    EXPECT_FALSE(a.bytes.empty()) << a.path;
  }
  EXPECT_EQ(paths, expected);
}

// The readers of these files (skills, experiences, UI maps) refuse a file missing a required key, so a
// typo in a built-in asset would silently hide it.
TEST(BuiltinAssets, StructuredAssetsCarryTheKeysTheirReadersRequire) {
  // Compared below as an ordered list, so a skill.json must have exactly these keys in this order;
  // an extra key fails as much as a missing one.
  const std::vector<std::string> skill_keys = {"name",     "version",      "display_name",   "description",
                                               "author",   "keywords",     "triggers",       "data_sources",
                                               "requires_tools", "conflicts"};
  for (const auto& a : builtin_plugin_assets()) {
    const std::string path(a.path);
    SCOPED_TRACE(path);
    if (path.ends_with(".json")) {
      auto j = parse_json_unique_keys(a.bytes);
      ASSERT_TRUE(j.has_value()) << j.error().to_string();
      if (path.ends_with("skill.json")) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : j->items()) keys.push_back(k);
        EXPECT_EQ(keys, skill_keys);
        // A skill's name must equal the folder that holds it: skills/builtin/ui-design/skill.json
        // has to say "ui-design".
        const std::string folder = fs::path(path).parent_path().filename().string();
        EXPECT_EQ((*j)["name"], folder);
      } else if (path.starts_with("ui-maps/")) {
        for (const char* k : {"app_name", "app_category", "updated_at", "screens", "experiences"}) {
          EXPECT_TRUE(j->contains(k)) << k;
        }
      } else {
        // JSON that is neither a skill nor a UI map is held to these keys. In the present table
        // that is just the file under experiences/. Extra keys are allowed here, as in the UI
        // maps.
        for (const char* k : {"name", "domain", "category", "keywords", "tags", "content", "created", "updated"}) {
          EXPECT_TRUE(j->contains(k)) << k;
        }
      }
    } else if (path.starts_with("knowledge/")) {
      EXPECT_TRUE(a.bytes.starts_with("---\ntitle: "));
    } else if (path.ends_with(".html")) {
      EXPECT_NE(a.bytes.find("{{headline}}"), std::string_view::npos);
    }
  }
}

// Gives each test its own temporary folder with an empty plugin root in it. root is initialised
// from dir, so dir must stay declared first. Paths given to dir.write start at the temporary
// folder: "plugin/a.md" there is root / "a.md" here.
class SeedTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "plugin";
  void SetUp() override { fs::create_directories(root); }

  // Returns the fingerprint recorded for a path. An empty string means that the manifest cannot be
  // parsed or has no such key, so a check against "" does not tell the two apart.
  std::string manifest_entry(const std::string& path) {
    auto j = parse_json_unique_keys(read_file(root / ".assets-manifest.json"));
    return j && j->contains(path) ? (*j)[path].get<std::string>() : std::string();
  }
};

TEST_F(SeedTest, EmptyRootGetsEveryAssetManifestAndVersion) {
  EXPECT_EQ(seed_plugin_assets_into(root, "1.2.3"), (AssetSeedReport{28, 0, 0, 0}));
  for (const auto& a : builtin_plugin_assets()) EXPECT_EQ(read_file(root / a.path), a.bytes) << a.path;
  EXPECT_EQ(read_file(root / ".assets-version"), "1.2.3");

  const std::string manifest = read_file(root / ".assets-manifest.json");
  auto j = parse_json_unique_keys(manifest);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->size(), 28u);
  std::string previous;
  for (const auto& [k, v] : j->items()) {
    // previous starts out empty and the comparison is strict, so an empty or repeated key would
    // fail as well.
    EXPECT_LT(previous, k) << "keys in ascending byte order";
    previous = k;
  }
  EXPECT_EQ(manifest_entry("mcp/servers.yaml"), asset_fingerprint(builtin_plugin_assets()[4].bytes));
  EXPECT_TRUE(manifest.starts_with("{\n  \""));
}

TEST_F(SeedTest, SecondStartWritesNoAsset) {
  seed_plugin_assets_into(root, "1");
  const auto readme = root / "skills/README.md";
  // Setting the time back an hour makes a rewrite visible even where file times are coarse: any
  // write would move it to the present.
  const auto old_time = fs::last_write_time(readme) - std::chrono::hours(1);
  fs::last_write_time(readme, old_time);
  EXPECT_EQ(seed_plugin_assets_into(root, "2"), (AssetSeedReport{0, 0, 28, 0}));
  EXPECT_EQ(fs::last_write_time(readme), old_time);
  // The recorded version moves on although no asset was written.
  EXPECT_EQ(read_file(root / ".assets-version"), "2");
}

TEST_F(SeedTest, NewBuiltInVersionReplacesOnlyUntouchedCopies) {
  // One file for each case: a.md changes between the versions and stays untouched, b.md changes
  // and is edited by the user, c.md is the same in both.
  const std::vector<PluginAsset> v1 = {{"a.md", "alpha v1\n"}, {"b.md", "beta v1\n"}, {"c.md", "gamma\n"}};
  const std::vector<PluginAsset> v2 = {{"a.md", "alpha v2\n"}, {"b.md", "beta v2\n"}, {"c.md", "gamma\n"}};
  EXPECT_EQ(seed_plugin_assets_into(root, "1", v1), (AssetSeedReport{3, 0, 0, 0}));
  dir.write("plugin/b.md", "beta, edited by the user\n");

  // a.md still has its recorded v1 fingerprint and is overwritten. b.md matches neither its record
  // nor the v2 text, and c.md already equals the built-in text, so both are skipped.
  EXPECT_EQ(seed_plugin_assets_into(root, "2", v2), (AssetSeedReport{0, 1, 2, 0}));
  EXPECT_EQ(read_file(root / "a.md"), "alpha v2\n");
  EXPECT_EQ(manifest_entry("a.md"), asset_fingerprint("alpha v2\n"));
  EXPECT_EQ(read_file(root / "b.md"), "beta, edited by the user\n");
  // Recording the fingerprint of the edited text instead would make the file look like an
  // untouched copy at the next start, and the edit would be overwritten.
  EXPECT_EQ(manifest_entry("b.md"), asset_fingerprint("beta v1\n")) << "the user's file keeps the old record";

  // The user's edit stays for good, also at later starts.
  EXPECT_EQ(seed_plugin_assets_into(root, "3", v2), (AssetSeedReport{0, 0, 3, 0}));
  EXPECT_EQ(read_file(root / "b.md"), "beta, edited by the user\n");

  // A deleted asset comes back.
  fs::remove(root / "c.md");
  // c.md is added although the manifest still has its entry: a record does not stand for a file
  // that is gone. a.md is current and b.md is still the user's, which makes the two skipped.
  EXPECT_EQ(seed_plugin_assets_into(root, "4", v2), (AssetSeedReport{1, 0, 2, 0}));
}

TEST_F(SeedTest, CrLfAndTrailingBlankLinesCountAsIdentical) {
  const std::vector<PluginAsset> table = {{"doc.md", "line one\nline two\n"}};
  dir.write("plugin/doc.md", "line one\r\nline two\r\n\r\n\r\n");
  // The fingerprints are equal, so the file is skipped and keeps its own line endings and blank
  // lines.
  EXPECT_EQ(seed_plugin_assets_into(root, "1", table), (AssetSeedReport{0, 0, 1, 0}));
  EXPECT_EQ(read_file(root / "doc.md"), "line one\r\nline two\r\n\r\n\r\n");
  // A skipped file that matches the built-in text is still recorded, so that a later version can
  // tell it for an untouched copy.
  EXPECT_EQ(manifest_entry("doc.md"), asset_fingerprint("line one\nline two\n"));
}

TEST_F(SeedTest, WithoutManifestDifferingFilesAreTheUsers) {
  dir.write("plugin/skills/builtin/workflow-design/SKILL.md", "my own notes");
  dir.write("plugin/skills/README.md", "mine too");
  // Valid JSON that is not an object is treated as having no entries, and seeding goes on. The two
  // files above then differ from the built-in text with nothing to show that they are old copies,
  // so they are skipped and 28 - 2 = 26 are added.
  dir.write("plugin/.assets-manifest.json", "[\"not an object\"]");
  EXPECT_EQ(seed_plugin_assets_into(root, "1"), (AssetSeedReport{26, 0, 2, 0}));
  EXPECT_EQ(read_file(root / "skills/builtin/workflow-design/SKILL.md"), "my own notes");
  EXPECT_EQ(read_file(root / "skills/README.md"), "mine too");
  // No entry is made for a file taken to be the user's; one with its present fingerprint would
  // mark it as replaceable.
  EXPECT_EQ(manifest_entry("skills/README.md"), "");
}

TEST_F(SeedTest, ManifestEntriesOfRetiredAssetsAreKept) {
  // This path is not in the table seeded below. Its entry has to survive the writing of the
  // manifest, which therefore cannot be built from the table alone.
  dir.write("plugin/.assets-manifest.json", R"({"old/retired.md": "fnv1a-text-v1:0000000000000001"})");
  seed_plugin_assets_into(root, "1", std::vector<PluginAsset>{{"new.md", "x"}});
  EXPECT_EQ(manifest_entry("old/retired.md"), "fnv1a-text-v1:0000000000000001");
  EXPECT_EQ(manifest_entry("new.md"), asset_fingerprint("x"));
}

TEST_F(SeedTest, SymbolicLinksAreNeverWrittenThrough) {
  const auto outside = dir.write("outside.md", "outside content");
  fs::create_symlink(outside, root / "linked.md");
  // The target does not exist, so a check that follows links would report this path as missing,
  // and a plain write through it would create nowhere.md outside the root.
  fs::create_symlink(dir / "nowhere.md", root / "dangling.md");
  const std::vector<PluginAsset> table = {{"linked.md", "built-in"}, {"dangling.md", "built-in"}};
  // Both links count as skipped, not as failed.
  EXPECT_EQ(seed_plugin_assets_into(root, "1", table), (AssetSeedReport{0, 0, 2, 0}));
  EXPECT_EQ(read_file(outside), "outside content");
  EXPECT_FALSE(fs::exists(dir / "nowhere.md"));
}

TEST_F(SeedTest, UncreatableFolderFailsThatAssetOnlyAndWithholdsVersion) {
  dir.write("plugin/ui-maps", "a file where a folder belongs");
  // The plain file named ui-maps prevents the folder from being made, so the four assets below it
  // fail and the other 28 - 4 = 24 are added.
  EXPECT_EQ(seed_plugin_assets_into(root, "1"), (AssetSeedReport{24, 0, 0, 4}));
  EXPECT_TRUE(fs::exists(root / "mcp/servers.yaml"));
  // One failure is enough to hold back the version file, while the manifest is still written with
  // the assets that succeeded.
  EXPECT_FALSE(fs::exists(root / ".assets-version"));
  EXPECT_EQ(manifest_entry("ui-maps/QQMusic.json"), "");
  EXPECT_NE(manifest_entry("mcp/servers.yaml"), "");
}

TEST_F(SeedTest, LegacyBaselineStandsInForAMissingManifestEntry) {
  std::vector<AssetBaseline> expected = {
      {"skills/builtin/agent-orchestration/SKILL.md", "fnv1a-text-v1:4a84b01094c53dad"},
      {"skills/builtin/workflow-design/SKILL.md", "fnv1a-text-v1:072fe0d5ec47de1f"},
  };
  // The loop indexes both lists, so the sizes must agree first; the order of the baselines is
  // fixed by it too.
  ASSERT_EQ(legacy_asset_baselines().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(legacy_asset_baselines()[i].path, expected[i].path);
    EXPECT_EQ(legacy_asset_baselines()[i].fingerprint, expected[i].fingerprint);
  }

  // An earlier version wrote "old design notes" before manifests existed; its baseline says so.
  const std::string earlier = asset_fingerprint("old design notes\n");
  const std::vector<AssetBaseline> baselines = {{"skills/builtin/workflow-design/SKILL.md", earlier}};
  const std::vector<PluginAsset> table = {{"skills/builtin/workflow-design/SKILL.md", "new design notes\n"},
                                          {"skills/README.md", "new readme\n"}};
  // Written with CR LF while the baseline was taken over LF. The fingerprint ignores that
  // difference, so the file still counts as the earlier built-in copy.
  dir.write("plugin/skills/builtin/workflow-design/SKILL.md", "old design notes\r\n");
  dir.write("plugin/skills/README.md", "old readme\n");  // no baseline: taken to be the user's

  // The design notes match their baseline and are overwritten; the readme has neither entry nor
  // baseline and is skipped.
  EXPECT_EQ(seed_plugin_assets_into(root, "2", table, baselines), (AssetSeedReport{0, 1, 1, 0}));
  EXPECT_EQ(read_file(root / "skills/builtin/workflow-design/SKILL.md"), "new design notes\n");
  EXPECT_EQ(manifest_entry("skills/builtin/workflow-design/SKILL.md"), asset_fingerprint("new design notes\n"));
  EXPECT_EQ(read_file(root / "skills/README.md"), "old readme\n");

  // A manifest entry, once there, wins over the baseline: the file the user edits after that stays theirs.
  dir.write("plugin/skills/builtin/workflow-design/SKILL.md", "old design notes\n");
  // The text put back matches the baseline again, but the entry now holds the fingerprint of the
  // new text. If the baseline were still consulted, this file would be overwritten.
  EXPECT_EQ(seed_plugin_assets_into(root, "3", table, baselines), (AssetSeedReport{0, 0, 2, 0}));
  EXPECT_EQ(read_file(root / "skills/builtin/workflow-design/SKILL.md"), "old design notes\n");
}

// Start-up's seeding in two steps: the files are in place after write(), recorded only after finish(); a
// list of what is being written covers the time between, so a file a crash left short is rewritten at the
// next start rather than kept as the user's.
TEST_F(SeedTest, FilesAreInPlaceAtOnceAndRecordedOnlyOnceFlushed) {
  const std::vector<PluginAsset> table = {{"a.md", "alpha\n"}, {"sub/b.md", "beta\n"}};
  {
    // The block keeps this early finish() away from the object used below. A finish() asked before
    // write() makes that write() record at once and return a report, and the checks of the time in
    // between would fail.
    PluginAssetSeeding seeding;
    EXPECT_EQ(seeding.finish(), std::nullopt) << "nothing written yet";
  }
  PluginAssetSeeding seeding;
  // No report yet: write() returns nullopt while the recording is still to come, and finish()
  // hands the report over.
  EXPECT_EQ(seeding.write(root, "1", table, {}), std::nullopt);
  EXPECT_EQ(read_file(root / "a.md"), "alpha\n");
  EXPECT_EQ(read_file(root / "sub/b.md"), "beta\n");
  EXPECT_FALSE(fs::exists(root / ".assets-manifest.json"));
  EXPECT_FALSE(fs::exists(root / ".assets-version"));
  // The pending list is a JSON array of paths, in table order here.
  auto listed = parse_json_unique_keys(read_file(root / ".assets-pending"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, Json::parse(R"(["a.md", "sub/b.md"])"));
  EXPECT_EQ(seeding.write(root, "2", table, {}), std::nullopt) << "a second write does nothing";

  EXPECT_EQ(seeding.finish(), (AssetSeedReport{2, 0, 0, 0}));
  EXPECT_EQ(seeding.finish(), std::nullopt) << "answered once";
  EXPECT_EQ(manifest_entry("sub/b.md"), asset_fingerprint("beta\n"));
  // The version comes from the first write(); the "2" passed to the ignored second call leaves no
  // trace.
  EXPECT_EQ(read_file(root / ".assets-version"), "1");
  EXPECT_FALSE(fs::exists(root / ".assets-pending"));

  // A start with nothing new writes nothing at all: not the manifest, not the version.
  const auto manifest_time = fs::last_write_time(root / ".assets-manifest.json") - std::chrono::hours(1);
  // Both files are dated an hour back so that even a rewrite with the same content would show.
  fs::last_write_time(root / ".assets-manifest.json", manifest_time);
  fs::last_write_time(root / ".assets-version", manifest_time);
  EXPECT_EQ(seed_plugin_assets_into(root, "1", table), (AssetSeedReport{0, 0, 2, 0}));
  EXPECT_EQ(fs::last_write_time(root / ".assets-manifest.json"), manifest_time);
  EXPECT_EQ(fs::last_write_time(root / ".assets-version"), manifest_time);
}

TEST_F(SeedTest, AFileACrashCutShortIsRewrittenAtTheNextStart) {
  const std::vector<PluginAsset> v1 = {{"a.md", "alpha v1\n"}, {"b.md", "beta\n"}};
  const std::vector<PluginAsset> v2 = {{"a.md", "alpha v2\n"}, {"b.md", "beta\n"}};
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "an upgrade over recorded copies" : "the first start");
    // The first round leaves an edited a.md and a manifest behind, so the second has to begin with
    // an empty root.
    fs::remove_all(root);
    fs::create_directories(root);
    // In this round the manifest has entries from v1. The cut text "alp" matches neither that
    // record nor the v2 text, which on its own would make it look like a user's edit.
    if (upgrade) seed_plugin_assets_into(root, "1", v1);
    const auto& table = upgrade ? v2 : v1;
    {
      // The object goes out of scope at the end of this block without a finish() call, so
      // .assets-pending is still there for the next start.
      PluginAssetSeeding seeding;
      (void)seeding.write(root, "2", table, {});
      // The crash: the program ends without its finish, and the disk kept only part of a file.
      dir.write("plugin/a.md", "alp");
    }
    // a.md was listed as pending, so it is replaced although its text matches no fingerprint. It
    // counts as overwritten, not added, because a file was there; b.md is complete and is skipped.
    EXPECT_EQ(seed_plugin_assets_into(root, "2", table), (AssetSeedReport{0, 1, 1, 0}));
    EXPECT_EQ(read_file(root / "a.md"), table[0].bytes);
    EXPECT_EQ(manifest_entry("a.md"), asset_fingerprint(table[0].bytes));
    // A list that outlived this start would keep a.md marked as half written, and the edit made
    // next would be replaced.
    EXPECT_FALSE(fs::exists(root / ".assets-pending"));
    // Once recorded, an edit is the user's again.
    dir.write("plugin/a.md", "mine");
    EXPECT_EQ(seed_plugin_assets_into(root, "2", table), (AssetSeedReport{0, 0, 2, 0}));
    EXPECT_EQ(read_file(root / "a.md"), "mine");
  }
}

TEST_F(SeedTest, AFinishAskedBeforeTheWriteMakesTheWriteFinish) {
  PluginAssetSeeding seeding;
  EXPECT_EQ(seeding.finish(), std::nullopt);
  // The earlier finish() is remembered, so write() does the recording itself and returns the
  // report. The last finish() then has nothing left to answer.
  EXPECT_EQ(seeding.write(root, "1", std::vector<PluginAsset>{{"a.md", "alpha\n"}}, {}), (AssetSeedReport{1, 0, 0, 0}));
  EXPECT_EQ(manifest_entry("a.md"), asset_fingerprint("alpha\n"));
  EXPECT_FALSE(fs::exists(root / ".assets-pending"));
  EXPECT_EQ(seeding.finish(), std::nullopt);
}

TEST(AssetSeedLog, OnlyAddedOverwrittenOrFailedAssetsAreLogged) {
  TempDir dir;
  testing::LogCapture logs;
  log_asset_seed_report(AssetSeedReport{0, 0, 28, 0}, dir / "plugin");
  EXPECT_TRUE(logs.matching("plugin assets").empty()) << "a start with nothing to do stays quiet";
  // One report makes a single INFO line with all four counts, the skipped ones included, and the
  // plugin root.
  log_asset_seed_report(AssetSeedReport{2, 1, 24, 1}, dir / "plugin");
  EXPECT_EQ(logs.matching("plugin assets"),
            std::vector<std::string>{"INFO plugin assets: 新增 2 覆盖 1 跳过 24 失败 1 (plugin root: " +
                                     (dir / "plugin").string() + ")"});
}

TEST(SeedPluginAssets, SeedsTheResolvedPluginRoot) {
  TempHome home;
  // Must be set before from_environment() below, which resolves the plugin root from it.
  home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "ws/plugin").string());
  EXPECT_EQ(seed_plugin_assets(DataFolder::from_environment()->plugin_root(), "9.9.9").added, 28u);
  EXPECT_EQ(read_file(home.root() / "ws/plugin/.assets-version"), "9.9.9");
}

TEST(SeedPluginAssets, CheckoutsOwnPluginFolderIsLeftAlone) {
  auto src = source_tree_root();
  ASSERT_TRUE(src.has_value());
  const fs::path checkout_plugin = *src / "plugin";
  // Taken before the call, because the folder may already be there. The test asks that nothing
  // changes, not that the folder is absent.
  const bool existed = fs::exists(checkout_plugin);
  // Given as it is, not through the plugin-root probe, which makes the folder: while it stands, a program
  // started from this checkout (a window test beside this one) takes it for its plugin root and fills it.
  EXPECT_EQ(seed_plugin_assets(checkout_plugin, "1"), (AssetSeedReport{}));
  EXPECT_FALSE(fs::exists(checkout_plugin / ".assets-manifest.json"));
  EXPECT_EQ(fs::exists(checkout_plugin), existed);
}

}  // namespace
}  // namespace velkor
