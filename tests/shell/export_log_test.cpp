/*
 * Error reports are saved as files named after the local second they were made in, first through
 * export_report with a fixed folder and time, then through the export_error_log command, which
 * picks the folder itself. The last test reads the changelog through the same command
 * registration. Files are written under temporary directories.
 */
#include "src/commands/export_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "../support/temp_env.hpp"
#include "core/command_registry.hpp"

namespace velkor::shell::export_log {
namespace {
namespace fs = std::filesystem;

// Turns a local wall-clock time into an instant, so the expected names hold in any time zone.
// std::tm counts years from 1900 and months from 0: 2026 and 3 become 126 and 2.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ExportErrorLog, WritesTheReportUnderItsLocalTimeAndNeverOverwrites) {
  velkor::testing::TempDir dir;
  const auto when = local_time(2026, 3, 3, 9, 5, 7);
  EXPECT_EQ(report_stem(when), "velkor-error-20260303_090507");

  const auto first = export_report(dir.path(), "时间: x\n\n错误: boom", when);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, dir / "velkor-error-20260303_090507.log");
  EXPECT_EQ(velkor::testing::read_file(*first), "时间: x\n\n错误: boom");
  // A second report in the same second is a second file.
  const auto second = export_report(dir.path(), "", when);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir / "velkor-error-20260303_090507-2.log");
  // Empty content still produces a file, of zero bytes.
  EXPECT_EQ(fs::file_size(*second), 0u);
  EXPECT_EQ(velkor::testing::read_file(*first), "时间: x\n\n错误: boom");

  // A missing target folder is an error and is not created on the way.
  const auto missing = export_report(dir / "Desktop", "x", when);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("写入日志文件失败: ")) << missing.error();
  EXPECT_FALSE(fs::exists(dir / "Desktop"));
}

TEST(ExportErrorLog, TheCommandWritesToTheDesktopOrTheHomeFolder) {
  velkor::testing::TempHome home;
  // The home folder has to exist, because an export does not create its target.
  fs::create_directories(home.home());
  // Cleared so that the desktop folder of the machine running the test cannot redirect the report.
  home.env().set("XDG_DESKTOP_DIR", std::nullopt);
  CommandRegistry registry;
  register_export_log_commands(registry);

  // No desktop folder named: the home folder.
  auto answer = registry.invoke("export_error_log", Json{{"content", "report"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_string());
  const fs::path at_home(answer->get<std::string>());
  EXPECT_EQ(at_home.parent_path(), home.home());
  EXPECT_EQ(velkor::testing::read_file(at_home), "report");

  // $HOME in this file has to be expanded to the test's home. The folder is created next, since
  // naming it does not make it exist.
  home.dir().write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  fs::create_directories(home.home() / "桌面");
  answer = registry.invoke("export_error_log", Json{{"content", "second"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(fs::path(answer->get<std::string>()).parent_path(), home.home() / "桌面");
  EXPECT_GT(answer->get<std::string>().size(), 10u);

  // The content argument is required; without it the command fails.
  EXPECT_FALSE(registry.invoke("export_error_log", Json::object()).has_value());
}

TEST(Changelog, IsTheReleaseHistoryWithASectionForTheRunningVersion) {
  CommandRegistry registry;
  register_export_log_commands(registry);
  const auto answer = registry.invoke("get_changelog", Json::object());
  ASSERT_TRUE(answer.has_value());
  const std::string text = answer->get<std::string>();
  EXPECT_EQ(text, changelog());
  EXPECT_TRUE(text.starts_with("# Changelog\n"));
  // The leading line break makes the search match only a heading at the start of a line.
  EXPECT_NE(text.find("\n## [Unreleased]\n"), std::string::npos);
  EXPECT_EQ(text, velkor::testing::read_file(velkor::testing::source_dir() / "CHANGELOG.md"));
}

}  // namespace
}  // namespace velkor::shell::export_log
