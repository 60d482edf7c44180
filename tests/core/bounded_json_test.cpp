#include "core/bounded_json.hpp"

#include <gtest/gtest.h>

#include <iterator>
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
  const JsonLimits limits{.max_depth = 8, .max_bytes = 8'000'000, .max_object_members = 100};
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
      {"over the size", std::string(8'000'001, ' '), "larger than the limit of 8000000 bytes"},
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
  auto read = parse_bounded_json(text, {.max_depth = 2, .max_bytes = 1 << 20, .max_object_members = 10});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), 1000u);
}

// An object's members went in through the ordered map's insert, which scans every member before it: a
// body of 2 MB holding one object took minutes before any check of who sent it. Members now go in as read,
// in the order written, and a name given twice ends with its first place and its last value, as before.
TEST(BoundedJson, ReadsAWideObjectInOneLinearPassKeepingItsOrder) {
  constexpr std::size_t kMembers = 200'000;
  std::string text = "{";
  for (std::size_t i = 0; i < kMembers; ++i) {
    // Descending names, so an order kept by sorting would show.
    text += (i ? ",\"k" : "\"k") + std::to_string(kMembers - i) + "\":" + std::to_string(i);
  }
  text += ",\"k7\":\"again\"}";
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  const auto read = parse_json(text);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), kMembers);
  EXPECT_EQ(read->begin().key(), "k200000");
  EXPECT_EQ(std::prev(read->end()).key(), "k1");
  EXPECT_EQ((*read)["k7"], "again");
  EXPECT_EQ(std::next(read->begin(), kMembers - 7).key(), "k7");
  const auto strict = parse_json_unique_keys(text);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().detail().find("duplicate member \"k7\""), std::string::npos) << strict.error().detail();
}

std::string members_in_order(const Json& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += it.key() + "=" + dump_compact(it.value()) + " ";
  return out;
}

TEST(BoundedJson, NamesGivenTwiceEndWithTheFirstPlaceAndTheLastValue) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  many += "\"end\":{\"x\":1,\"x\":[2]}}";
  std::string many_expected;
  for (int i = 0; i < 20; ++i) many_expected += "m" + std::to_string(i) + "=" + std::to_string(i + 20) + " ";
  many_expected += R"(end={"x":[2]} )";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"no repeat", R"({"b":1,"a":2})", "b=1 a=2 "},
      {"a repeat", R"({"a":1,"b":2,"a":3})", "a=3 b=2 "},
      {"three times", R"({"a":1,"a":{"n":1},"b":0,"a":null})", "a=null b=0 "},
      {"repeats past the scanned size", many, many_expected},
      {"inside an array", R"([{"a":1,"a":2},{"a":3}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_json(c.text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, Json::parse(c.text));
    if (read->is_object()) {
      EXPECT_EQ(members_in_order(*read), c.expected);
    }
  }
}

}  // namespace
}  // namespace velkor
