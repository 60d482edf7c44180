// What a page may be handed from the local disk: in the shared temporary folders only what is the user's
// own; another user's file there (or a file in another user's folder there) is theirs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "browser_tools/page_ops.hpp"
#include "support/temp_env.hpp"
#include "utils/guarded_places.hpp"
#include "utils/paths.hpp"

namespace velkor::browser_tools::local_read {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody

fs::path made(const fs::path& p, std::optional<uid_t> owner = std::nullopt) {
  std::ofstream(p) << "contents";
  if (owner) {
    EXPECT_EQ(::chown(p.c_str(), *owner, static_cast<gid_t>(-1)), 0) << p;
  }
  return p;
}

TEST(LocalRead, OtherUsersFilesInSharedTemporaryFoldersAreRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user takes root";
  const std::string tag = fmt::format("velkor-local-read-{}", ::getpid());
  std::vector<fs::path> made_paths;
  struct Row {
    fs::path path;
    bool refused;
  };
  std::vector<Row> rows;
  for (const fs::path& shared : {fs::path("/tmp"), fs::path("/var/tmp")}) {
    const fs::path mine = shared / (tag + "-mine");
    const fs::path theirs = shared / (tag + "-theirs");
    const fs::path their_folder = shared / (tag + "-their-folder");
    fs::create_directories(their_folder);
    ASSERT_EQ(::chown(their_folder.c_str(), kOther, static_cast<gid_t>(-1)), 0);
    rows.push_back({made(mine), false});
    rows.push_back({made(theirs, kOther), true});
    // The user's own file, but in a folder another user made (and can swap it under the name).
    rows.push_back({made(their_folder / "inner"), true});
    made_paths.insert(made_paths.end(), {mine, theirs, their_folder});
  }
  for (const auto& row : rows) {
    const auto refused = check_local_read(row.path.string(), false);
    EXPECT_EQ(refused.has_value(), row.refused) << row.path << ": " << refused.value_or("allowed");
    if (row.refused && refused) {
      EXPECT_NE(refused->find("belongs to another user"), std::string::npos) << *refused;
    }
  }
  for (const auto& p : made_paths) fs::remove_all(p);
}

// A configuration file the program read its providers' keys from is not handed to a page wherever it
// lies (a file named at start sits in an ordinary folder); its neighbours are.
TEST(LocalRead, TheProgramsConfigurationFilesAreRefusedWhereverTheyLie) {
  velkor::testing::TempHome home;
  const fs::path named = home.dir().write("work/models.toml", "api_key = \"sk-live-named\"\n");
  const fs::path beside = home.dir().write("work/notes.txt", "notes");
  guarded::guard_configuration_file(named);
  const auto refused = check_local_read(named.string(), false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("protected location"), std::string::npos) << *refused;
  EXPECT_FALSE(check_local_read(beside.string(), false).has_value());
  // A folder holding it is judged by what it holds.
  EXPECT_TRUE(check_local_read(named.parent_path().string(), true).has_value());
}

// The files the managed browser downloaded lie in a hidden folder of the home and are handed to pages as the
// file tools read them: unasked. The browser's sign-ins beside them stay out, by name, through a link, by
// another name (a hard link) or through ".." from the downloads folder; the home's other hidden folders too.
TEST(LocalRead, TheBrowsersDownloadsAreHandedOnAndItsSignInsAreNot) {
  velkor::testing::TempHome home;
  const fs::path downloads = browser_downloads_dir();
  const fs::path profile = browser_profile_dir();
  fs::create_directories(downloads);
  fs::create_directories(profile / "Default");
  const fs::path report = made(downloads / "report.pdf");
  const fs::path cookies = made(profile / "Default" / "Cookies");
  const fs::path logins = made(profile / "Default" / "Login Data");
  fs::create_symlink(logins, downloads / "logins.pdf");
  fs::create_hard_link(cookies, downloads / "cookies.pdf");
  const fs::path other_hidden = made(home.config_home() / "notes.txt");
  struct Row {
    fs::path path;
    bool folder;
    bool refused;
  };
  const std::vector<Row> rows{
      {report, false, false},
      {cookies, false, true},
      {downloads / "logins.pdf", false, true},
      {downloads / "cookies.pdf", false, true},
      {downloads / ".." / "Default" / "Cookies", false, true},
      {other_hidden, false, true},
      // Dropped, as a file may be where folders are taken too.
      {report, true, false},
      {downloads / "cookies.pdf", true, true},
  };
  for (const auto& row : rows) {
    const auto refused = check_local_read(row.path.string(), row.folder);
    EXPECT_EQ(refused.has_value(), row.refused) << row.path << ": " << refused.value_or("allowed");
  }
}

// The downloads folder dropped whole, or a folder in it, goes as a folder of the user's would: judged by all
// it holds. The profile around it stays the program's own, and a link in it to the browser's sign-ins (by
// name or another name) keeps the whole folder out.
TEST(LocalRead, TheBrowsersDownloadsFolderIsDroppedAsAnyFolderOfTheUsers) {
  velkor::testing::TempHome home;
  const fs::path downloads = browser_downloads_dir();
  const fs::path profile = browser_profile_dir();
  fs::create_directories(downloads / "trip");
  fs::create_directories(profile / "Default");
  made(downloads / "report.pdf");
  made(downloads / "trip" / "photo.jpg");
  const fs::path cookies = made(profile / "Default" / "Cookies");
  const fs::path logins = made(profile / "Default" / "Login Data");
  struct Row {
    const char* what;
    fs::path folder;
    std::function<void()> make;  // what is put in the downloads before the drop (and taken out after)
    std::function<void()> undo;
    const char* refusal;  // nullptr: handed over
  };
  const std::vector<Row> rows{
      {"the downloads", downloads, [] {}, [] {}, nullptr},
      {"a folder in them", downloads / "trip", [] {}, [] {}, nullptr},
      {"the profile", profile, [] {}, [] {}, "protected location"},
      {"a hard link to the cookies", downloads, [&] { fs::create_hard_link(cookies, downloads / "trip" / "c.pdf"); },
       [&] { fs::remove(downloads / "trip" / "c.pdf"); }, "'trip/c.pdf' would be refused alone"},
      {"a link to the logins", downloads, [&] { fs::create_symlink(logins, downloads / "l.pdf"); },
       [&] { fs::remove(downloads / "l.pdf"); }, "its link 'l.pdf' leads out of the folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    const auto refused = check_local_read(row.folder.string(), true);
    row.undo();
    if (row.refusal == nullptr) {
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_NE(refused->find(row.refusal), std::string::npos) << *refused;
    }
  }
}

// A file of the user's with a second name (a hard link beside it) is looked for in the places that keep keys
// and sign-ins: one found there keeps it from pages, and the refusal names that other name. The search gives
// up past its bound (200,000 entries: a browser profile's caches can hold more); the file is then kept back,
// and the refusal says that its names could not all be looked for, not that it lies in a protected place.
TEST(LocalRead, AHardLinkedFileIsRefusedForWhatItsOtherNamesAre) {
  velkor::testing::TempHome home;
  const fs::path profile = browser_profile_dir();
  const fs::path downloads = browser_downloads_dir();
  fs::create_directories(profile / "Default");
  fs::create_directories(downloads);
  const fs::path report = home.dir().write("work/report.pdf", "report");
  fs::create_hard_link(report, report.parent_path() / "report-again.pdf");
  const fs::path alone = home.dir().write("work/alone.pdf", "alone");
  const fs::path cookies = made(profile / "Default" / "Cookies");
  fs::create_hard_link(cookies, downloads / "cookies.pdf");
  struct Row {
    const char* what;
    fs::path path;
    const char* refusal;      // nullptr: handed over
    const char* not_refusal;  // words the refusal must not hold
  };
  const auto judge = [](const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      const auto refused = check_local_read(row.path.string(), false);
      if (row.refusal == nullptr) {
        EXPECT_FALSE(refused.has_value()) << *refused;
        continue;
      }
      ASSERT_TRUE(refused.has_value());
      EXPECT_NE(refused->find(row.refusal), std::string::npos) << *refused;
      if (row.not_refusal != nullptr) {
        EXPECT_EQ(refused->find(row.not_refusal), std::string::npos) << *refused;
      }
    }
  };
  const std::string of_cookies = "is another name (a hard link) of '" + cookies.string() + "'";
  judge({
      {"the user's file with two names, both the user's", report, nullptr, nullptr},
      {"another name of the browser's cookies", downloads / "cookies.pdf", of_cookies.c_str(), nullptr},
  });

  // The profile grows past the search's bound.
  const fs::path cache = profile / "Default" / "Cache";
  fs::create_directories(cache);
  for (int i = 0; i <= 200'000; ++i) {
    const int fd = ::open((cache / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  judge({
      {"the user's file with two names", report, "has other names (hard links) that could not all be looked for",
       "protected location"},
      {"a file with one name is not looked for", alone, nullptr, nullptr},
  });
}

}  // namespace
}  // namespace velkor::browser_tools::local_read
