#include "text/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::text {
namespace {

// The rules the tools declare: Read and Grep, the web tools, an ordinary tool, the hand-off, the semantic
// desktop tools.
constexpr OutputRule kReadGrep{.cut = OutputRule::Cut::HeadAndTail, .limit = 60000};
constexpr OutputRule kWeb{.cut = OutputRule::Cut::HeadAndTail, .limit = 32000};
constexpr OutputRule kOrdinary{};
constexpr OutputRule kDispatch{.cut = OutputRule::Cut::Whole, .limit = 0};
constexpr OutputRule kJsonData{.cut = OutputRule::Cut::WholeWhenJson, .limit = 0};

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
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, kReadGrep), expected);
  // Their own limit replaces the caller's: 60000 characters pass whole.
  const std::string fits = repeat("x", 60000);
  EXPECT_EQ(truncate_tool_output(fits, kDefaultToolOutputLimit, kReadGrep), fits);
}

TEST(TruncateToolOutput, HeadAndTailCountsCharactersNotBytes) {
  const std::string output = repeat("汉", 19200) + repeat("中", 8000) + repeat("字", 12800);
  const std::string expected =
      repeat("汉", 19200) + "\n\n[中间 8000 字符已截断，原始长度 40000 字符]\n\n" + repeat("字", 12800);
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, kWeb), expected);
  // An ordinary tool is cut to the caller's limit.
  EXPECT_EQ(truncate_tool_output(output, kDefaultToolOutputLimit, kOrdinary),
            repeat("汉", 8000) + "...\n[输出已截断，原始长度 40000 字符]");
}

TEST(TruncateToolOutput, PlainCutKeepsWholeCharacters) {
  const std::string output = repeat("中", 9000);
  const std::string cut = truncate_tool_output(output, 8000, kOrdinary);
  EXPECT_EQ(cut, repeat("中", 8000) + "...\n[输出已截断，原始长度 9000 字符]");
  EXPECT_EQ(cut.find("..."), 24000u);
  const std::string exact = repeat("中", 8000);
  EXPECT_EQ(truncate_tool_output(exact, 8000, kOrdinary), exact);
}

// A tool whose whole answer the model needs (a transcript) keeps the head to a limit of its own, which
// replaces the caller's upward as well as downward.
TEST(TruncateToolOutput, AnOwnPlainLimitReplacesTheCallers) {
  constexpr OutputRule kTranscript{.cut = OutputRule::Cut::Limit, .limit = 20000};
  const std::string fits = repeat("字", 20000);
  EXPECT_EQ(truncate_tool_output(fits, kDefaultToolOutputLimit, kTranscript), fits);
  EXPECT_EQ(truncate_tool_output(fits + "尾", kDefaultToolOutputLimit, kTranscript),
            fits + "...\n[输出已截断，原始长度 20001 字符]");
  EXPECT_EQ(truncate_tool_output(repeat("a", 30), 10, OutputRule{.cut = OutputRule::Cut::Limit, .limit = 20}),
            repeat("a", 20) + "...\n[输出已截断，原始长度 30 字符]");
}

TEST(TruncateToolOutput, NeverCutsDispatchOrJsonData) {
  const std::string long_text = repeat("a", 100000);
  EXPECT_EQ(truncate_tool_output(long_text, 10, kDispatch), long_text);

  std::string array = "[";
  while (array.size() < 19990) array += "\"item\",";
  array += "\"end\"]";
  const std::string spaced = " \n" + array + "\t\n";
  EXPECT_EQ(truncate_tool_output(spaced, 8000, kJsonData), spaced);
  // The same value from a tool that declares no such rule is cut.
  EXPECT_EQ(truncate_tool_output(spaced, 20, kOrdinary),
            spaced.substr(0, 20) + "...\n[输出已截断，原始长度 " + std::to_string(spaced.size()) + " 字符]");
  const std::string not_json = repeat("b", 20000);
  EXPECT_EQ(truncate_tool_output(not_json, 8000, kJsonData),
            repeat("b", 8000) + "...\n[输出已截断，原始长度 20000 字符]");
  // Two JSON values are not one.
  EXPECT_EQ(truncate_tool_output("[1] [2]", 3, kJsonData), "[1]...\n[输出已截断，原始长度 7 字符]");
}

TEST(TruncateOutput, EnglishNoteWithTotal) {
  const std::string text = repeat("e", 401);
  EXPECT_EQ(truncate_output(text, 400), repeat("e", 400) + "...\n[output truncated, 401 characters total]");
  EXPECT_EQ(truncate_output(repeat("e", 400), 400), repeat("e", 400));
  EXPECT_EQ(truncate_output("错误信息", 2), "错误...\n[output truncated, 4 characters total]");
}

}  // namespace
}  // namespace velkor::text
