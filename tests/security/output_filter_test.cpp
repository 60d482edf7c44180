#include "security/output_filter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velkor::security {
namespace {

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}line {}", i == from ? "" : "\n", i);
  return out;
}

std::string repeated(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? "\n" : "") + line;
  return out;
}

TEST(ToolOutputFilter, BuiltInRuleTable) {
  struct Case {
    std::string tool;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"AnyTool", "", ""},
      {"system_shell", numbered(1, 500), numbered(1, 500)},
      {"system_shell", numbered(1, 501), numbered(1, 500) + "\n[输出已截断，原始 501 行]"},
      {"Read", numbered(1, 70), numbered(1, 70)},
      {"Read", numbered(1, 71), numbered(1, 50) + "\n[... 1 行已截断 ...]\n" + numbered(52, 71)},
      {"Read", numbered(1, 100), numbered(1, 50) + "\n[... 30 行已截断 ...]\n" + numbered(81, 100)},
      {"ReadMany", numbered(1, 100), numbered(1, 50) + "\n[... 30 行已截断 ...]\n" + numbered(81, 100)},
      {"Grep", repeated("same", 300), "same"},
      {"Grep", numbered(1, 201), numbered(1, 200) + "\n[输出已截断，原始 201 行]"},
      {"system_shell", "done\n", "done"},
      {"other", "\x1b[1;31mred\x1b[0m \x1b[2Kcursor", "red \x1b[2Kcursor"},
      {"other", "\r\n  \nbody\n\t\n", "body"},
      {"other", "\u3000\u3000\n\u00a0\nbody\n\u3000", "body"},  // Unicode white space is blank too
      {"other", "a\na\n", "a\na"},  // only Grep de-duplicates
  };
  const ToolOutputFilter filter;
  for (const auto& c : cases) {
    EXPECT_EQ(filter.filter(c.tool, c.input), c.expected) << c.tool << " / " << c.input.substr(0, 40);
  }
}

TEST(ToolOutputFilter, RuleMatchingAndLineSelection) {
  FilterRule rule{.id = "t", .tools = {"mcp::*"}};
  EXPECT_TRUE(rule.applies_to("mcp::fs::read"));
  EXPECT_FALSE(rule.applies_to("Read"));

  rule.content_pattern = "ERROR \\d+";
  EXPECT_TRUE(rule.matches_content("x ERROR 42 y"));
  EXPECT_FALSE(rule.matches_content("all fine"));
  rule.content_pattern = "(unclosed";
  EXPECT_TRUE(rule.matches_content("anything"));

  FilterRule select{.id = "s", .tools = {"*"}, .filters = RuleFilters{.exclude = {"debug"}, .include = {}}};
  EXPECT_EQ(select.rewrite("keep\ndebug x\nkeep too"), "keep\nkeep too");
  select.filters->include = {"keep"};
  EXPECT_EQ(select.rewrite("keep\ndebug keep\nother"), "keep\ndebug keep");

  const ToolOutputFilter custom({FilterRule{.id = "only", .tools = {"x"}, .content_pattern = "boom", .max_lines = 1}});
  EXPECT_EQ(custom.filter("x", "a\nb"), "a\nb");
  EXPECT_EQ(custom.filter("x", "boom\nb"), "boom\n[输出已截断，原始 2 行]");
}

}  // namespace
}  // namespace velkor::security
