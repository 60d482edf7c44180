/*
 * Checks the preferences file from where it lies to the bytes it holds: loading, validating,
 * saving, updating under contention and moving the file from its old place. Tests that touch the
 * disk work in a temporary home of their own, and the path follows the environment variables they
 * set. load() falls back to the defaults and leaves the disk alone, whereas save(), update() and
 * migrate_legacy() report failures to the caller. parse_preferences() gives the reason for a
 * rejection, which load() does not pass on.
 */
#include "config/preferences.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <atomic>
#include <algorithm>
#include <vector>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;
using velkor::testing::TempHome;

// The exact bytes of a default record: two-space indent, no newline at the end, optional keys left
// out. Three tests compare against it, so a changed default or a new key that is always written
// has to be entered here too.
const std::string kDefaultText =
    "{\n"
    "  \"language\": \"zh-CN\",\n"
    "  \"project_dir\": \"\",\n"
    "  \"session_group_order\": \"bookmark\",\n"
    "  \"session_sort_key\": \"updated\",\n"
    "  \"session_group_collapsed_limit\": 6\n"
    "}";

TEST(PreferencesPath, TheFileIsInTheConfigurationFolderAndTheOldOneInHome) {
  TempHome home;
  EXPECT_EQ(UserPreferences::path(), home.config_home() / "velkor/preferences.json");
  // The path is worked out anew at each call, so a changed variable takes effect at once. With
  // XDG_CONFIG_HOME unset it falls back to .config under the home folder.
  home.env().set("XDG_CONFIG_HOME", (home.root() / "xdg").string());
  EXPECT_EQ(UserPreferences::path(), home.root() / "xdg/velkor/preferences.json");
  home.env().set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(UserPreferences::path(), home.home() / ".config/velkor/preferences.json");
}

TEST(PreferencesPath, HomeFallbacksOfTheOldFile) {
  TempHome home;
  EXPECT_EQ(UserPreferences::legacy_path(), home.home() / ".velkor/preferences.json");
  // An empty HOME is not the same as a missing one: it still counts as set and gives a relative
  // path. Only when HOME is unset does USERPROFILE take its place.
  home.env().set("HOME", "");
  EXPECT_EQ(UserPreferences::legacy_path(), fs::path(".velkor/preferences.json"));
  home.env().set("HOME", std::nullopt);
  home.env().set("USERPROFILE", "/profile");
  EXPECT_EQ(UserPreferences::legacy_path(), fs::path("/profile/.velkor/preferences.json"));
  home.env().set("USERPROFILE", std::nullopt);
  // With neither variable set the old file is looked for under the working folder. Making the
  // result absolute lets the check hold whether the path comes back relative or not.
  EXPECT_EQ(fs::absolute(UserPreferences::legacy_path()).lexically_normal(), home.work() / ".velkor/preferences.json");
}

TEST(PreferencesLoad, LoadNeverWritesAndTheFirstUpdateWritesTheFiveDefaultKeys) {
  TempHome home;
  const UserPreferences p = UserPreferences::load();
  // A missing file is no error for load(), and it must not create even the folder.
  EXPECT_EQ(p, UserPreferences{});
  EXPECT_FALSE(fs::exists(home.config_home() / "velkor"));
  // The change does nothing, yet update() still writes the file, so the defaults reach the disk.
  auto updated = UserPreferences::update([](UserPreferences&) {});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, UserPreferences{});
  EXPECT_EQ(read_file(home.config_home() / "velkor/preferences.json"), kDefaultText);
}

TEST(PreferencesLoad, FreshHomeUnderTheUsualUmaskGetsPrivateFolderAndFile) {
  TempHome home;
  // Under this mask a folder and a file would ordinarily come out as 0755 and 0644, so the private
  // modes have to be set on purpose.
  velkor::testing::ScopedUmask umask(022);
  ASSERT_TRUE(UserPreferences{}.save());
  EXPECT_EQ(velkor::testing::file_mode(home.config_home() / "velkor"), 0700u);
  EXPECT_EQ(velkor::testing::file_mode(home.config_home() / "velkor/preferences.json"), 0600u);
  (void)UserPreferences::load();
  // This save meets an existing file, a different case from creating one, and the mode must not
  // widen.
  ASSERT_TRUE(UserPreferences{}.save());
  EXPECT_EQ(velkor::testing::file_mode(home.config_home() / "velkor/preferences.json"), 0600u) << "a second save keeps it";
}

