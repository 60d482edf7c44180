#include <gtest/gtest.h>

#include <random>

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

// The length of a longest common subsequence, by the textbook table: the reference for the shortest script.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// Replays a script: it must walk both sides in order, keep only equal lines, and put deletions before
// insertions within a changed run. Answers the number of kept lines.
std::size_t check_script(const std::vector<Edit>& script, const std::vector<std::string_view>& a,
                         const std::vector<std::string_view>& b) {
  std::size_t x = 0, y = 0, kept = 0;
  bool inserted = false;
  for (const Edit& e : script) {
    switch (e.op) {
      case EditOp::Equal:
        EXPECT_EQ(e.old_index, x);
        EXPECT_EQ(e.new_index, y);
        EXPECT_EQ(a.at(x), b.at(y));
        ++x, ++y, ++kept;
        inserted = false;
        break;
      case EditOp::Delete:
        EXPECT_EQ(e.old_index, x);
        EXPECT_FALSE(inserted) << "a deletion after an insertion in one run";
        ++x;
        break;
      case EditOp::Insert:
        EXPECT_EQ(e.new_index, y);
        ++y;
        inserted = true;
        break;
    }
  }
  EXPECT_EQ(x, a.size());
  EXPECT_EQ(y, b.size());
  return kept;
}

// Random texts over a few distinct lines (many repeats, the hard case for the search): every script is a
// valid walk and the shortest; with a tiny budget it stays valid, only longer.
TEST(MyersDiff, ScriptsAreValidAndShortestWithinTheBudget) {
  std::mt19937 random(20261218);
  const std::vector<std::string_view> alphabet{"a\n", "b\n", "c\n", "d\n", "e\n"};
  for (int round = 0; round < 400; ++round) {
    const auto text = [&](std::size_t letters) {
      std::vector<std::string_view> lines(random() % 40);
      for (auto& l : lines) l = alphabet[random() % letters];
      return lines;
    };
    const std::size_t letters = 1 + round % alphabet.size();
    const auto a = text(letters), b = text(letters);
    SCOPED_TRACE(round);
    EXPECT_EQ(check_script(myers_diff(a, b), a, b), lcs_length(a, b));
    check_script(myers_diff(a, b, 8), a, b);
  }
}

// Two texts in which every line differs used to keep every step's furthest reach: memory grew with the
// square of the line count (1.97 GB for two 110 KB files). Lines on one side only are never searched now,
// and the script is every old line removed, then every new one added.
TEST(MyersDiff, EveryLineDifferentIsOneRunOfChanges) {
  std::string old_text, new_text;
  for (int i = 0; i < 20'000; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
  }
  const auto a = split_terminated(old_text), b = split_terminated(new_text);
  const auto script = myers_diff(a, b, 1);
  ASSERT_EQ(script.size(), a.size() + b.size());
  EXPECT_EQ(check_script(script, a, b), 0u);
  EXPECT_EQ(script.front().op, EditOp::Delete);
  EXPECT_EQ(script[a.size()].op, EditOp::Insert);
}

TEST_F(DiffTool, RefusesFilesOverTheLimitNamingIt) {
  write("small.txt", "a\n");
  write("big.txt", std::string(kDiffMaxFileBytes + 1, 'x'));
  const std::string text = refused(diff_tool, {{"original_path", "big.txt"}, {"modified_path", "small.txt"}});
  EXPECT_TRUE(text.starts_with("无法读取源文件 'big.txt': the file has 16777217 bytes, more than the 16777216 bytes")) << text;
  EXPECT_TRUE(refused(diff_tool, {{"original_path", "small.txt"}, {"modified_path", "big.txt"}})
                  .starts_with("无法读取修改后文件 'big.txt': the file has"));
}

}  // namespace
}  // namespace velkor::file_tools::testing
