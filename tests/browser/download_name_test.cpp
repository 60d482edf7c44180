// The names downloads are kept under: what a page suggests never names a path, a hidden file or a name
// with control characters, and a name already taken gets a number.

#include "browser/download_watch.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "utils/fs.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;

TEST(DownloadName, SuggestedNamesBecomeOnePlainName) {
  struct Case {
    std::string suggested;
    std::string kept;
  };
  const Case cases[] = {
      {"report.csv", "report.csv"},
      {"../../made by script?.csv", "made by script?.csv"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {".bashrc", "bashrc"},
      {" ...profile", "profile"},
      {"a\x01" "b\x1f" "c\x7f.txt", "a_b_c_.txt"},
      {"line\nbreak.txt", "line_break.txt"},
      {"trailing. . ", "trailing"},
      {"..", "download"},
      {"dir/", "download"},
      {"", "download"},
      {"bad\xff" "utf8.txt", "bad\xef\xbf\xbdutf8.txt"},
      {"名单.xlsx", "名单.xlsx"},
      {std::string(300, 'x') + ".tar.gz", std::string(kDownloadNameBytes - 3, 'x') + ".gz"},
      {std::string(150, 'x') + std::string(30, '\xe5') + ".bin", ""},  // checked by its shape below
  };
  for (const Case& c : cases) {
    const std::string kept = safe_download_name(c.suggested);
    if (!c.kept.empty()) {
      EXPECT_EQ(kept, c.kept) << c.suggested;
    }
    EXPECT_LE(kept.size(), kDownloadNameBytes) << c.suggested;
    EXPECT_EQ(kept.find('/'), std::string::npos) << c.suggested;
    EXPECT_FALSE(kept.starts_with('.')) << c.suggested;
  }
  // A long name is cut at a character boundary.
  const std::string cut = safe_download_name(std::string(190, 'x') + "名名名名名名" + ".bin");
  EXPECT_EQ(cut, std::string(190, 'x') + "名" + "名" + ".bin");
}

TEST(DownloadName, AFinishedDownloadStaysOrMovesToAFreeSafeName) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "downloads";
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "report.csv", "a"));
  ASSERT_TRUE(write_file_atomic(dir / "report (1).csv", "b"));

  EXPECT_EQ(download_destination(dir, dir / "report.csv"), std::nullopt) << "a safe name in the folder stays";
  EXPECT_EQ(download_destination(dir, dir / ".report.csv"), dir / "report (2).csv");
  EXPECT_EQ(download_destination(dir, dir / ".." / "escaped.txt"), dir / "escaped.txt");
  EXPECT_EQ(download_destination(dir, tmp.path() / "elsewhere" / "a\x02.txt"), dir / "a_.txt");
  EXPECT_EQ(free_download_path(dir, "new.txt"), dir / "new.txt");
  EXPECT_EQ(free_download_path(dir, "report.csv"), dir / "report (2).csv");
}

}  // namespace
}  // namespace velkor::browser
