#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace velkor::text {
namespace {

TEST(Unicode, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim("\u3000\u0085 a b\u00a0\u2029\t"), "a b");
  EXPECT_EQ(trim_start("\u200bx"), "\u200bx");  // zero-width space is no White_Space
  EXPECT_EQ(trim_end("x\u1680\u205f"), "x");
  EXPECT_EQ(trim("\xe3\x80"), "\xe3\x80");  // ill-formed bytes stay
  EXPECT_TRUE(ends_with_white_space("a\u202f"));
  EXPECT_FALSE(starts_with_white_space(""));
}

TEST(Unicode, DecodesOrReplacesOneCharacter) {
  EXPECT_EQ(decode_at("\xe4\xb8\xad", 0).value, U'中');
  EXPECT_EQ(decode_at("\xe4\xb8\xad", 0).length, 3u);
  EXPECT_EQ(decode_at("\xe4\xb8x", 0).value, U'\uFFFD');
  EXPECT_EQ(decode_at("\xe4\xb8x", 0).length, 2u);
  EXPECT_EQ(decode_at("\xc0\xaf", 0).length, 1u);  // overlong lead byte
  EXPECT_EQ(decode_at("\xed\xa0\x80", 0).length, 1u);  // surrogate
}

TEST(Unicode, LowercasesWithFullMappings) {
  EXPECT_EQ(to_lower("HeLLo ÀÉ"), "hello àé");
  EXPECT_EQ(to_lower("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("中文ＡＢＣ"), "中文ａｂｃ");
  EXPECT_EQ(to_lower("A\xff"), "a\uFFFD");
}

TEST(Unicode, AlphanumericCoversLettersAndNumbers) {
  for (const char32_t c : {U'a', U'É', U'中', U'٣', U'Ⅻ', U'½', U'ー'}) EXPECT_TRUE(is_alphanumeric(c)) << +c;
  for (const char32_t c : {U'_', U'-', U' ', U'。', U'😀', U'$'}) EXPECT_FALSE(is_alphanumeric(c)) << +c;
}

}  // namespace
}  // namespace velkor::text
