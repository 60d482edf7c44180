#include "core/strict_json.hpp"

#include <gtest/gtest.h>

#include "core/bounded_json.hpp"

#include <string>

#include "utils/json.hpp"

namespace velkor {
namespace {

using namespace std::string_literals;

// nlohmann's reader stops at a NUL byte as if the input ended there, so a valid document with anything
// after a NUL used to read as valid. Both readers refuse it; text without NUL reads as before.
TEST(JsonReaders, RefuseANulByteAnywhere) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"document then NUL then junk", "{\"a\":1}\0{\"b\""s, false},
      {"document then NUL", "{\"a\":1}\0"s, false},
      {"NUL inside a string", "{\"a\":\"x\0y\"}"s, false},
      {"NUL before the document", "\0{}"s, false},
      {"NUL then a duplicate member", "{\"a\":1}\0{\"a\":1,\"a\":2}"s, false},
      {"plain document", "{\"a\":1}"s, true},
      {"escaped NUL in a string", R"({"a":"x\u0000y"})"s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loose = parse_json(c.text);
    const auto strict = parse_json_unique_keys(c.text);
    EXPECT_EQ(loose.has_value(), c.valid);
    EXPECT_EQ(strict.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_NE(loose.error().to_string().find("NUL"), std::string::npos) << loose.error().to_string();
    }
  }
}

// Inputs a length-limited fuzzer does not reach: nesting far deeper than any record, and a megabyte
// string. Each reader answers with a value or an error; none may exhaust the stack.
TEST(JsonReaders, DeepNestingAndLongInputsAreAnswered) {
  constexpr std::size_t kDepth = 100'000;
  const auto nested = [&](std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < kDepth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < kDepth; ++i) text += close;
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"deep arrays", nested("[", "]")},
      {"deep objects", nested("{\"a\":", "}")},
      {"deep arrays left open", std::string(kDepth, '[')},
      {"megabyte string", "[\"" + std::string(1 << 20, 'x') + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loose = parse_json(c.text);
    const auto strict = parse_json_unique_keys(c.text);
    EXPECT_EQ(loose.has_value(), strict.has_value());
  }
}

// A repeated name is found as its object closes, by sorting the object's names (a set of seen names could
// be flooded with names that collide in its hash); the one named is the repeat read first.
TEST(JsonReaders, TheStrictReaderNamesTheRepeatReadFirst) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"w" + std::to_string(39 - i) + "\":" + std::to_string(i) + ",";
  wide += "\"w30\":0,\"w2\":0}";
  struct Case {
    const char* name;
    std::string text;
    const char* repeated;  // nullptr: read
  };
  const Case cases[] = {
      {"two repeats", R"({"b":1,"a":1,"b":2,"a":2})", "b"},
      {"the later name repeated sooner", R"({"a":1,"b":1,"b":2,"a":2})", "b"},
      {"past the scanned size", wide, "w30"},
      {"inner object first", R"({"x":{"k":1,"k":2},"x":3})", "k"},
      {"none", R"({"b":1,"a":{"b":2}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_json_unique_keys(c.text);
    ASSERT_EQ(read.has_value(), c.repeated == nullptr);
    if (c.repeated != nullptr) {
      EXPECT_EQ(read.error().detail(), "duplicate member \"" + std::string(c.repeated) + "\"") << read.error().detail();
    }
  }
}

// A map keyed by name may name an entry twice (the later one counts) while every record stays strict: only
// the top-level member given as the map settles its repeats, not a member of that name deeper down.
TEST(JsonReaders, OneTopLevelMapSettlesItsRepeats) {
  const struct {
    const char* name;
    std::string text;
    const char* read;  // compact form, or null when refused
  } cases[] = {
      {"entry named twice", R"({"m":{"a":1,"b":2,"a":3},"x":1})", R"({"m":{"a":3,"b":2},"x":1})"},
      {"record inside an entry", R"({"m":{"a":{"k":1,"k":2}}})", nullptr},
      {"the map itself twice", R"({"m":{},"m":{}})", nullptr},
      {"a member of that name deeper down", R"({"x":{"m":{"a":1,"a":2}}})", nullptr},
      {"an array under that name", R"({"m":[{"a":1,"a":2}]})", nullptr},
      {"another top-level member", R"({"n":{"a":1,"a":2}})", nullptr},
      {"the second of two maps", R"({"m":{"a":1},"n":1,"q":{"m":{"z":1,"z":2}}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_json_unique_keys(c.text, "m");
    ASSERT_EQ(read.has_value(), c.read != nullptr) << (read ? read->dump() : read.error().to_string());
    if (c.read != nullptr) {
      EXPECT_EQ(read->dump(), c.read);
    }
    EXPECT_FALSE(parse_json_unique_keys(c.text).has_value()) << "without the exception every repeat is refused";
  }
}

}  // namespace
}  // namespace velkor