TEST(PreferencesLoad, RejectedFilesAreKeptAsBackupAndReplacedByDefaults) {
  // Each text breaks one rule. The limit 4294967296 is one more than 32 bits can hold, and a
  // repeated key is rejected instead of letting one of the two values win.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty object", "{}"},
      {"not JSON", "{\"language\": \"en\","},
      {"array", "[\"en\"]"},
      {"numeric language", R"({"language": 1})"},
      {"negative limit", R"({"language": "en", "session_group_collapsed_limit": -1})"},
      {"limit too large", R"({"language": "en", "session_group_collapsed_limit": 4294967296})"},
      {"fractional limit", R"({"language": "en", "session_group_collapsed_limit": 1.5})"},
      {"identity without exe_path", R"({"language": "en", "project_dir": "/p", "browser_identity": {"name": "x"}})"},
      {"bookmark without path", R"({"language": "en", "project_bookmarks": [{"name": "x"}]})"},
      {"key twice", R"({"language": "en", "language": "fr"})"},
      {"nested key twice", R"({"language": "en", "browser_identity": {"name": "a", "name": "b", "exe_path": "e"}})"},
      {"pin that is not text", R"({"language": "en", "pinned_sessions": ["a", 2]})"},
      {"null project_dir", R"({"language": "en", "project_dir": null})"},
      {"not UTF-8", "{\"language\": \"\xff\"}"},
  };
  for (const auto& [name, text] : cases) {
    // Each case gets a new home, so a backup left by an earlier case cannot satisfy the checks of
    // this one.
    TempHome home;
    const fs::path file = home.dir().write("home/.config/velkor/preferences.json", text);
    // Loading a rejected file gives the defaults and leaves it in place with no backup. Only the
    // write that replaces it makes one.
    EXPECT_EQ(UserPreferences::load(), UserPreferences{}) << name;
    EXPECT_EQ(read_file(file), text) << name << ": loading leaves the file alone";
    EXPECT_FALSE(fs::exists(file.string() + ".bak")) << name;
    // The rejected text cannot be merged, so the change is applied to a default record.
    auto updated = UserPreferences::update([](UserPreferences& p) { p.language = "en"; });
    ASSERT_TRUE(updated) << name << ": " << updated.error();
    // The backup holds the rejected text byte for byte, so the user can still repair it by hand.
    EXPECT_EQ(read_file(fs::path(file.string() + ".bak")), text) << name;
    EXPECT_EQ(UserPreferences::load().language, "en") << name;
  }
}

TEST(PreferencesLoad, UnreadableFileGivesDefaultsAndIsLeftAlone) {
  TempHome home;
  // A folder where the file should be: it exists, but reading it fails.
  const fs::path file = home.config_home() / "velkor/preferences.json";
  // The inner folder would be missing afterwards if loading had cleared the way for a new file.
  fs::create_directories(file / "keep-me");
  EXPECT_EQ(UserPreferences::load(), UserPreferences{});
  EXPECT_TRUE(fs::is_directory(file / "keep-me"));
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));
}

