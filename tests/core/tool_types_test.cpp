/*
 * Checks how a tool's result moves between its in-memory form, JSON text and the plain
 * value-or-error form. Writing and parsing must be inverse to each other, and parsing is strict
 * about types, integer range and repeated members. The strict JSON parser is also tested on its
 * own, and a last test checks that a copied ToolCall shares no arguments with its source. The
 * positional initialisers follow the order success, output, error, exit_code.
 */
#include "core/tool_types.hpp"

#include <gtest/gtest.h>

#include "core/strict_json.hpp"

namespace velkor {
namespace {

TEST(ToolResultJson, WrittenFormsKeepMemberOrderAndNulls) {
  struct Case {
    ToolResult result;
    const char* compact;
  };
  // An absent output or error is written as null, but an absent exit_code is left out altogether.
  // An exit code of 0 is a value and is written, and an empty error stays "" rather than becoming
  // null.
  const Case cases[] = {
      {ToolResult::failure(""), R"({"success":false,"output":null,"error":""})"},
      {ToolResult{true, "done", std::nullopt, 0}, R"({"success":true,"output":"done","error":null,"exit_code":0})"},
      {ToolResult{false, "partial", "boom", -1}, R"({"success":false,"output":"partial","error":"boom","exit_code":-1})"},
      {ToolResult{true, std::nullopt, std::nullopt, std::nullopt}, R"({"success":true,"output":null,"error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.to_compact_json(), c.compact);

  EXPECT_EQ(ToolResult::failure("x").to_pretty_json(),
            "{\n  \"success\": false,\n  \"output\": null,\n  \"error\": \"x\"\n}");
  Json embedded;
  // Assigning a result to a Json member converts it by the same rules, so a nested result looks
  // just like one written alone.
  embedded["result"] = ToolResult{true, "ok", std::nullopt, 3};
  EXPECT_EQ(dump_compact(embedded), R"({"result":{"success":true,"output":"ok","error":null,"exit_code":3}})");
}

TEST(ToolResultJson, ReadsBackWhatItWrites) {
  // The exit codes are the two ends of a 32-bit int. The lower one is written as a subtraction
  // because 2147483648 does not fit an int before the minus is applied. The second result has
  // success together with an error text, and neither may be lost on the way.
  const ToolResult results[] = {
      ToolResult::failure("失败：文件不存在"),
      ToolResult{true, "out", "ignored", 2147483647},
      ToolResult{false, std::nullopt, std::nullopt, -2147483647 - 1},
  };
  for (const auto& r : results) {
    auto compact = ToolResult::parse(r.to_compact_json());
    ASSERT_TRUE(compact) << compact.error().to_string();
    EXPECT_EQ(*compact, r);
    auto pretty = ToolResult::parse(r.to_pretty_json());
    ASSERT_TRUE(pretty) << pretty.error().to_string();
    EXPECT_EQ(*pretty, r);
  }
}

TEST(ToolResultJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    ToolResult expected;
  };
  // Only success is required, and it must be a real boolean. An explicit null reads the same as an
  // absent optional member, and unknown members are skipped. One member of the wrong type fails
  // the whole parse, as do a fraction and the exit codes 2147483648 and -2147483649, each one step
  // outside the 32-bit range.
  const Case cases[] = {
      // Only "success": every optional member absent.
      {R"({"success":true})", true, ToolResult{true, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"success":false,"output":null,"error":null,"exit_code":null})", true,
       ToolResult{false, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"extra":{"a":1},"success":true,"output":"o"})", true, ToolResult{true, "o", std::nullopt, std::nullopt}},
      {R"({"output":"o"})", false, {}},
      {R"({"success":"true"})", false, {}},
      {R"({"success":true,"output":5})", false, {}},
      {R"({"success":true,"exit_code":1.5})", false, {}},
      {R"({"success":true,"exit_code":2147483648})", false, {}},
      {R"({"success":true,"exit_code":-2147483649})", false, {}},
      {R"([{"success":true}])", false, {}},
      {R"({"success":true)", false, {}},
      // A member given twice, even with equal values.
      {R"({"success":true,"success":true})", false, {}},
      {R"({"success":false,"error":"a","error":"b"})", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ToolResult::parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // EXPECT does not stop the test, so a text that wrongly parses still gets here. Checking c.ok
    // avoids comparing it with the unused placeholder in a failing case.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.expected) << c.text;
    }
    if (!r) {
      // Broken syntax, wrong types and repeated members all report the same kind, so a caller can
      // handle them in one place.
      EXPECT_EQ(r.error().kind(), VelkorError::Kind::JSON) << c.text;
    }
  }
  auto dup = ToolResult::parse(R"({"success":true,"output":"a","output":"b"})");
  ASSERT_FALSE(dup);
  // The message has to name the repeated member, quotes included, so that whoever reads it can
  // find the place in the text.
  EXPECT_NE(dup.error().to_string().find("\"output\""), std::string::npos) << dup.error().to_string();
}

// A name may recur in a nested object or in sibling array elements, but not twice within one
// object. In the third text the outer "k" is harmless, and the pair inside "x" causes the
// rejection, so the check has to reach every depth.
TEST(StrictJson, DuplicatesAreScopedPerObject) {
  EXPECT_TRUE(parse_json_unique_keys(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
  EXPECT_FALSE(parse_json_unique_keys(R"({"a":1,"b":[{"c":1,"c":2}]})"));
  EXPECT_FALSE(parse_json_unique_keys(R"([{"k":1},{"x":{"k":1,"k":1}}])"));
  auto ok = parse_json_unique_keys(R"({"z":1,"a":2})");
  ASSERT_TRUE(ok);
  // Parsing keeps z before a instead of sorting the names.
  EXPECT_EQ(dump_compact(*ok), R"({"z":1,"a":2})");
}

TEST(ToolResultExec, IntoExecResult) {
  struct Case {
    ToolResult result;
    bool ok;
    const char* text;
  };
  // Success yields the output, or "" if there is none, and drops the error and exit code. Failure
  // yields the error, or "Unknown error", and drops the output. A present exit code goes in front
  // as a marker: 127 gives "__EXIT_CODE:127__ " before the message, while without a code there is
  // no marker.
  const Case cases[] = {
      {ToolResult{true, "out", "ignored", 1}, true, "out"},
      {ToolResult{true, std::nullopt, "error text", std::nullopt}, true, ""},
      {ToolResult::failure("bad"), false, "bad"},
      {ToolResult{false, "o", std::nullopt, std::nullopt}, false, "Unknown error"},
      {ToolResult{false, std::nullopt, std::nullopt, -1}, false, "__EXIT_CODE:-1__ Unknown error"},
      {ToolResult{false, std::nullopt, "命令失败", 127}, false, "__EXIT_CODE:127__ 命令失败"},
  };
  // Taken by value because the array is const and the conversion is called on an rvalue. Moving
  // out of c.result leaves c.ok and c.text usable for the checks.
  for (auto c : cases) {
    auto r = std::move(c.result).into_exec_result();
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(r ? *r : r.error(), c.text);
  }
}

TEST(ToolCallRecord, CopiesAreDeep) {
  ToolCall call{"call_1", "Read", Json{{"path", "a.txt"}}};
  ToolCall copy = call;
  // Writes through the copy. If the two calls shared their argument tree, the original's path
  // would change as well.
  copy.arguments["path"] = "b.txt";
  EXPECT_EQ(call.arguments["path"], "a.txt");
}

}  // namespace
}  // namespace velkor
