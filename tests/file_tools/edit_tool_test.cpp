#include <gtest/gtest.h>

#include <random>

#include "file_tools/edit_match.hpp"
#include "file_tools/write_tools.hpp"
#include "file_tools_fixture.hpp"
#include "support/child_peak.hpp"

namespace velkor::file_tools::testing {
namespace {

class EditTool : public FileToolsTest {
 protected:
  Json edit(const std::string& path, const std::string& old_s, const std::string& new_s) const {
    return {{"path", path}, {"old_string", old_s}, {"new_string", new_s}};
  }
  // A program of this name on PATH, ahead of any installed one, running `script`.
  void stand_in(const std::string& name, const std::string& script) {
    const fs::path bin = home_.root() / "bin";
    fs::create_directories(bin);
    write(bin / name, "#!/bin/sh\n" + script);
    fs::permissions(bin / name, fs::perms(0755));
    home_.env().set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  }
};

TEST_F(EditTool, ExactAndIndentationHits) {
  write("f.py", "def f():\n    return 1\n");
  EXPECT_EQ(ok(edit_tool, edit("f.py", "def f():\n    return 1", "def f():\n    return 2")),
            "1 replacement(s) at L1 in f.py\n修改后上下文 (lines 1-2):\n1 | def f():\n2 |     return 2");
  EXPECT_EQ(slurp(root() / "f.py"), "def f():\n    return 2\n");
  EXPECT_EQ(ok(edit_tool, edit("f.py", "    def f():\n        return 2", "def g():\n    return 3")),
            "1 replacement(s) at L1(缩进) in f.py\n修改后上下文 (lines 1-2):\n1 | def g():\n2 |     return 3");
  write("t.txt", "alpha   \nbeta\n");
  EXPECT_TRUE(ok(edit_tool, edit("t.txt", "alpha", "gamma")).starts_with("1 replacement(s) at L1(行尾空白) in t.txt"));
}

TEST_F(EditTool, MatchLevels) {
  struct Case {
    std::vector<std::string> lines;
    std::string old_string;
    std::optional<MatchLevel> level;
  };
  const Case cases[] = {
      {{"a", "b"}, "a\nb", MatchLevel::Exact},
      {{"a  ", "b\t"}, "a\nb", MatchLevel::TrailingSpace},
      {{"    x", "      y"}, "x\n  y", MatchLevel::Indentation},
      {{"\tx", "    y"}, "x\ny", MatchLevel::LeadingSpace},  // a tab and spaces share no indentation
      {{"  x ", " y  "}, "x\ny", MatchLevel::BothEnds},
      {{"x", "y"}, "x\nz", std::nullopt},
      {{"    x", "    y"}, "x\ny\n", MatchLevel::LeadingSpace},  // a final line feed never matches at level 3
  };
  for (const Case& c : cases) {
    std::vector<std::string> needle;
    for (auto l : split_lines(c.old_string)) needle.emplace_back(l);
    EXPECT_EQ(window_level(c.lines, 0, needle, c.old_string), c.level) << c.old_string;
  }
  EXPECT_EQ(remove_indentation("  a\n\n    b\n"), "a\n\n  b\n");
  EXPECT_EQ(remove_indentation("a\n  b"), "a\n  b");
}

// The levels of every start at once agree with the levels of each window on its own, over random files
// and needles of a few lines built from pieces that differ only in white space (tabs, spaces, a wide
// space, blank lines), where the indentation level is the subtle one.
TEST(WindowLevels, AgreeWithEachWindowOnItsOwn) {
  std::mt19937 random(34);
  const std::vector<std::string> leads{"", " ", "  ", "\t", "  \t", "\u3000", "    "};
  const std::vector<std::string> bodies{"x", "y", "x ", "", "  "};
  const auto line = [&] { return leads[random() % leads.size()] + bodies[random() % bodies.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> lines(random() % 12);
    for (auto& l : lines) l = line();
    std::string old_string;
    for (std::size_t n = 1 + random() % 4; n > 0; --n) old_string += line() + (n > 1 ? "\n" : "");
    if (random() % 5 == 0) old_string += "\n";
    std::vector<std::string> needle;
    for (auto l : split_lines(old_string)) needle.emplace_back(l);
    const WindowLevels levels(lines, needle, old_string);
    for (std::size_t start = 0; start <= lines.size(); ++start) {
      ASSERT_EQ(levels.at(start), window_level(lines, start, needle, old_string))
          << "round " << round << " start " << start << " needle \"" << old_string << "\"";
    }
  }
}

// A needle of half the file's lines with a whole file of near misses: each start used to cost the needle's
// length (34 s for 16,000 lines and an 8,000-line needle). The levels answer with one pass per level.
TEST_F(EditTool, LongNeedleOverALongFileOfNearMisses) {
  std::string file, old_string;
  for (int i = 0; i < 16'000; ++i) file += "    same\n";
  for (int i = 0; i < 8'000; ++i) old_string += "  same\n";
  old_string += "other";
  write("big.txt", file);
  const std::string text = refused(edit_tool, {{"path", "big.txt"}, {"old_string", old_string}, {"new_string", "x"},
                                               {"start_line", 1}, {"end_line", 16'000}});
  EXPECT_TRUE(text.starts_with("old_string not found in big.txt")) << text.substr(0, 200);
}

TEST_F(EditTool, ReplaceAllSkipsFuzzyCandidatesUnlessAsked) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += (i == 3 || i == 9) ? "target\n" : i == 20 ? "  target  \n" : "line" + std::to_string(i) + "\n";
  write("r.txt", text);
  Json args = edit("r.txt", "target", "done");
  args["replace_all"] = true;
  const std::string out = ok(edit_tool, args);
  EXPECT_TRUE(out.starts_with("2 replacement(s) at L3, L9 in r.txt\n跳过模糊候选 1 处（未替换，fuzzy: true 可纳入）: L20(差异:首尾空白)"))
      << out;
  write("r.txt", text);
  args["fuzzy"] = true;
  EXPECT_TRUE(ok(edit_tool, args).starts_with("3 replacement(s) at L3, L9, L20(首尾空白) in r.txt"));

  write("b.txt", "}\n}\n}\n");
  Json braces = edit("b.txt", "}\n}", "]");
  braces["replace_all"] = true;
  EXPECT_TRUE(ok(edit_tool, braces).starts_with("1 replacement(s) at L1 in b.txt"));
  EXPECT_EQ(slurp(root() / "b.txt"), "]\n}\n");
}

TEST_F(EditTool, RefusalsLeaveTheFileAlone) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += (i == 3 || i == 9 || i == 15) ? "hit\n" : i == 17 ? "  hit\n" : "l" + std::to_string(i) + "\n";
  write("e.txt", text);
  Json count = edit("e.txt", "hit", "x");
  count["expected_count"] = 2;
  count["replace_all"] = true;
  EXPECT_EQ(refused(edit_tool, count),
            "expected_count=2 与实际命中 3 不符，未做任何修改，另有 1 处模糊候选被跳过（fuzzy: true 可纳入）。请先用 Grep 核对 old_string 的命中数与位置");
  Json ranged = edit("e.txt", "hit", "x");
  ranged["start_line"] = 10;
  ranged["end_line"] = 20;
  EXPECT_EQ(refused(edit_tool, ranged),
            "行号范围内发现 2 个候选，拒绝选择以避免歧义（候选: L15(exact), L17(缩进)）。请缩小范围或使用 replace_all=true 明确执行全量替换，未做任何修改");
  Json tight = edit("e.txt", "a\nb\nc", "x");
  tight["start_line"] = 1;
  tight["end_line"] = 2;
  EXPECT_EQ(refused(edit_tool, tight), "old_string not found in e.txt\n  搜索范围为 lines 1-2，无法容纳 3 行 old_string");
  EXPECT_EQ(refused(edit_tool, {{"path", "e.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"start_line", 0}}),
            "行号范围无效: start_line/end_line 必须从 1 开始");
  EXPECT_EQ(refused(edit_tool, {{"path", "e.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"start_line", 5}, {"end_line", 3}}),
            "行号范围无效: start_line=5、end_line=3，要求为 1-based 且 start_line <= end_line");
  EXPECT_EQ(refused(edit_tool, edit("e.txt", "\xEF\xBB\xBF", "y")), "old_string cannot be empty");
  EXPECT_EQ(slurp(root() / "e.txt"), text);

  write("two.txt", "first\nsecond\n");
  EXPECT_EQ(refused(edit_tool, edit("two.txt", "nowhere", "y")),
            "old_string not found in two.txt\n文件开头内容:\nfirst\nsecond\n  提供的 old_string (前80字符): nowhere");
  EXPECT_EQ(refused(edit_tool, edit("two.txt", "a\nb\nc", "y")), "old_string not found in two.txt\n  文件仅 2 行，old_string 有 3 行");
  EXPECT_EQ(refused(edit_tool, edit("x.docx", "a", "b")),
            "x.docx 是二进制办公格式，Edit 不支持直接修改。请用 Read 读取内容后，另存为 .md 或 .txt 再编辑。");
  Json xlsx = edit("report.xlsx", "a", "b");
  xlsx["start_line"] = 1;
  EXPECT_EQ(refused(edit_tool, xlsx), "start_line/end_line 仅支持文本文件，.xlsx 编辑不支持行号范围");
}

// Edit matches line by line, at some hundred bytes a line: past a million lines a file is refused before any
// of them is made (a 20 MB file of line feeds once held 2.3 GB), and left as it was; a million are edited.
TEST_F(EditTool, AFileOfMoreLinesThanItMatchesInIsRefusedBeforeItsLinesAreMade) {
  write("twenty.txt", std::string(20'000'000, '\n'));
  const auto cost = velkor::testing::cost_in_child([&] { return refused(edit_tool, edit("twenty.txt", "x", "y")); },
                                                   std::chrono::seconds(120), 128 * velkor::testing::kMiB);
  ASSERT_TRUE(cost.finished) << (cost.over_memory ? "past its memory bound" : "no answer in time");
  EXPECT_EQ(cost.answer, "twenty.txt 有 20000000 行，超过 Edit 逐行匹配的 1000000 行上限，未做任何修改。请用 Shell 工具（如 sed）或 Write 修改这个文件");
  EXPECT_EQ(fs::file_size(root() / "twenty.txt"), 20'000'000u);

  const std::string million = std::string(999'999, '\n') + "last\n";
  write("million.txt", million);
  EXPECT_NE(ok(edit_tool, edit("million.txt", "last", "end")).find("1 replacement(s) at L1000000 in million.txt"), std::string::npos);
  EXPECT_EQ(slurp(root() / "million.txt"), std::string(999'999, '\n') + "end\n");
  write("over.txt", million + "\n");
  EXPECT_EQ(refused(edit_tool, edit("over.txt", "last", "end")),
            "over.txt 有 1000001 行，超过 Edit 逐行匹配的 1000000 行上限，未做任何修改。请用 Shell 工具（如 sed）或 Write 修改这个文件");
}

TEST_F(EditTool, EncodingAndLineEnds) {
  write("crlf.txt", "one\r\ntwo\r\n");
  EXPECT_TRUE(ok(edit_tool, edit("crlf.txt", "two", "deux")).starts_with("1 replacement(s) at L2 in crlf.txt [已标准化换行]"));
  EXPECT_EQ(slurp(root() / "crlf.txt"), "one\r\ndeux\r\n");
  // A byte-order mark stays: Excel reads a CSV as UTF-8 by it.
  write("bom.csv", "\xEF\xBB\xBF名称,数量\r\n笔,12\r\n");
  EXPECT_TRUE(ok(edit_tool, edit("bom.csv", "笔,12", "笔,13")).starts_with("1 replacement(s) at L2 in bom.csv"));
  EXPECT_EQ(slurp(root() / "bom.csv"), "\xEF\xBB\xBF名称,数量\r\n笔,13\r\n");
  write("bom.txt", "\xEF\xBB\xBF" "first\nsecond\n");
  EXPECT_TRUE(ok(edit_tool, edit("bom.txt", "first", "erste")).starts_with("1 replacement(s) at L1 in bom.txt"));
  EXPECT_EQ(slurp(root() / "bom.txt"), "\xEF\xBB\xBF" "erste\nsecond\n");
  write("u16.txt", std::string("\xFF\xFE" "a\0", 4));
  EXPECT_NE(refused(edit_tool, edit("u16.txt", "a", "b")).find("检测到 UTF-16 LE BOM"), std::string::npos);
  write("latin.txt", "caf\xe9\n");
  EXPECT_NE(refused(edit_tool, edit("latin.txt", "a", "b")).find("文件包含非 UTF-8 字节"), std::string::npos);
  write("del.txt", "keep\ndrop\nkeep2\n");
  EXPECT_TRUE(ok(edit_tool, edit("del.txt", "drop", "")).starts_with("1 replacement(s) at L2"));
  EXPECT_EQ(slurp(root() / "del.txt"), "keep\nkeep2\n");
  // Deleting every line leaves an empty file, not a lone line break that would read as one empty line.
  write("all.txt", "only\n");
  EXPECT_EQ(ok(edit_tool, edit("all.txt", "only", "")), "1 replacement(s) at L1 in all.txt\n修改后上下文 (lines 1-0):\n");
  EXPECT_EQ(slurp(root() / "all.txt"), "");
}

TEST_F(EditTool, SpreadsheetsGoToTheEditor) {
  services_.documents.edit_xlsx = [](const fs::path&, std::string_view, std::string_view, bool) -> std::expected<void, std::string> {
    return {};
  };
  write("report.xlsx", "zip");
  EXPECT_EQ(ok(edit_tool, edit("report.xlsx", "first", "second")), "Edited xlsx: report.xlsx (first → replacement applied)");
}

TEST_F(EditTool, AFormatterThatRewritesTheEditIsUndoneFromTheBackup) {
  // A stand-in prettier on PATH that rewrites double quotes to single ones, as prettier's options may.
  stand_in("prettier", "for last; do :; done\nsed -i \"s/\\\"/'/g\" \"$last\"\n");
  write("a.js", "let a = 1;\n  let b = 2;\n");
  const std::string out = refused(edit_tool, edit("a.js", "let a = 1;\nlet b = 2;", "let s = \"x\";"));
  EXPECT_TRUE(out.starts_with("编辑验证失败: 写入后未找到替换内容 \"let s = \"x\";\"，文件可能损坏。\n已自动从备份 ")) << out;
  EXPECT_EQ(slurp(root() / "a.js"), "let a = 1;\n  let b = 2;\n");
}

TEST_F(EditTool, AFormatterThatHangsIsStoppedAtItsTimeOut) {
  stand_in("rustfmt", "exec sleep 300\n");
  services_.formatter_timeout = std::chrono::milliseconds(200);
  write("m.rs", "fn main() {\n        x();\n}\n");
  const std::string out = ok(edit_tool, edit("m.rs", "x();", "y();"));
  EXPECT_TRUE(out.starts_with("1 replacement(s) at L2(缩进) in m.rs\n修改后上下文")) << out;
  EXPECT_EQ(slurp(root() / "m.rs"), "fn main() {\ny();\n}\n");
}

}  // namespace
}  // namespace velkor::file_tools::testing