TEST(PreferencesLoad, AcceptedFilesAreNotRewritten) {
  struct Case {
    std::string text;
    UserPreferences expected;
  };
  // The expected records build on this one, which sets only the language, the one key that a file
  // must have.
  UserPreferences english;
  english.language = "en";
  UserPreferences zero = english;
  // Zero is a valid limit and must not be taken for a missing one, which would give the default of
  // 6.
  zero.session_group_collapsed_limit = 0;
  UserPreferences max = english;
  // The largest value of an unsigned 32-bit integer, just below the limit that is rejected
  // elsewhere.
  max.session_group_collapsed_limit = 4294967295u;
  UserPreferences bookmarked = english;
  // The file gives no "archived" for this bookmark, and a missing one reads as false.
  bookmarked.project_bookmarks = {{"n", "/p", false}};
  UserPreferences raw = english;
  raw.session_sort_key = " Created ";
  raw.pinned_sessions = {" a ", "a"};
  const std::vector<Case> cases = {
      {R"({"language": "en"})", english},
      {R"({"language": "en", "unknown": [1, 2], "browser_cdp_url": null, "browser_identity": null})", english},
      {R"({"language": "en", "session_group_collapsed_limit": 0})", zero},
      {R"({"language": "en", "session_group_collapsed_limit": 4294967295})", max},
      {R"({"language": "en", "project_bookmarks": [{"name": "n", "path": "/p"}]})", bookmarked},
      // Values are kept as stored; the accessors normalise.
      {R"({"language": "en", "session_sort_key": " Created ", "pinned_sessions": [" a ", "a"]})", raw},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path file = home.dir().write("home/.config/velkor/preferences.json", c.text);
    EXPECT_EQ(UserPreferences::load(), c.expected) << c.text;
    // These files lack most of the default keys, and loading must not fill them in on disk.
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(PreferencesSave, RoundTripAndFileForm) {
  TempHome home;
  UserPreferences p;
  p.language = "en";
  p.project_dir = "/work/项目";
  // One archived bookmark and one that is not, so both values of the flag go through the file. The
  // second one gives the "archived": false that is looked for below.
  p.project_bookmarks = {{"项目", "/work/项目", true}, {"b", "/b", false}};
  p.session_group_order = "recent";
  p.session_sort_key = "created";
  p.session_group_collapsed_limit = 9;
  p.pinned_sessions = {"s1", "s2"};
  p.browser_cdp_url = "http://127.0.0.1:9222";
  p.browser_identity = BrowserIdentity{"Chromium", "/usr/bin/chromium", std::nullopt};
  ASSERT_TRUE(p.save());
  EXPECT_EQ(UserPreferences::load(), p);
  const std::string text = read_file(UserPreferences::path());
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\"archived\": false"), std::string::npos) << "always written";
  EXPECT_EQ(text.find("user_data_dir"), std::string::npos) << "written only when set";
  EXPECT_NE(text.find("/work/项目"), std::string::npos) << "non-ASCII text is written as is";
  // Keys in declared order.
  const std::vector<std::string> order = {"language", "project_dir", "project_bookmarks", "session_group_order",
                                          "session_sort_key", "session_group_collapsed_limit", "pinned_sessions",
                                          "browser_cdp_url", "browser_identity"};
  // Each key has to be found further on than the one before. The first passes against 0 because
  // the opening brace comes before it. The quotes around the key keep it from matching part of a
  // longer name.
  std::size_t at = 0;
  for (const auto& key : order) {
    const auto found = text.find("\"" + key + "\"");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }

  // An empty record writes none of the optional keys and reads back the same.
  ASSERT_TRUE(UserPreferences{}.save());
  EXPECT_EQ(read_file(UserPreferences::path()), kDefaultText);
  EXPECT_EQ(UserPreferences::load(), UserPreferences{});
}

// Stored files read and write back byte for byte: every key, the optional and empty ones left out, texts
// with escapes and characters beyond ASCII, the largest limit.
TEST(PreferencesSave, StoredFilesReadAndWriteBackUnchanged) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(velkor::testing::fixture("config/preferences"))) {
    ++files;
    const std::string text = read_file(entry.path());
    auto prefs = parse_preferences(text);
    ASSERT_TRUE(prefs) << entry.path().filename() << ": " << prefs.error();
    EXPECT_EQ(preferences_file_text(*prefs), text) << entry.path().filename();
  }
  // Without this count an empty fixture folder would pass, since the loop would check nothing.
  // Adding or removing a fixture means changing the number.
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(preferences_file_text(UserPreferences{}), kDefaultText);
}

// What a rejected file is told apart by: what was found, what was expected, and where.
TEST(PreferencesLoad, RejectionsNameTheKeyAndWhatWasFound) {
  // The messages are compared in full. A number out of range, such as -1, is an invalid value,
  // while 1.5 is an invalid type. Places are written with dots and indexes from zero, so
  // pinned_sessions[1] is the second pin. A bookmark with a numeric name and no path is reported
  // for the missing path, not for the name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "invalid type: sequence, expected struct UserPreferences at ``"},
      {"{}", "missing field `language`"},
      {R"({"language": 1})", "invalid type: integer, expected a string at `language`"},
      {R"({"language": "en", "project_dir": null})", "invalid type: null, expected a string at `project_dir`"},
      {R"({"language": "en", "session_group_collapsed_limit": -1})",
       "invalid value: integer `-1`, expected u32 at `session_group_collapsed_limit`"},
      {R"({"language": "en", "session_group_collapsed_limit": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at `session_group_collapsed_limit`"},
      {R"({"language": "en", "session_group_collapsed_limit": 1.5})",
       "invalid type: floating point, expected u32 at `session_group_collapsed_limit`"},
      {R"({"language": "en", "pinned_sessions": ["a", 2]})",
       "invalid type: integer, expected a string at `pinned_sessions[1]`"},
      {R"({"language": "en", "project_bookmarks": {}})", "invalid type: map, expected a sequence at `project_bookmarks`"},
      {R"({"language": "en", "project_bookmarks": [{"name": "a", "path": "/a"}, "b"]})",
       "invalid type: string, expected struct ProjectBookmark at `project_bookmarks[1]`"},
      {R"({"language": "en", "project_bookmarks": [{"name": 5}]})", "missing field `path` at `project_bookmarks[0]`"},
      {R"({"language": "en", "project_bookmarks": [{"name": "a", "path": "/a", "archived": null}]})",
       "invalid type: null, expected a boolean at `project_bookmarks[0].archived`"},
      {R"({"language": "en", "browser_identity": {"name": "x"}})", "missing field `exe_path` at `browser_identity`"},
      {R"({"language": "en", "browser_identity": {"name": "x", "exe_path": "e", "user_data_dir": 1}})",
       "invalid type: integer, expected a string at `browser_identity.user_data_dir`"},
      {R"({"language": "en", "browser_cdp_url": true})", "invalid type: boolean, expected a string at `browser_cdp_url`"},
  };
  for (const auto& [text, error] : cases) {
    auto prefs = parse_preferences(text);
    ASSERT_FALSE(prefs) << text;
    EXPECT_EQ(prefs.error(), error) << text;
  }
  // Null reads as absent where a key may be absent; unknown keys are skipped.
  auto lenient = parse_preferences(R"({"language": "en", "browser_cdp_url": null, "browser_identity": null, "x": 1})");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->browser_cdp_url, std::nullopt);
  EXPECT_EQ(lenient->browser_identity, std::nullopt);
}

