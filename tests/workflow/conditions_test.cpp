#include <gtest/gtest.h>

#include "workflow/conditions.hpp"
#include "workflow/json_read.hpp"

namespace velkor::workflow {
namespace {

const char* kVars = R"({
  "n": 10, "n_sp": "10 ", "f": 5.0, "i": 5, "nul": null, "s": "ab", "digits": "123",
  "obj": {"k": null, "b.c": "joined", "b": {"c": "deep"}}, "arr": ["x", "y"],
  "empty_arr": [], "empty_obj": {}, "no": false, "zero": 0, "space": " "
})";

struct ConditionCase {
  const char* condition;
  bool want;
};

TEST(EvalCondition, Table) {
  const Json vars = Json::parse(kVars);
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
    ASSERT_TRUE(cond) << c.condition;
    EXPECT_EQ(eval_condition(*cond, vars), c.want) << c.condition;
  }
}

TEST(ParseConditionNumber, AcceptsOnlyTheWholeText) {
  for (const char* yes : {"5", "-0.25", ".5", "5.", "1e3", "+1E-3", "INF", "nan", "infinity"})
    EXPECT_TRUE(parse_condition_number(yes)) << yes;
  for (const char* no : {"", " 5", "5 ", ".", "e3", "1e", "0x1", "1,5", "--1", "infx"})
    EXPECT_FALSE(parse_condition_number(no)) << no;
}

}  // namespace
}  // namespace velkor::workflow
