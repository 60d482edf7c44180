#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "browser/chrome_finder.hpp"
#include "browser/client.hpp"
#include "support/temp_env.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// A scratch root with entries at some of the fixed paths, and a "which" that answers a fixed text and
// remembers whether it was asked.
struct SearchFixture {
  TempDir root;
  std::optional<std::string> which_out;
  int which_runs = 0;

  ChromeSearch search() {
    return ChromeSearch{root.path(), [this](const std::vector<std::string>& names) {
                          ++which_runs;
                          EXPECT_EQ(names, (std::vector<std::string>{"google-chrome", "chromium", "chromium-browser",
                                                                     "microsoft-edge"}));
                          return which_out;
                        }};
  }
  fs::path file(const std::string& rel) { return root.write(rel, "#!/bin/sh\n"); }
};

TEST(ChromeFinderTest, FixedPathsInOrderBeforeWhich) {
  {
    SearchFixture f;
    f.file("snap/bin/chromium");
    f.file("usr/bin/chromium");
    EXPECT_EQ(find_chrome(f.search()), f.root / "usr/bin/chromium");
  }
  {
    SearchFixture f;
    f.file("usr/bin/google-chrome-stable");
    f.which_out = (f.root / "usr/bin/google-chrome-stable").string();
    EXPECT_EQ(find_chrome(f.search()), f.root / "usr/bin/google-chrome-stable");
    EXPECT_EQ(f.which_runs, 0);
  }
  {
    // Any kind of entry counts, a non-executable file or a folder alike; a dangling link does not.
    SearchFixture f;
    fs::create_directories(f.root / "usr/bin");
    fs::create_symlink(f.root / "nowhere", f.root / "usr/bin/google-chrome");
    fs::create_directories(f.root / "usr/bin/google-chrome-stable");
    EXPECT_EQ(find_chrome(f.search()), f.root / "usr/bin/google-chrome-stable");
  }
  {
    SearchFixture f;
    fs::create_directories(f.root / "usr/bin");
    fs::create_symlink(f.root / "nowhere", f.root / "usr/bin/chromium");
    EXPECT_EQ(find_chrome(f.search()), std::nullopt);
    EXPECT_EQ(f.which_runs, 1);
  }
}

TEST(ChromeFinderTest, WhichOutputTakesTheFirstExistingLine) {
  SearchFixture f;
  const auto real = f.file("opt/chrome/chrome");
  struct Case {
    std::optional<std::string> out;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"\n   \n  " + (f.root / "gone").string() + "  \r\n\n  " + real.string() + " \r\n", real},
      {real.string() + "\r\n", real},
      {"\n\n", std::nullopt},
      {(f.root / "gone").string(), std::nullopt},
      {std::nullopt, std::nullopt},  // "which" could not be started
  };
  for (const auto& c : cases) {
    f.which_out = c.out;
    EXPECT_EQ(find_chrome(f.search()), c.found) << c.out.value_or("<not started>");
  }
}

TEST(ChromeFinderTest, ProfileDirFollowsTheDataHome) {
  TempHome home;
  EXPECT_EQ(get_profile_dir(), home.data_home() / "velkor/browser_profile_v2");
  // A profile an older version made is used where it lies until the new one exists.
  fs::create_directories(home.data_home() / "Velkor/browser_profile_v2");
  EXPECT_EQ(get_profile_dir(), home.data_home() / "Velkor/browser_profile_v2");
  fs::create_directories(home.data_home() / "velkor/browser_profile_v2");
  EXPECT_EQ(get_profile_dir(), home.data_home() / "velkor/browser_profile_v2");
  home.env().set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(get_profile_dir(), home.home() / ".local/share/velkor/browser_profile_v2");
  home.env().set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(get_profile_dir(), fs::path("/srv/data/velkor/browser_profile_v2"));
  home.env().set("XDG_DATA_HOME", std::nullopt);
  home.env().set("HOME", std::nullopt);
  EXPECT_EQ(get_profile_dir(), fs::current_path() / "Velkor/browser_profile_v2");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ChromeFinderTest, ProfileIsOwnerOnly) {
  TempHome home;
  auto made = ensure_profile_dir();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, home.data_home() / "velkor/browser_profile_v2");
  EXPECT_EQ(mode_of(*made), 0700u);
  // An existing, looser profile is reused and tightened.
  fs::permissions(*made, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  home.dir().write("home/.local/share/velkor/browser_profile_v2/Default/Cookies", "x");
  ASSERT_TRUE(ensure_profile_dir().has_value());
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_TRUE(fs::exists(*made / "Default/Cookies"));
  // A file where the folder should be is an error.
  home.env().set("XDG_DATA_HOME", (home.root() / "flat").string());
  home.dir().write("flat/velkor/browser_profile_v2", "");
  EXPECT_EQ(ensure_profile_dir().error(), std::make_error_code(std::errc::not_a_directory));
}

