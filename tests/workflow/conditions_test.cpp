/*
 * Checks how a workflow condition, written as JSON, is read and then judged against a set of
 * variables. Rows go through read_condition and then eval_condition, and the resulting bool is
 * compared with the expected one. The general table shares the variables in kVars, while the
 * pattern tests go through regex_condition, which places the text to search in a variable of its
 * own. The last test covers the number parser by itself.
 */
#include <gtest/gtest.h>

#include "workflow/conditions.hpp"
#include "workflow/json_read.hpp"

namespace velkor::workflow {
namespace {

// Several entries come in near pairs: f and i differ only in how the number is written, and obj
// has both a member "b.c" and a nested b holding c, so a row can show which one a dotted path
// finds.
const char* kVars = R"({
  "n": 10, "n_sp": "10 ", "f": 5.0, "i": 5, "nul": null, "s": "ab", "digits": "123",
  "obj": {"k": null, "b.c": "joined", "b": {"c": "deep"}}, "arr": ["x", "y"],
  "empty_arr": [], "empty_obj": {}, "no": false, "zero": 0, "space": " "
})";

// A want of false means the condition was read and judged false; a condition that cannot be read
// stops the test instead.
struct ConditionCase {
  const char* condition;
  bool want;
};

TEST(EvalCondition, Table) {
  const Json vars = Json::parse(kVars);
  // Some results are not what plain logic suggests. The text "10 " is neither above nor below "3",
  // so a false gt does not imply a true lt. With one operand both equals and not_equals are false,
  // so the second is not the negation of the first. For regex the pattern comes first: in the
  // swapped row "123" is the pattern and does not occur in the text ^\d+$.
  const ConditionCase cases[] = {
      {R"({"equals": [{"var": "missing"}, ""]})", true},
      {R"({"empty": {"var": "missing"}})", true},
      {R"({"empty": {"var": "nul"}})", true},
      {R"({"empty": {"var": "obj.k"}})", false},        // the path yields the text null
      {R"({"equals": [{"var": "obj.b.c"}, "joined"]})", true},  // one member name after the first dot
      {R"({"equals": [{"var": "arr[1]"}, "y"]})", true},
      {R"({"empty": {"var": "arr[2]"}})", true},
      {R"({"empty": {"var": "arr[-1]"}})", true},
      {R"({"empty": {"var": "arr[1.0]"}})", true},
      {R"({"gt": [{"var": "n"}, "3"]})", true},
      {R"({"gt": [{"var": "n_sp"}, "3"]})", false},
      {R"({"lt": [{"var": "n_sp"}, "3"]})", false},
      {R"({"gte": ["nan", "nan"]})", false},
      {R"({"gt": ["inf", "1e308"]})", true},
      {R"({"gt": ["-Infinity", "1"]})", false},
      {R"({"lte": [".5", "5."]})", true},
      {R"({"gt": ["1e999", "1e308"]})", true},
      {R"({"gt": ["0x10", "1"]})", false},
      {R"({"contains": [{"var": "s"}, ""]})", true},
      {R"({"starts_with": [{"var": "s"}, "abc"]})", false},
      {R"({"regex": ["^\\d+$", {"var": "digits"}]})", true},
      {R"({"regex": [{"var": "digits"}, "^\\d+$"]})", false},
      {R"({"regex": ["(", "anything"]})", false},
      {R"({"regex": [{"var": "missing"}, "anything"]})", true},
      {R"({"regex": ["(?i)AB", {"var": "s"}]})", true},
      {R"({"equals": [{"var": "i"}, "5"]})", true},
      {R"({"equals": [{"var": "f"}, "5"]})", false},
      {R"({"equals": [{"var": "f"}, "5.0"]})", true},
      {R"({"equals": [{"var": "s"}]})", false},
      {R"({"not_equals": [{"var": "s"}]})", false},
      {R"({"always": false})", false},
      {R"({"equals": ["a", "a"], "not_equals": ["a", "a"]})", true},
      {R"({"not_empty": {"var": "empty_arr"}})", true},
      {R"({"not_empty": {"var": "empty_obj"}})", true},
      {R"({"not_empty": {"var": "no"}})", true},
      {R"({"not_empty": {"var": "zero"}})", true},
      {R"({"not_empty": {"var": "space"}})", true},
      {R"({"equals": ["{{s}}", "{{s}}"]})", true},        // literals are not templated
      {R"({"equals": [{"var": "obj"}, "{\"k\":null,\"b.c\":\"joined\",\"b\":{\"c\":\"deep\"}}"]})", true},
  };
  for (const auto& c : cases) {
    auto cond = read_condition(Json::parse(c.condition));
    // Stops here on a failed read, because the next line dereferences the result.
    ASSERT_TRUE(cond) << c.condition;
    EXPECT_EQ(eval_condition(*cond, vars), c.want) << c.condition;
  }
}

// A want of false covers two outcomes that look alike from outside: the pattern compiled and found
// nothing, or it did not compile.
struct PatternCase {
  const char* pattern;
  const char* text;
  bool want;
};

