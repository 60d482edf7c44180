#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_tools_fixture.hpp"
#include "support/child_peak.hpp"

namespace velkor::file_tools::testing {
namespace {

std::string twelve_lines() {
  std::string s;
  for (int i = 1; i <= 12; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

struct ReadCase {
  const char* name;
  Json args;
  std::string expected;
};

class ReadTool : public FileToolsTest {};

TEST_F(ReadTool, PagesNumberedLinesWithTheExactHeaders) {
  write("a.txt", twelve_lines());
  const std::string all = " 1 | line1\n 2 | line2\n 3 | line3\n 4 | line4\n 5 | line5\n 6 | line6\n 7 | line7\n"
                          " 8 | line8\n 9 | line9\n10 | line10\n11 | line11\n12 | line12";
  const ReadCase cases[] = {
      {"defaults", {{"path", "a.txt"}}, "a.txt (lines 1-12 of 12)\n" + all},
      {"limit 5",
       {{"path", "a.txt"}, {"limit", 5}},
       "a.txt [还有 7 行未显示（已显示 1-5，共 12 行）；需要续读请用 offset=6]\n1 | line1\n2 | line2\n3 | line3\n4 | line4\n5 | line5"},
      {"continue at 6",
       {{"path", "a.txt"}, {"offset", 6}, {"limit", 5}},
       "a.txt [还有 2 行未显示（已显示 6-10，共 12 行）；需要续读请用 offset=11]\n 6 | line6\n 7 | line7\n 8 | line8\n 9 | line9\n10 | line10"},
      {"last line", {{"path", "a.txt"}, {"offset", -1}, {"limit", 3}}, "a.txt (lines 12-12 of 12)\n12 | line12"},
      {"far negative offset", {{"path", "a.txt"}, {"offset", -100}}, "a.txt (lines 1-12 of 12)\n" + all},
      {"offset 12", {{"path", "a.txt"}, {"offset", 12}}, "a.txt (lines 12-12 of 12)\n12 | line12"},
      {"past the end",
       {{"path", "a.txt"}, {"offset", 13}},
       "a.txt (file exists, 12 lines total)\n[WARNING] offset 13 is beyond file end. Use offset <= 12 to read content."},
      {"offset 0", {{"path", "a.txt"}, {"offset", 0}}, "a.txt (lines 1-12 of 12)\n" + all},
      {"offset as string", {{"path", "a.txt"}, {"offset", "5"}}, "a.txt (lines 1-12 of 12)\n" + all},
      {"fractional offset", {{"path", "a.txt"}, {"offset", 5.5}}, "a.txt (lines 1-12 of 12)\n" + all},
      {"negative limit", {{"path", "a.txt"}, {"limit", -3}}, "a.txt (lines 1-12 of 12)\n" + all},
      {"limit 0", {{"path", "a.txt"}, {"limit", 0}}, "a.txt [还有 12 行未显示（已显示 1-0，共 12 行）；需要续读请用 offset=1]\n"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(ok(read_tool, c.args), c.expected) << c.name;
}

TEST_F(ReadTool, LineModelEdges) {
  write("empty.txt", "");
  write("one.txt", "\n");
  write("crlf.txt", "a\r\nb\r\n");
  EXPECT_EQ(ok(read_tool, {{"path", "empty.txt"}, {"offset", 7}}), "empty.txt\n(empty file, 0 lines)");
  EXPECT_EQ(ok(read_tool, {{"path", "one.txt"}}), "one.txt (lines 1-1 of 1)\n1 | ");
  EXPECT_EQ(ok(read_tool, {{"path", "crlf.txt"}}), "crlf.txt (lines 1-2 of 2)\n1 | a\n2 | b");
  std::string big;
  for (int i = 0; i < 6000; ++i) big += "x\n";
  write("big.txt", big);
  EXPECT_NE(ok(read_tool, {{"path", "big.txt"}, {"limit", 9000}}).find("已显示 1-5000，共 6000 行"), std::string::npos);
}

// A file of 40 million line feeds (40 MB) is paged without a list of its lines (once 640 MB of them to show
// 2,000): the window from its middle and its count as the line model gives them, within a bound the test
// measures in a child.
TEST_F(ReadTool, AFileOfManyShortLinesIsPagedWithoutAListOfThem) {
  constexpr std::size_t kLines = 40'000'000;
  // Line 20,000,001 reads "abc" (its carriage return dropped), every other line is empty.
  write("feeds.txt", std::string(kLines / 2, '\n') + "abc\r" + std::string(kLines / 2, '\n'));
  const auto cost = velkor::testing::cost_in_child(
      [&] { return ok(read_tool, {{"path", "feeds.txt"}, {"offset", 20'000'000}, {"limit", 3}}); }, std::chrono::seconds(120),
      160 * velkor::testing::kMiB);
  ASSERT_TRUE(cost.finished) << (cost.over_memory ? "past its memory bound" : "no answer in time");
  EXPECT_EQ(cost.answer,
            "feeds.txt [还有 19999998 行未显示（已显示 20000000-20000002，共 40000000 行）；需要续读请用 offset=20000003]\n"
            "20000000 | \n20000001 | abc\n20000002 | ");
}

TEST_F(ReadTool, FailuresSayWhatWentWrong) {
  write("utf16.txt", std::string("\xFF\xFE" "a\0b\0", 6));
  fs::create_directories(root() / "dir");
  EXPECT_EQ(refused(read_tool, {{"path", ""}}), "path is required");
  EXPECT_EQ(refused(read_tool, {{"path", 3}}), "path is required");
  EXPECT_EQ(error(read_tool, {{"path", "missing.txt"}}), "File not found: missing.txt (基准目录: " + root().string() + ")");
  EXPECT_TRUE(error(read_tool, {{"path", "utf16.txt"}}).starts_with("read failed: "));
  const std::string dir = error(read_tool, {{"path", "dir"}});
  EXPECT_TRUE(dir.starts_with("read failed: ") && dir.ends_with(" (dir)")) << dir;
}

// A pipe with no writer, or a device that never ends, would hold the call or fill the memory.
TEST_F(ReadTool, PipesAndDevicesAreRefusedNotRead) {
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  for (const char* path : {"fifo", "/dev/zero"}) {
    const std::string text = error(read_tool, {{"path", path}});
    EXPECT_TRUE(text.starts_with("read failed: ")) << text;
  }
  EXPECT_TRUE(refused(append_tool, {{"path", "fifo"}, {"content", "x"}}).starts_with("open failed: "));
  EXPECT_TRUE(refused(diff_tool, {{"original_path", "fifo"}, {"modified_path", "/dev/zero"}}).starts_with("无法读取源文件 'fifo': "));
}

TEST_F(ReadTool, RelativePathsAreTakenFromTheWorkRootNotTheWorkingDirectory) {
  write("here.txt", "from the work root\n");
  write(fs::current_path() / "here.txt", "from the working directory\n");
  EXPECT_EQ(ok(read_tool, {{"path", "here.txt"}}), "here.txt (lines 1-1 of 1)\n1 | from the work root");
}

TEST_F(ReadTool, DocumentsGoToTheReadersAndAreRefusedWithoutOne) {
  EXPECT_TRUE(refused(read_tool, {{"path", "report.docx"}}).starts_with(std::string(kDocumentReaderMissing)));
  EXPECT_TRUE(refused(read_tool, {{"path", "t.XLSX"}}).starts_with(std::string(kDocumentReaderMissing)));

  fs::path seen;
  services_.documents.read_office = [&](const fs::path& p, std::string_view, const ServiceBridges*, std::stop_token) -> std::optional<std::expected<std::string, std::string>> {
    seen = p;
    if (p.extension() == ".docx") return std::expected<std::string, std::string>("# Title\nbody");
    if (p.extension() == ".pdf") return std::expected<std::string, std::string>(std::unexpected("PDF 解析失败"));
    return std::nullopt;
  };
  services_.documents.read_xlsx = [](const fs::path&) -> std::expected<std::string, std::string> {
    return std::unexpected("bad zip");
  };
  EXPECT_EQ(ok(read_tool, {{"path", "r.docx"}}), "r.docx (lines 1-2 of 2)\n1 | # Title\n2 | body");
  EXPECT_EQ(seen, root() / "r.docx");
  EXPECT_EQ(ok(read_tool, {{"path", "r.docx"}, {"limit", 1}}),
            "r.docx (office doc [还有 1 行未显示，已显示 1-1，共 2 行])\n1 | # Title");
  EXPECT_EQ(error(read_tool, {{"path", "p.pdf"}}), "PDF 解析失败");
  EXPECT_EQ(error(read_tool, {{"path", "T.XLSX"}}), "xlsx read failed: bad zip (T.XLSX)");
  write("data.xlsx.bak", "plain\n");
  EXPECT_EQ(ok(read_tool, {{"path", "data.xlsx.bak"}}), "data.xlsx.bak (lines 1-1 of 1)\n1 | plain");
}

TEST_F(ReadTool, PathsPassTheGuardAfterLinksAreResolved) {
  const fs::path outside = home_.root() / "secret";
  fs::create_directories(outside);
  write(outside / "key.txt", "k\n");
  fs::create_directory_symlink(outside, root() / "link");
  services_.guard = [&](const fs::path& p, PathAccess) -> std::expected<void, std::string> {
    if (p.string().starts_with(outside.string())) return std::unexpected("refused by the guard: " + p.string());
    return {};
  };
  EXPECT_EQ(refused(read_tool, {{"path", "link/key.txt"}}), "refused by the guard: " + (outside / "key.txt").string());
  EXPECT_EQ(refused(read_tool, {{"path", std::string("a\0b", 3)}}), "path contains a NUL byte");
}

}  // namespace
}  // namespace velkor::file_tools::testing
