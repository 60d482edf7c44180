// Reading values from outside without trusting their shape: edge cases the differential corpus does not
// reach (values nested beyond any workflow, which a command argument can carry).
#include <gtest/gtest.h>

#include "workflow/json_read.hpp"

namespace velkor::workflow {
namespace {

// Wraps an empty array depth times, so nested_arrays(2) is [[[]]], three levels. The loop moves
// the inner value outward and needs no recursion to build it.
Json nested_arrays(std::size_t depth) {
  Json v = Json::array();
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(ValueReaders, ADeeplyNestedArgumentIsRefusedNotWalked) {
  Json wf = Json::parse(R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","do":null}]})");
  wf["steps"][0]["do"] = nested_arrays(20000);
  auto r = read_workflow(wf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded");
  // read_action has no error result: what it cannot read comes back as a Custom action with the
  // reason in unread.
  const Action a = read_action(nested_arrays(20000));
  ASSERT_TRUE(std::holds_alternative<action::Custom>(a));
  EXPECT_EQ(std::get<action::Custom>(a).unread, "recursion limit exceeded");
  // Compares the position in the variant, so reordering the alternatives of Action affects this
  // line.
  EXPECT_TRUE(read_action(nested_arrays(100)).index() == 13);
}

TEST(TextReaders, PositionsAndTheUnplacedBareEnumeration) {
  auto empty = read_workflow(std::string_view(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(empty.error().line, 1u);
  auto multi = read_workflow(std::string_view("{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}"));
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().to_string(), "duplicate field `id` at line 3 column 6");
  EXPECT_EQ(multi.error().to_error().to_string(), "JSON error: duplicate field `id` at line 3 column 6");
  // The read succeeds, but the optional inside it is empty.
  auto status = read_optional_run_status("null");
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
}

}  // namespace
}  // namespace velkor::workflow