// The pattern goes in as a literal, the text as a variable, as a workflow author writes them.
bool regex_condition(std::string_view pattern, std::string_view text) {
  auto cond = read_condition(Json{{"regex", Json::array({std::string(pattern), Json{{"var", "t"}}})}});
  EXPECT_TRUE(cond) << pattern;
  // ASSERT_TRUE cannot be used in a function that returns a value, so the check above only records
  // the failure, and this test of cond keeps an unread condition from being dereferenced.
  return cond && eval_condition(*cond, Json{{"t", std::string(text)}});
}

TEST(EvalCondition, RegexClassesAndWordBoundariesCoverUnicode) {
  // Matching is a search, so rows that mean the whole text anchor both ends. In the abc\b row 张
  // counts as a word character, so there is no boundary after c. In ^*a the star lets the anchor
  // repeat zero times, so the a in "ba" is found. The range in [.-[] runs from . to [ and so takes
  // in 0. The literal "a\x0B" "b" is split because b would otherwise be read as another hex digit.
  const PatternCase cases[] = {
      {R"(^\w+$)", "张三", true},
      {R"(^\w+$)", "Ærøskøbing", true},
      {R"(^\w+$)", "e\u0301te", true},  // a combining accent belongs to the word
      {R"(^\w+$)", "snake_case\u203Fx", true},
      {R"(^\w+$)", "张 三", false},
      {R"(^\w+$)", "x\u00B2", false},  // a superscript two is no decimal digit
      {R"(^\d+$)", "\uFF11\uFF12\uFF13", true},
      {R"(^\d+$)", "\u0663", true},
      {R"(^\D$)", "\uFF11", false},
      {R"(^a\sb$)", "a\u00A0b", true},
      {R"(^a\sb$)", "a\u3000b", true},
      {R"(^\S+$)", "a\u3000b", false},
      {R"(^\W$)", "\u3000", true},
      {R"(abc\b)", "abc张三", false},
      {R"(\b张三\b)", "(张三)", true},
      {R"(\b张三\b)", "abc张三", false},
      {R"(a\B张)", "a张", true},
      {R"(^[\w-]+$)", "张-三", true},
      {R"(^[^\W\d]+$)", "张三", true},
      {R"(^[^\W\d]+$)", "张3", false},
      {R"(^[\W]+$)", "张", false},
      {R"(^[x\S]+$)", "a\u00A0", false},
      {R"(^[^\s]+$)", "a\u00A0", false},
      {R"(^[]\d]+$)", "]\uFF11", true},
      {R"(^[[:alpha:]\d]+$)", "ab\uFF11", true},
      // Back-references and look-around are no part of the syntax: such a pattern does not compile.
      {R"((a)\1)", "aa", false},
      {R"(a(?=b))", "ab", false},
      {R"((?<=a)b)", "ab", false},
      {R"((?<!a)b)", "cb", false},
      {"(", "(", false},
      {R"(\C)", "a", false},
      // What held before holds still.
      {"a$", "a\n", false},
      {"^.$", "\n", false},
      {"(?s)^.$", "\n", true},
      {"(?m)^b$", "a\nb", true},
      {"(?i)ÉTÉ", "été", true},
      {R"(\Qa.b\E)", "axb", false},
      {R"(\Qa\wb\E)", "a\\wb", true},
      {R"(^a\vb$)", "a\x0B" "b", true},
      {R"(^a\vb$)", "a\nb", false},
      {"张三", "\xFF张三", true},
      {"^[:alpha:]$", "h", true},  // a class of the characters between the brackets
      {R"(^[\p{Greek}\x{41}(]+$)", "αA(", true},
      {R"(^[.-[]+$)", "0[", true},
      {"(?m)^$", "a\n", true},
      {"^*a", "ba", true},
      {R"(\b*x)", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_condition(c.pattern, c.text), c.want) << c.pattern << " on " << c.text;
}

TEST(EvalCondition, AHostilePatternReturnsWithNoMatch) {
  // Nested repetition over a long text that fails at its end: a backtracking search has no end in sight.
  const std::string text = std::string(5000, 'a') + "b";
  EXPECT_FALSE(regex_condition("(a+)+$", text));
  EXPECT_FALSE(regex_condition(R"((\w+)+$)", std::string(5000, 'x') + "!"));
  // The same text and the same kind of nesting with a match to find, which shows that such
  // patterns are really evaluated and not just refused.
  EXPECT_TRUE(regex_condition("(a+)+b$", text));
}

TEST(ParseConditionNumber, AcceptsOnlyTheWholeText) {
  // A digit is needed on at least one side of the point, so ".5" and "5." pass and "." does not.
  // An exponent needs digits of its own, and the words for infinity and nan are taken in either
  // case.
  for (const char* yes : {"5", "-0.25", ".5", "5.", "1e3", "+1E-3", "INF", "nan", "infinity"})
    EXPECT_TRUE(parse_condition_number(yes)) << yes;
  for (const char* no : {"", " 5", "5 ", ".", "e3", "1e", "0x1", "1,5", "--1", "infx"})
    EXPECT_FALSE(parse_condition_number(no)) << no;
}

}  // namespace
}  // namespace velkor::workflow
