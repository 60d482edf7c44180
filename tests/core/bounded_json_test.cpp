#include "core/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/strict_json.hpp"

namespace velkor {
namespace {

std::string nest(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Depth is counted on the text as the reader will see it: brackets inside strings, escaped quotes included,
// are not levels; closing brackets give levels back.
TEST(BoundedJson, CountsDepthAsTheReaderSeesIt) {
  const JsonLimits limits{.max_depth = 3, .max_bytes = 1024};
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"at the limit", nest(3), true},
      {"one past the limit", nest(4), false},
      {"objects one past the limit", nest(4, "{\"a\":", "}"), false},
      {"siblings at the limit", "[[[1]],[[2]],{\"a\":[3]}]", true},
      {"brackets in a string", R"([["[[[[{{{{"]])", true},
      {"escaped quote keeps the string open", R"([["\"[[[["]])", true},
      {"escaped backslash closes the string", R"([["\\"],[[[1]]]])", false},
      {"unbalanced closers do not lend depth", "]]]]" + nest(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loose = parse_bounded_json(c.text, limits);
    const auto unordered = parse_bounded_json_unordered(c.text, limits);
    EXPECT_EQ(loose.has_value(), c.read) << (loose ? "" : loose.error().to_string());
    EXPECT_EQ(unordered.has_value(), c.read);
    EXPECT_EQ(accepts_bounded_json(c.text, limits), c.read);
    if (!c.read) {
      EXPECT_NE(loose.error().to_string().find("deeper than 3 levels"), std::string::npos) << loose.error().to_string();
    }
  }
}

TEST(BoundedJson, RefusesTextOverTheSizeLimitNamingIt) {
  const JsonLimits limits{.max_depth = 8, .max_bytes = 10};
  EXPECT_TRUE(parse_bounded_json(R"(["123456"])", limits));  // exactly 10 bytes
  const auto over = parse_bounded_json(R"(["1234567"])", limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), VelkorError::Kind::JSON);
  EXPECT_NE(over.error().to_string().find("11 bytes is larger than the limit of 10 bytes"), std::string::npos)
      << over.error().to_string();
}

// A text of a few hundred kilobytes nesting 100,000 levels read fine but overflowed the stack when the value
// was copied or written out. Every reader, with the default limits, refuses it; a value at the default
// depth survives both.
TEST(BoundedJson, DefaultReadersRefuseDeepTextAndKeepWhatTheyReadUsable) {
  const std::string deep = nest(100'000, "{\"a\":", "}");
  EXPECT_FALSE(parse_json(deep));
  EXPECT_FALSE(parse_json_unordered(deep));
  EXPECT_FALSE(parse_json_unique_keys(deep));
  EXPECT_FALSE(accepts_bounded_json(deep));

  const auto deepest = parse_json(nest(kJsonMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  const Json copy = *deepest;
  EXPECT_EQ(dump_compact(copy), nest(kJsonMaxDepth));
  EXPECT_FALSE(parse_json(nest(kJsonMaxDepth + 1)));
}

}  // namespace
}  // namespace velkor
