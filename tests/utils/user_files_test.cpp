#include "utils/user_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;

// Which folder counts as the desktop: the platform's user-dirs line, then the environment, then home.
TEST(UserDesktopDir, FollowsThePlatformsNameAndFallsBackToHome) {
  struct Case {
    const char* what;
    const char* user_dirs;  // nullptr: no user-dirs.dirs
    const char* env;        // nullptr: XDG_DESKTOP_DIR unset
    const char* make;       // folder made under home, nullptr: none
    const char* expected;   // relative to home
  };
  const Case cases[] = {
      {"named in user-dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", nullptr, "Schreibtisch", "Schreibtisch"},
      {"named in user-dirs but missing", "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n", nullptr, "Desktop", ""},
      {"user-dirs names home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", nullptr, nullptr, ""},
      {"no user-dirs, no variable", nullptr, nullptr, "Desktop", ""},
      {"only the variable", nullptr, "@/Bureau", "Bureau", "Bureau"},
      {"the variable pointing nowhere", nullptr, "@/Nowhere", nullptr, ""},
      {"a relative variable is not trusted", nullptr, "Bureau", "Bureau", ""},
      {"comments and other lines", "# XDG_DESKTOP_DIR=\"$HOME/No\"\nXDG_MUSIC_DIR=\"$HOME/M\"\n  XDG_DESKTOP_DIR=\"$HOME/D\"\n",
       nullptr, "D", "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    fs::create_directories(home.home());
    if (c.user_dirs) home.dir().write("home/.config/user-dirs.dirs", c.user_dirs);
    if (c.env) {
      std::string value = c.env;
      if (value.starts_with('@')) value = home.home().string() + value.substr(1);
      home.env().set("XDG_DESKTOP_DIR", value);
    } else {
      home.env().set("XDG_DESKTOP_DIR", std::nullopt);
    }
    if (c.make) fs::create_directories(home.home() / c.make);
    const auto found = user_desktop_dir();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(home.home() / c.expected));
  }
}

// A user-dirs.dirs that is not a file (a pipe nobody writes to) is passed over, never waited on.
TEST(UserDesktopDir, ASettingsFileThatIsAPipeIsPassedOver) {
  testing::TempHome home;
  fs::create_directories(home.config_home());
  home.env().set("XDG_DESKTOP_DIR", std::nullopt);
  ASSERT_EQ(::mkfifo((home.config_home() / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(user_desktop_dir(), home.home());
}

TEST(WriteNewFile, NeverWritesOverAnExistingFileOrThroughALink) {
  testing::TempDir dir;
  const auto first = write_new_file(dir.path(), "report", ".log", "one");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, dir / "report.log");
  // A name already taken, by a file or by a link to elsewhere, moves on to the next suffix.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "report-2.log");
  const auto second = write_new_file(dir.path(), "report", ".log", "two");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir / "report-3.log");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(testing::read_file(*first), "one");
  EXPECT_EQ(testing::read_file(*second), "two");
  EXPECT_EQ(testing::file_mode(*second), 0600);
  const auto empty = write_new_file(dir.path(), "empty", "", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::filesystem::file_size(*empty), 0u);

  const auto missing = write_new_file(dir / "no-such-folder", "report", ".log", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos) << missing.error().to_string();
}

}  // namespace
}  // namespace velkor
