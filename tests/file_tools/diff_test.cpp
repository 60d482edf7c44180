#include <gtest/gtest.h>

#include "file_tools/file_diff.hpp"
#include "file_tools_fixture.hpp"
#include "utils/process.hpp"

namespace velkor::file_tools::testing {
namespace {

class DiffTool : public FileToolsTest {
 protected:
  // GNU diff's hunks for the same files (its two header lines carry times, so they are cut).
  std::string gnu_hunks(const fs::path& a, const fs::path& b, std::size_t context) const {
    auto run = run_capture("diff", {"-U" + std::to_string(context), a.string(), b.string()}, std::chrono::seconds(30));
    EXPECT_TRUE(run);
    if (!run) return {};
    const std::string& out = run->out;
    const auto first = out.find("\n@@");
    return first == std::string::npos ? std::string() : out.substr(first + 1);
  }
};

std::string numbered(int from, int to, const std::string& prefix = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST_F(DiffTool, HunksAgreeWithGnuDiff) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
  };
  const std::string base = numbered(1, 40);
  std::string middle = base;
  middle.replace(middle.find("line20\n"), 7, "changed\n");
  std::string gap6 = base, gap7 = base;
  gap6.replace(gap6.find("line10\n"), 7, "X\n");
  gap6.replace(gap6.find("line17\n"), 7, "Y\n");
  gap7.replace(gap7.find("line10\n"), 7, "X\n");
  gap7.replace(gap7.find("line18\n"), 7, "Y\n");
  const Case cases[] = {
      {"one change in the middle", base, middle},
      {"six apart share a hunk", base, gap6},
      {"seven apart split", base, gap7},
      {"from empty", "", "a\nb\n"},
      {"to empty", "a\nb\n", ""},
      {"no final newline on one side", "a\nb\n", "a\nb"},
      {"no final newline on both", "a\nb", "a\nc"},
      {"crlf against lf", "a\r\nb\r\n", "a\nb\n"},
      {"insert at top", numbered(1, 10), "new\n" + numbered(1, 10)},
      {"delete at end", numbered(1, 10), numbered(1, 8)},
      {"interleaved", "a\nb\nc\nd\ne\nf\ng\n", "a\nx\nc\ny\ne\nz\ng\nh\n"},
      {"all different", numbered(1, 5, "p"), numbered(1, 6, "q")},
  };
  for (std::size_t context : {3u, 0u, 1u, 10u}) {
    for (const Case& c : cases) {
      const fs::path a = write("a.txt", c.old_text);
      const fs::path b = write("b.txt", c.new_text);
      EXPECT_EQ(unified_hunks(c.old_text, c.new_text, context), gnu_hunks(a, b, context)) << c.name << " -U" << context;
    }
  }
}

TEST_F(DiffTool, Answers) {
  write("same1.txt", "x\n");
  write("same2.txt", "x\n");
  write("e1.txt", "");
  write("e2.txt", "");
  write("two.txt", "a\nb\n");
  EXPECT_EQ(ok(diff_tool, {{"original_path", "same1.txt"}, {"modified_path", "same2.txt"}}), "（文件内容相同，无差异）");
  EXPECT_EQ(ok(diff_tool, {{"original_path", "e1.txt"}, {"modified_path", "e2.txt"}}), "（文件内容相同，无差异）");
  EXPECT_EQ(ok(diff_tool, {{"original_path", "e1.txt"}, {"modified_path", "two.txt"}}),
            "--- e1.txt\n+++ two.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  write("long1.txt", numbered(1, 30));
  std::string changed = numbered(1, 30);
  changed.replace(changed.find("line15\n"), 7, "new15\n");
  write("long2.txt", changed);
  EXPECT_EQ(ok(diff_tool, {{"original_path", "long1.txt"}, {"modified_path", "long2.txt"}, {"context_lines", 25}}),
            ok(diff_tool, {{"original_path", "long1.txt"}, {"modified_path", "long2.txt"}, {"context_lines", 10}}));
  EXPECT_EQ(ok(diff_tool, {{"original_path", "long1.txt"}, {"modified_path", "long2.txt"}, {"context_lines", -1}}),
            "--- long1.txt\n+++ long2.txt\n@@ -12,7 +12,7 @@\n line12\n line13\n line14\n-line15\n+new15\n line16\n line17\n line18\n");
  EXPECT_TRUE(refused(diff_tool, {{"original_path", "missing.txt"}, {"modified_path", "two.txt"}}).starts_with("无法读取源文件 'missing.txt': "));
  EXPECT_TRUE(refused(diff_tool, {{"original_path", "two.txt"}, {"modified_path", "missing.txt"}}).starts_with("无法读取修改后文件 'missing.txt': "));
  write("bin.txt", "\xff\xfe");
  EXPECT_TRUE(refused(diff_tool, {{"original_path", "bin.txt"}, {"modified_path", "two.txt"}}).starts_with("无法读取源文件 'bin.txt': "));
}

}  // namespace
}  // namespace velkor::file_tools::testing
