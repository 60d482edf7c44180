/*
 * Runs the configuration loader against a temporary home folder and checks the order of the
 * candidate paths, the source a load ends up using, and the content and mode of a written provider
 * file. The load tests build a TempHome, clear the provider variables through its env() and then
 * put candidate files in place, because the loader looks at the environment and the disk at the
 * moment of the call. load_registry_reported hands back the registry together with a report of the
 * source and the skipped files. load_registry gives the registry alone, so the log test captures
 * messages to follow the same decisions.
 */
#include "config/config_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/env_fallback.hpp"
#include "provider_env.hpp"
#include "support/log_capture.hpp"
#include "utils/paths.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using testing::clear_provider_env;
using velkor::testing::read_file;
using velkor::testing::TempDir;
using velkor::testing::TempHome;


// Comparing text is stricter than comparing fs::path, which goes element by element and so takes
// a//b and a/b as equal.
std::vector<std::string> as_text(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The smallest file the tests count on to load: the top-level model is the id of the one listed
// model, and the empty api_key means no secret is needed.
const std::string kValid = "model = \"m\"\n[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"\"\n"
                           "[[providers.models]]\nid = \"m\"\n";

TEST(ConfigSearch, OrderUnderARedirectedHome) {
  // TempHome puts the configuration folder at .config in the home, so the last entry expected here
  // has the same text as the third. The search list keeps such repeats, and a change that removed
  // them would alter the positions checked below.
  TempHome home;
  const fs::path exe_dir = executable_path()->parent_path();
  const std::vector<std::string> expected = {
      (exe_dir / "config.toml").string(),
      (exe_dir / "velkor.toml").string(),
      home.home().string() + "/.config/velkor/config.toml",
      home.home().string() + "/.velkor/config.toml",
      (home.config_home() / "velkor/providers.toml").string(),
      (home.config_home() / "velkor/config.toml").string(),
  };
  EXPECT_EQ(as_text(config_search_paths()), expected);

  // Without XDG_CONFIG_HOME the OS configuration folder is .config in HOME.
  home.env().set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(as_text(config_search_paths()).back(), home.home().string() + "/.config/velkor/config.toml");
}

TEST(ConfigSearch, WithoutHomeTheHomeCandidatesAreFormattedFromTheEmptyText) {
  TempHome home;
  home.env().set("HOME", std::nullopt);
  home.env().set("XDG_CONFIG_HOME", std::nullopt);
  const auto paths = as_text(config_search_paths());
  // Six candidates less the two from the OS configuration folder leave four. The two home
  // candidates stay in the list with nothing in front, so they turn into paths at the file system
  // root.
  ASSERT_EQ(paths.size(), 4u) << "no OS configuration folder is known";
  EXPECT_EQ(paths[2], "/.config/velkor/config.toml");
  EXPECT_EQ(paths[3], "/.velkor/config.toml");
}

TEST(ConfigSearch, TheLocationsOverrideComesFirstAndStaysWithThatLocation) {
  TempHome home;
  const ConfigLocation first("/first/providers.toml");
  const ConfigLocation plain;
  const auto with = config_search_paths(first);
  ASSERT_FALSE(with.empty());
  EXPECT_EQ(with.front(), fs::path("/first/providers.toml"));
  auto without = config_search_paths(plain);
  EXPECT_EQ(std::vector<fs::path>(with.begin() + 1, with.end()), without) << "the rest is the default order";
  EXPECT_EQ(std::count(without.begin(), without.end(), fs::path("/first/providers.toml")), 0);

  // Copies share the write lock; another location has its own.
  const ConfigLocation copy = first;
  // The lock has to stay in a variable: the failed try_lock on the copy depends on it still being
  // held.
  auto held = lock_provider_config(first);
  EXPECT_FALSE(copy.write_lock->try_lock());
  // This must be an ASSERT, because the unlock that follows is valid only after the lock was
  // taken.
  ASSERT_TRUE(plain.write_lock->try_lock());
  plain.write_lock->unlock();
}

TEST(ConfigLoad, BrokenFileIsReportedAndTheNextCandidateIsUsed) {
  TempHome home;
  clear_provider_env(home.env());
  // The three files take the third, fourth and fifth places of the search order, so the load has
  // to fail twice, once in parsing and once in reading, before it reaches the good one.
  const fs::path broken = home.dir().write("home/.config/velkor/config.toml", "model = [unclosed\n");
  const fs::path folder = home.home() / ".velkor/config.toml";
  fs::create_directories(folder);  // a directory counts as existing, and fails
  const fs::path good = home.dir().write("home/.config/velkor/providers.toml", kValid);

  LoadOutcome outcome = load_registry_reported();
  ASSERT_TRUE(outcome.registry) << outcome.registry.error().to_string();
  EXPECT_EQ(outcome.registry->config_path, good.string());
  EXPECT_EQ(outcome.report.source, LoadReport::Source::File);
  EXPECT_EQ(outcome.report.loaded_from, good.string());
  // The candidates beside the executable come earlier in the order but have no entry here: a file
  // that does not exist is passed over silently, and only one that exists and fails is reported,
  // in search order.
  ASSERT_EQ(outcome.report.skipped.size(), 2u);
  EXPECT_EQ(outcome.report.skipped[0].path, broken.string());
  EXPECT_TRUE(outcome.report.skipped[0].error.starts_with("Config error: parse config failed: "))
      << outcome.report.skipped[0].error;
  EXPECT_EQ(outcome.report.skipped[1].path, folder.string());
  EXPECT_TRUE(outcome.report.skipped[1].error.starts_with("Config error: read config failed: "))
      << outcome.report.skipped[1].error;

  // The enum becomes lower-case text in the JSON form, so renaming a source there changes what
  // readers of the report see.
  Json j = outcome.report;
  EXPECT_EQ(j["source"], "file");
  EXPECT_EQ(j["loaded_from"], good.string());
  EXPECT_EQ(j["skipped"][0]["path"], broken.string());
  EXPECT_EQ(j["skipped"].size(), 2u);
}

TEST(ConfigLoad, EditsAreSeenByTheNextLoad) {
  TempHome home;
  clear_provider_env(home.env());
  home.dir().write("home/.velkor/config.toml", kValid);
  // Nothing is called between the two loads to refresh anything, so a registry cached by the first
  // would still answer "m" below. The second text also shows that a file without providers loads.
  EXPECT_EQ(load_registry()->model, "m");
  home.dir().write("home/.velkor/config.toml", "model = \"changed\"\n");
  EXPECT_EQ(load_registry()->model, "changed");
}

// Starting in a folder that holds a configuration (a cloned repository) must not let it choose the model
// endpoint: the files there are passed over, whichever other source is left, until the user names one.
TEST(ConfigLoad, FilesInTheWorkingDirectoryAreNotTrusted) {
  // The planted text is a complete configuration, so it is passed over for its place and not for
  // its content; the last block proves this by loading the same text.
  const std::string planted = "model = \"planted\"\n[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\n"
                              "api_key = \"\"\nbase_url = \"http://127.0.0.1:9/\"\n[[providers.models]]\nid = \"planted\"\n";
  for (const bool home_file : {true, false}) {
    SCOPED_TRACE(home_file ? "with a file in the home folder" : "with nothing else");
    TempHome home;
    clear_provider_env(home.env());
    home.dir().write("work/config.toml", planted);
    home.dir().write("work/velkor.toml", planted);
    if (home_file) home.dir().write("home/.velkor/config.toml", kValid);
    LoadOutcome outcome = load_registry_reported();
    // These files are no candidates at all, so they do not show up as skipped either.
    EXPECT_TRUE(outcome.report.skipped.empty());
    if (home_file) {
      ASSERT_TRUE(outcome.registry) << outcome.registry.error().to_string();
      EXPECT_EQ(outcome.registry->model, "m");
    } else {
      EXPECT_FALSE(outcome.registry);
      EXPECT_EQ(outcome.report.source, LoadReport::Source::None);
    }
  }
  // Named by the user, the same file loads.
  {
    TempHome home;
    clear_provider_env(home.env());
    const fs::path named = home.dir().write("work/config.toml", planted);
    auto registry = load_registry(ConfigLocation(named));
    ASSERT_TRUE(registry) << registry.error().to_string();
    EXPECT_EQ(registry->model, "planted");
  }
}

TEST(ConfigLoad, EnvironmentIsTheLastResort) {
  TempHome home;
  clear_provider_env(home.env());
  home.dir().write("home/.config/velkor/providers.toml", "[[providers]]\n");  // broken: no name

  LoadOutcome none = load_registry_reported();
  ASSERT_FALSE(none.registry);
  EXPECT_EQ(none.registry.error().to_string(), "Config error: no API key found in environment");
  EXPECT_EQ(none.report.source, LoadReport::Source::None);
  ASSERT_EQ(none.report.skipped.size(), 1u);
  EXPECT_EQ(none.report.skipped[0].path, (home.config_home() / "velkor/providers.toml").string());
  EXPECT_EQ(none.report.skipped[0].error,
            "Config error: parse config failed: missing field `name` for key `providers[0]` at line 1 column 1");
  // With nothing loaded the JSON form carries null, not an empty string.
  EXPECT_EQ(Json(none.report)["loaded_from"], nullptr);

  // The broken file is still on disk, so the second load skips it again before it turns to the
  // environment; the report therefore keeps one skipped entry although the load succeeds. The
  // model name comes with the key, since nothing else names one.
  home.env().set("KIMI_API_KEY", "kimi-key");
  LoadOutcome env = load_registry_reported();
  ASSERT_TRUE(env.registry);
  EXPECT_EQ(env.registry->model, "kimi-for-coding");
  EXPECT_EQ(env.report.source, LoadReport::Source::Environment);
  EXPECT_EQ(env.report.skipped.size(), 1u);
}

// Each scenario gets its own capture: a second line from the same source location within ten seconds is
// folded by the log pipeline.
TEST(ConfigLoad, LogNamesTheFilesTriedAndTheFallback) {
  {
    TempHome home;
    clear_provider_env(home.env());
    const fs::path broken = home.dir().write("home/.config/velkor/config.toml", "model = [unclosed\n");
    home.dir().write("home/.velkor/config.toml", kValid);
    // This direct read supplies the exact error text for the warning expected below. It runs
    // before the capture starts, so whatever it logs itself stays out of the compared messages.
    const std::string reader_error = ModelRegistry::from_toml(broken.string()).error().to_string();
    ASSERT_TRUE(reader_error.starts_with("Config error: parse config failed: ")) << reader_error;

    velkor::testing::LogCapture logs;
    ASSERT_TRUE(load_registry());
    const auto info = logs.messages("INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), "loading config from: " + broken.string());
    // Comparing the whole list also proves that there was no second warning.
    EXPECT_EQ(logs.messages("WARN"), std::vector<std::string>{"failed to load config from " + broken.string() +
                                                              ": " + reader_error + " — trying next"});
    EXPECT_TRUE(logs.matching("no config file found").empty());
  }
  {
    TempHome home;
    clear_provider_env(home.env());
    velkor::testing::LogCapture logs;
    auto none = load_registry();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Config error: no API key found in environment");
    EXPECT_EQ(logs.messages("INFO"),
              std::vector<std::string>{"no config file found, falling back to environment variables"});
    EXPECT_TRUE(logs.messages("WARN").empty());
  }
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, which can't be mistaken for the 0600 the test expects.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ProviderConfigWrite, CredentialFileIsAlwaysPrivate) {
  TempDir dir;
  const fs::path fresh = dir / "providers.toml";
  ASSERT_TRUE(write_provider_config(fresh, "a = 1\n"));
  EXPECT_EQ(read_file(fresh), "a = 1\n");
  EXPECT_EQ(mode_of(fresh), 0600u);

  // An older file readable by others does not pass its bits on to a file full of keys.
  const fs::path shared = dir.write("shared.toml", "old");
  // The starting mode is 0644, so 0600 afterwards can only come from the write itself.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_provider_config(shared, "new"));
  EXPECT_EQ(read_file(shared), "new");
  EXPECT_EQ(mode_of(shared), 0600u);

  // The folder must exist; a failed write leaves nothing behind.
  EXPECT_FALSE(write_provider_config(dir / "missing/providers.toml", "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // The two files are providers.toml and shared.toml; a temporary file left by any of the writes
  // would make it three.
  EXPECT_EQ(left.size(), 2u);
}

}  // namespace
}  // namespace velkor::config
