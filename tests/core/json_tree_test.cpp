/*
 * Parses small JSON texts into a JsonTree and checks that members stay in written order, with
 * repeated names kept and numbers told apart by kind. Text that is malformed or nested too deep
 * gives an error, and a tree built from a parsed Json value has the same shape.
 */
#include "core/json_tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

TEST(JsonTree, KeepsOrderRepeatsAndNumberKinds) {
  auto t = parse_json_tree(R"({"b":1,"a":-2,"b":1.5,"s":"x","n":null,"l":[true,18446744073709551615]})");
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->members.size(), 6u);
  EXPECT_EQ(t->members[0].name, "b");
  EXPECT_EQ(t->members[0].value.type, JsonTree::Type::Unsigned);
  EXPECT_EQ(t->members[1].value.type, JsonTree::Type::Integer);
  EXPECT_EQ(t->members[1].value.integer, -2);
  EXPECT_EQ(t->members[2].name, "b");
  EXPECT_EQ(t->members[2].value.type, JsonTree::Type::Float);
  EXPECT_EQ(t->members[3].value.text, "x");
  EXPECT_EQ(t->members[4].value.type, JsonTree::Type::Null);
  const auto& list = t->members[5].value;
  ASSERT_EQ(list.elements.size(), 2u);
  EXPECT_TRUE(list.elements[0].boolean);
  // 2^64 - 1 is the largest 64-bit value. Passing through a double would round it to 2^64, so this
  // also proves that it is held exactly.
  EXPECT_EQ(list.elements[1].unsigned_, 18446744073709551615u);
}

TEST(JsonTree, RefusesWhatTheBoundedReaderRefuses) {
  // The explicit length 8 keeps the trailing NUL after the 7 characters of valid JSON; without it
  // the string would end before the NUL and parse.
  for (std::string text : {std::string("{\"a\":1} x"), std::string("[1,]"), std::string("{\"a\":1}\0", 8),
                           std::string(300, '[') + std::string(300, ']'), std::string("")})
    EXPECT_FALSE(parse_json_tree(text)) << text.substr(0, 20);
  EXPECT_TRUE(parse_json_tree(" [ ] \n"));
}

TEST(JsonTree, OfAParsedValue) {
  const Json v = Json::parse(R"({"z":[1,-1,0.5,"s",null,{"k":false}]})");
  const JsonTree t = json_tree_of(v);
  ASSERT_EQ(t.members.size(), 1u);
  const auto& e = t.members[0].value.elements;
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].type, JsonTree::Type::Unsigned);
  EXPECT_EQ(e[1].type, JsonTree::Type::Integer);
  EXPECT_EQ(e[2].number, 0.5);
  EXPECT_EQ(e[3].text, "s");
  EXPECT_EQ(e[4].type, JsonTree::Type::Null);
  EXPECT_EQ(e[5].members[0].name, "k");
}

}  // namespace
}  // namespace velkor
