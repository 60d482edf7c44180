#include "utils/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Validity, RejectsEveryIllFormedShape) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 é 😀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // truncated
      {"\x80", false},              // stray continuation
      {"\xFF", false},
      // After and across stretches of ASCII read eight bytes at a time.
      {"abcdefgh\xFF", false},
      {"abcdefghijklmno\xFF", false},
      {"abcdefg\xE4\xB8\xADhijklmnop", true},
      {"abcdefg\xE4\xB8hijklmnop", false},
      {"abcdefghijklmnopqrstuvwx\xED\xA0\x80", false},
      {"abcdefghijklmnopqrstuvwxyz0123456789", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Utf8Decode, DecodesOneCharacterOrItsIllFormedSubpart) {
  struct Case {
    std::string text;
    std::size_t at;
    char32_t value;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x中", 1, U'中', 3},
      {"😀", 0, U'😀', 4},
      {kFffd, 0, U'\uFFFD', 3},          // a real U+FFFD decodes as itself
      {"\xE4\xB8" "x", 0, U'\uFFFD', 2},  // truncated: lead plus the one fitting continuation
      {"\xC0\xAF", 0, U'\uFFFD', 1},      // overlong lead byte
      {"\xED\xA0\x80", 0, U'\uFFFD', 1},  // surrogate
      {"\x80", 0, U'\uFFFD', 1},
  };
  for (const auto& c : cases) {
    const DecodedChar ch = decode_char_at(c.text, c.at);
    EXPECT_EQ(ch.value, c.value) << ::testing::PrintToString(c.text);
    EXPECT_EQ(ch.length, c.length) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8Sanitize, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ok 中文", "ok 中文"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC0\x80", kFffd + kFffd},                 // C0 can never start a sequence
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},     // surrogate: the lead alone is the subpart
      {"\xE4\xB8" "a", kFffd + "a"},               // truncated 3-byte sequence is one subpart
      {"\xF0\x9F\x98", kFffd},                     // truncated at the end
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", kFffd + "😀"},
      {"\x80\x80", kFffd + kFffd},
  };
  for (const auto& c : cases) {
    const std::string got = sanitize_utf8(c.in);
    EXPECT_EQ(got, c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(got));
    // Counting agrees with the sanitised form, so a cut measured on either side matches.
    EXPECT_EQ(char_count(c.in), char_count(got)) << ::testing::PrintToString(c.in);
  }
}

// Latin-1 (an X STRING, a bare text/plain that is not UTF-8): each byte becomes the character of its code point.
TEST(Latin1, EachByteIsTheCharacterOfItsCodePoint) {
  EXPECT_EQ(latin1_to_utf8("plain ascii\n"), "plain ascii\n");
  EXPECT_EQ(latin1_to_utf8("Gr\xfc\xdf" "e caf\xe9"), "Grüße café");
  EXPECT_EQ(latin1_to_utf8(std::string_view("\x00\x7f\x80\xff", 4)), std::string("\x00\x7f\u0080\u00ff", 6));
  EXPECT_EQ(latin1_to_utf8(""), "");
}

TEST(Utf8Cuts, CountTakeAndLastWorkOnCharacters) {
  const std::string text = "a中😀é";  // 1 + 3 + 4 + 2 bytes
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars(text, 2), "a中");
  EXPECT_EQ(take_chars(text, 3), "a中😀");
  EXPECT_EQ(take_chars(text, 99), text);
  EXPECT_EQ(last_chars(text, 0), "");
  EXPECT_EQ(last_chars(text, 2), "😀é");
  EXPECT_EQ(last_chars(text, 99), text);
  // Invalid bytes never make a cut land inside a valid character.
  const std::string bad = "\xFF中\xE4\xB8" "b";
  EXPECT_EQ(char_count(bad), 4u);
  EXPECT_EQ(take_chars(bad, 2), "\xFF中");
  EXPECT_EQ(last_chars(bad, 2), "\xE4\xB8" "b");
}

TEST(Utf8Cuts, FloorCharBoundaryNeverSplitsACharacter) {
  const std::string text = "a中😀";  // boundaries at 0, 1, 4, 8
  const std::size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(floor_char_boundary(text, i), expected[i]) << i;
  EXPECT_EQ(floor_char_boundary(text, 100), text.size());
  // A run of stray continuation bytes: each is its own ill-formed character.
  const std::string stray = "a\x80\x80\x80\x80\x80";
  EXPECT_EQ(floor_char_boundary(stray, 5), 5u);
  // A truncated sequence is one character.
  const std::string truncated = "\xE4\xB8" "b";
  EXPECT_EQ(floor_char_boundary(truncated, 1), 0u);
  EXPECT_EQ(floor_char_boundary(truncated, 2), 2u);
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAndLeavesInvalidBytes) {
  struct Case {
    std::string in;
    std::string both;
    std::string end;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b", "  a b"},
      {"\u3000项目\u00a0", "项目", "\u3000项目"},
      {"   ", "", ""},
      {"", "", ""},
      {"x\xff ", "x\xff", "x\xff"},
      {"\xff", "\xff", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_end_white_space(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace velkor