TEST(PreferencesSave, Failures) {
  TempHome home;
  home.dir().write("not-a-folder", "x");
  // The configuration folder is now a plain file, so no folder can be created under it. Unlike a
  // permission, this also stops a test run as root.
  home.env().set("XDG_CONFIG_HOME", (home.root() / "not-a-folder").string());
  auto saved = UserPreferences{}.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("create prefs dir failed: ")) << saved.error();

  // Back to a usable folder, so that only the text itself can make the next save fail.
  home.env().set("XDG_CONFIG_HOME", home.config_home().string());
  UserPreferences bad;
  // The byte 0xFF occurs nowhere in valid UTF-8, so the record cannot be written as JSON.
  bad.language = "\xff";
  saved = bad.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("serialize prefs failed: ")) << saved.error();
  // The failed serialization leaves no empty or half-written file behind.
  EXPECT_FALSE(fs::exists(UserPreferences::path()));
}

// Prompt builds load the preferences while settings commands change them. Every change lands, and no load
// ever sees a file without the changes made before it started.
TEST(PreferencesUpdate, ConcurrentLoadsAndUpdatesLoseNoChange) {
  // Writers add pins through update() while readers load the same file, and all of them start
  // without waiting for one another.
  TempHome home;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Built from writer and index, for example "w2-17", so no two updates add the same pin and
        // a lost or repeated one shows in the final count.
        const std::string pin = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto updated = UserPreferences::update([&](UserPreferences& p) { p.pinned_sessions.push_back(pin); });
        if (!updated) ++failures;
        // Raised only after update() has returned, so the count never runs ahead of the saves. It
        // also rises after a failure, or the readers would never leave their loop.
        ++done;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // Pins only grow: a load that finds fewer than were saved before it started saw a lost change.
      while (done.load() < kWriters * kPerWriter) {
        // The count must be read before the load. Read afterwards, it could include pins saved
        // since the load, and a correct reader would be counted as a failure.
        const int saved_before = done.load();
        const auto pins = UserPreferences::load().pinned_sessions.size();
        if (pins < static_cast<std::size_t>(saved_before)) ++failures;
      }
    });
  }
  // All threads are joined before the final load, so the 4 * 25 = 100 pins must be on disk by
  // then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto pins = UserPreferences::load().pinned_sessions;
  // std::unique finds only neighbouring duplicates, so the pins are sorted first. Getting end()
  // back means that it removed nothing.
  std::sort(pins.begin(), pins.end());
  EXPECT_EQ(pins.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  EXPECT_EQ(std::unique(pins.begin(), pins.end()), pins.end());
}