TEST(BrowserClientTest, CreateNeedsABrowserBeforeItMakesTheProfile) {
  TempHome home;
  SearchFixture none;
  auto missing = BrowserClient::create(none.search());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ChromeError::Kind::NotFound);
  EXPECT_FALSE(fs::exists(home.data_home() / "velkor" / "browser_profile_v2"));

  SearchFixture some;
  some.file("usr/bin/chromium");
  home.env().set("VELKOR_MCP_BROWSER_CDP_URL", " http://127.0.0.1:9222/ ");
  auto client = BrowserClient::create(some.search());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->chrome_path, some.root / "usr/bin/chromium");
  EXPECT_EQ(client->profile_dir, home.data_home() / "velkor/browser_profile_v2");
  EXPECT_TRUE(fs::is_directory(client->profile_dir));
  EXPECT_EQ(client->download_dir, client->profile_dir / "downloads");
  EXPECT_FALSE(fs::exists(client->download_dir));
  EXPECT_EQ(client->external_cdp_url, "http://127.0.0.1:9222");
  EXPECT_FALSE(client->browser || client->page || client->child);
  EXPECT_EQ(client->launched_headless, std::nullopt);
  EXPECT_EQ(client->child_process_alive(), std::nullopt);
}

TEST(BrowserClientTest, ChildProcessAliveFollowsTheLaunchedProcess) {
  TempHome home;
  SearchFixture f;
  f.file("usr/bin/chromium");
  auto client = BrowserClient::create(f.search());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->child_process_alive(), std::nullopt);

  auto spawned = spawn(SpawnOptions{.program = "sh", .args = {"-c", "read line"}, .in = Stdio::Pipe});
  ASSERT_TRUE(spawned.has_value());
  client->child = std::make_unique<BrowserProcess>(std::move(*spawned));
  EXPECT_EQ(client->child_process_alive(), true);
  client->child->child().close_stdin();  // it exits once its input ends
  ASSERT_TRUE(client->child->child().wait_for(std::chrono::seconds(30)).value().has_value());
  EXPECT_EQ(client->child_process_alive(), false);
}

TEST(BrowserClientTest, EnvironmentReaders) {
  testing::ScopedEnv env;
  struct UrlCase {
    std::optional<std::string> value;
    std::optional<std::string> url;
  };
  const UrlCase urls[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"/", std::nullopt},
      {" // ", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"  http://127.0.0.1:9222/  ", "http://127.0.0.1:9222"},
      {"http://host:1///", "http://host:1"},
      {"ws://127.0.0.1:9222", "ws://127.0.0.1:9222"},
  };
  for (const auto& c : urls) {
    env.set("VELKOR_MCP_BROWSER_CDP_URL", c.value);
    EXPECT_EQ(BrowserClient::external_cdp_url_from_env(), c.url) << c.value.value_or("<unset>");
  }

  struct IdentityCase {
    std::optional<std::string> exe, name, dir;
    std::optional<ExternalIdentity> identity;
  };
  const IdentityCase identities[] = {
      {std::nullopt, "Work", "/d", std::nullopt},
      {"   ", "Work", "/d", std::nullopt},
      {" /opt/b/browser ", std::nullopt, std::nullopt, ExternalIdentity{"指纹浏览器", "/opt/b/browser", std::nullopt}},
      {"/opt/b/browser", "  ", " ", ExternalIdentity{"指纹浏览器", "/opt/b/browser", std::nullopt}},
      {"/opt/b/browser", " Work ", " /home/u/p ", ExternalIdentity{"Work", "/opt/b/browser", "/home/u/p"}},
  };
  for (const auto& c : identities) {
    env.set("VELKOR_BROWSER_EXE_PATH", c.exe);
    env.set("VELKOR_BROWSER_NAME", c.name);
    env.set("VELKOR_BROWSER_USER_DATA_DIR", c.dir);
    EXPECT_EQ(BrowserClient::external_identity_from_env(), c.identity) << c.exe.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velkor::browser
