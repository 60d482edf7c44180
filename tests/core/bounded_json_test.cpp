#include "core/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

using namespace std::string_literals;

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(levels, '}');
}

std::string wide_object(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// What passes the limits reads as the plain reader reads it; what passes one is refused with the limit it
// passed, and nothing deep is ever built (the deep rows would overflow the stack of a recursive copy or
// destruction, so the test itself dies if the reader builds them).
TEST(BoundedJson, RefusesTextPastEachLimitBeforeBuildingIt) {
  const BoundedJsonLimits limits{.max_bytes = 8'000'000, .max_depth = 8, .max_object_members = 100};
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: read
  };
  const Case cases[] = {
      {"at the depth limit", nested_arrays(8), nullptr},
      {"objects at the depth limit", nested_objects(8), nullptr},
      {"one level deeper", nested_arrays(9), "nests deeper than 8 levels"},
      {"a hundred thousand arrays", nested_arrays(100'000), "nests deeper than 8 levels"},
      {"a million objects", nested_objects(1'000'000), "nests deeper than 8 levels"},
      {"at the member limit", wide_object(100), nullptr},
      {"one member more", wide_object(101), "more than 100 members"},
      {"over the size", std::string(8'000'001, ' '), "more than the 8000000 allowed"},
      {"a NUL byte", "{\"a\":1}\0"s, "NUL byte"},
      {"cut short", R"({"token":"t","cmd":)", "syntax error"},
      {"a scalar", "12", nullptr},
  };
  for (const auto& c : cases) {
    auto read = parse_bounded_json(c.text, limits);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().to_string();
      EXPECT_EQ(*read, Json::parse(c.text)) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().kind(), VelkorError::Kind::JSON) << c.name;
      EXPECT_NE(read.error().detail().find(c.refusal), std::string::npos) << c.name << ": " << read.error().detail();
    }
  }
}

TEST(BoundedJson, AWideArrayOfValuesIsNotLimitedByTheMemberCount) {
  std::string text = "[0";
  for (int i = 1; i < 1000; ++i) text += ",0";
  text += "]";
  auto read = parse_bounded_json(text, {.max_bytes = 1 << 20, .max_depth = 2, .max_object_members = 10});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), 1000u);
}

}  // namespace
}  // namespace velkor