TEST(PreferencesNormalise, PinsSortKeyAndGroupOrder) {
  // Pins are trimmed, blank ones dropped and repeated ones reduced to the first, with the order
  // kept: "  s1 " and the later "s1" both fold into the first entry.
  EXPECT_EQ(normalize_pinned_sessions({"s1", "  s1 ", "", "   ", "s2", "s1"}), (std::vector<std::string>{"s1", "s2"}));
  // Case and surrounding blanks are ignored, but the rest must match in full: "create" and
  // "créated" fall back to "updated", as does an empty key.
  const std::vector<std::pair<std::string, std::string>> sort_keys = {
      {"created", "created"}, {" CREATED\t", "created"}, {"Created", "created"}, {"", "updated"},
      {"updated", "updated"}, {"create", "updated"},     {"créated", "updated"}};
  for (const auto& [in, out] : sort_keys) EXPECT_EQ(normalize_session_sort_key(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> orders = {
      {"recent", "recent"}, {" Recent ", "recent"}, {"", "bookmark"}, {"recently", "bookmark"}};
  for (const auto& [in, out] : orders) EXPECT_EQ(normalize_session_group_order(in), out) << in;

  UserPreferences p;
  // The accessors return cleaned copies. The record keeps what the user stored, so saving it again
  // changes nothing in the file.
  p.session_sort_key = " CREATED ";
  p.session_group_order = "RECENT";
  p.pinned_sessions = {" x ", "x"};
  EXPECT_EQ(p.normalized_session_sort_key(), "created");
  EXPECT_EQ(p.normalized_session_group_order(), "recent");
  EXPECT_EQ(p.normalized_pinned_sessions(), std::vector<std::string>{"x"});
  EXPECT_EQ(p.session_sort_key, " CREATED ") << "the record is left unchanged";
}

// The file of older versions moves to the configuration folder once and nothing of it is lost: its bytes
// as they were (a broken file still reaches the backup of the next save), the old file kept renamed; a
// file already in the new place is never overwritten, and a move that cannot be written leaves the old
// file for the next start.
TEST(PreferencesMigration, TheOldFileMovesOnceAndNothingIsLost) {
  // Compact text, unlike the indented form that save() writes, so the comparison would show if the
  // move had parsed the file and written it again.
  const std::string kept = R"({"language":"en","project_dir":"/work/alpha","pinned_sessions":["s1"]})";
  {
    TempHome home;
    const fs::path legacy = home.dir().write("home/.velkor/preferences.json", kept);
    // The result has three outcomes: true when the file was moved, false when there was nothing to
    // do, and an error when the move failed.
    auto moved = UserPreferences::migrate_legacy(legacy, UserPreferences::path());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(read_file(UserPreferences::path()), kept);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(read_file(home.home() / ".velkor/preferences.json.migrated"), kept);
    EXPECT_EQ(UserPreferences::load().project_dir, "/work/alpha");
    EXPECT_EQ(UserPreferences::load().pinned_sessions, std::vector<std::string>{"s1"});
    // The old name no longer exists, and the renamed copy is not picked up as a source.
    auto again = UserPreferences::migrate_legacy(legacy, UserPreferences::path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again) << "once moved, nothing is left to move";
  }
  {
    TempHome home;
    const fs::path legacy = home.dir().write("home/.velkor/preferences.json", kept);
    const fs::path current = home.dir().write("home/.config/velkor/preferences.json", R"({"language":"zh-CN"})");
    // With a file already in the new place the old one is neither copied nor renamed, so both stay
    // as they were.
    auto moved = UserPreferences::migrate_legacy(legacy, current);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(*moved);
    EXPECT_EQ(read_file(current), R"({"language":"zh-CN"})") << "the file in the new place is the user's latest word";
    EXPECT_EQ(read_file(legacy), kept);
  }
  {
    TempHome home;
    const fs::path legacy = home.dir().write("home/.velkor/preferences.json", "{ broken");
    // The move does not check whether the text is valid. value_or(false) makes an error fail the
    // assertion just like a file that was not moved.
    ASSERT_TRUE(UserPreferences::migrate_legacy(legacy, UserPreferences::path()).value_or(false));
    EXPECT_EQ(UserPreferences::load(), UserPreferences{});
    // The broken text is now the current file, so this save moves it to the backup before writing
    // the defaults.
    ASSERT_TRUE(UserPreferences{}.save());
    EXPECT_EQ(read_file(home.config_home() / "velkor/preferences.json.bak"), "{ broken");
  }
  {
    TempHome home;
    const fs::path legacy = home.dir().write("home/.velkor/preferences.json", kept);
    // A plain file takes the place of the folder, so the new file cannot be created and the old
    // one must stay under its own name.
    home.dir().write("home/.config/velkor", "a file where the folder should be");
    auto moved = UserPreferences::migrate_legacy(legacy, UserPreferences::path());
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("migrate prefs failed: ")) << moved.error();
    EXPECT_EQ(read_file(legacy), kept);
  }
  {
    TempHome home;
    // On a new home there is neither an old nor a new file. That counts as nothing to do, and the
    // configuration folder is not created for it.
    auto moved = UserPreferences::migrate_legacy(UserPreferences::legacy_path(), UserPreferences::path());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(*moved);
    EXPECT_FALSE(fs::exists(home.config_home() / "velkor"));
  }
}

}  // namespace
}  // namespace velkor::config
