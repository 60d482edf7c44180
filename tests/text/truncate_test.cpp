#include "text/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::text {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(TruncateToolOutput, ReadAndGrepKeepHeadAndTail) {
  const std::string output = repeat("h", 36000) + "m" + repeat("t", 24000);
  const std::string expected =
      repeat("h", 36000) + "\n\n[中间 1 字符已截断，原始长度 60001 字符]\n\n" + repeat("t", 24000);
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, "Read"), expected);
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, "Grep"), expected);
  // Their own limit replaces the caller's: 60000 characters pass whole.
  const std::string fits = repeat("x", 60000);
  EXPECT_EQ(truncate_tool_output(fits, kDefaultToolOutputLimit, "Read"), fits);
}

TEST(TruncateToolOutput, WebToolsCountCharactersNotBytes) {
  const std::string output = repeat("汉", 19200) + repeat("中", 8000) + repeat("字", 12800);
  const std::string expected =
      repeat("汉", 19200) + "\n\n[中间 8000 字符已截断，原始长度 40000 字符]\n\n" + repeat("字", 12800);
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, "web_search"), expected);
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, "web_fetch"), expected);
  // The name match is case-sensitive: this is an ordinary tool.
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, "Web_search"),
            repeat("汉", 8000) + "...\n[输出已截断，原始长度 40000 字符]");
}

TEST(TruncateToolOutput, PlainCutKeepsWholeCharacters) {
  const std::string output = repeat("中", 9000);
  const std::string cut = truncate_tool_output(output, 8000, "shell");
  EXPECT_EQ(cut, repeat("中", 8000) + "...\n[输出已截断，原始长度 9000 字符]");
  EXPECT_EQ(cut.find("..."), 24000u);
  const std::string exact = repeat("中", 8000);
  EXPECT_EQ(truncate_tool_output(exact, 8000, "shell"), exact);
}

TEST(TruncateToolOutput, NeverCutsDispatchOrJsonOfDesktopTools) {
  const std::string long_text = repeat("a", 100000);
  EXPECT_EQ(truncate_tool_output(long_text, 10, "task_dispatch"), long_text);

  std::string array = "[";
  while (array.size() < 19990) array += "\"item\",";
  array += "\"end\"]";
  const std::string spaced = " \n" + array + "\t\n";
  for (const char* tool : {"desktop_targets_list", "desktop_semantic_observe", "desktop_agent_step"}) {
    EXPECT_EQ(truncate_tool_output(spaced, 8000, tool), spaced) << tool;
  }
  const std::string not_json = repeat("b", 20000);
  EXPECT_EQ(truncate_tool_output(not_json, 8000, "desktop_targets_list"),
            repeat("b", 8000) + "...\n[输出已截断，原始长度 20000 字符]");
  // Two JSON values are not one.
  EXPECT_EQ(truncate_tool_output("[1] [2]", 3, "desktop_target_bind"), "[1]...\n[输出已截断，原始长度 7 字符]");
}

TEST(TruncateOutput, EnglishNoteWithTotal) {
  const std::string text = repeat("e", 401);
  EXPECT_EQ(truncate_output(text, 400), repeat("e", 400) + "...\n[output truncated, 401 characters total]");
  EXPECT_EQ(truncate_output(repeat("e", 400), 400), repeat("e", 400));
  EXPECT_EQ(truncate_output("错误信息", 2), "错误...\n[output truncated, 4 characters total]");
}

}  // namespace
}  // namespace velkor::text
