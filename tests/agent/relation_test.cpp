/*
 * Pins how RelationConfig::parse reads JSON text: absent keys become empty strings and unknown
 * ones are dropped, while a wrong type or malformed text fails the whole parse.
 */
#include "agent/relation.hpp"

#include <gtest/gtest.h>

namespace velkor::agent {
namespace {

TEST(RelationConfig, MissingKeysAreEmptyUnknownKeysIgnored) {
  auto r = RelationConfig::parse(R"({"assistantName":"小维","extra":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (RelationConfig{.assistant_name = "小维", .user_label = "", .persona = ""}));
  // Writing back puts out empty fields too, and the unknown key is gone.
  EXPECT_EQ(dump_compact(Json(*r)), R"({"assistantName":"小维","userLabel":"","persona":""})");
}

TEST(RelationConfig, RefusesNonStringsRepeatedKeysAndNonObjects) {
  for (const char* text : {R"({"persona":3})", R"({"userLabel":"a","userLabel":"b"})", R"("x")", "{"}) {
    EXPECT_FALSE(RelationConfig::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velkor::agent
