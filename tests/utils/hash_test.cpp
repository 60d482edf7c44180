#include "utils/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

std::string bytes_upto(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Key of the reference vectors: bytes 00..0f, little-endian.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Values from an independent implementation (checked against the published SipHash-2-4 vector with its
// round counts set to 2 and 4). Lengths cover the empty input, a tail of every size and whole blocks.
TEST(SipHash13, MatchesIndependentImplementation) {
  struct Case {
    std::string input;
    std::uint64_t zero_keys;
    std::uint64_t keyed;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL, 0xabac0158050fc4dcULL},
      {"a", 0x407448d2b89b1813ULL, 0x1c2697ab786a6237ULL},
      {"abc", 0xc03bc3a0042630f2ULL, 0x6fce24e8af8146ebULL},
      {"hello world", 0xb1b1f2e707e4ac8aULL, 0xab492b52ffa74d7bULL},
      {bytes_upto(7), 0x2f098ab0c751325aULL, 0xd3927d989bb11140ULL},
      {bytes_upto(8), 0xead411e67ebe2eeaULL, 0x369095118d299a8eULL},
      {bytes_upto(15), 0xf30eb725bb91c9eaULL, 0xd320d86d2a519956ULL},
      {bytes_upto(16), 0x8972188433a5c5b7ULL, 0xcc4fdd1a7d908b66ULL},
      {bytes_upto(64), 0x75e05fd5bbc870c6ULL, 0xf17997ec4b4a6065ULL},
      {"/home/u/\xe9\xa1\xb9\xe7\x9b\xae\xff", 0xfeed92ad019344f0ULL, 0xce6ba438e6bd6ff3ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(siphash13(c.input), c.zero_keys);
    EXPECT_EQ(siphash13(c.input, 0, 0), c.zero_keys);
    EXPECT_EQ(siphash13(c.input, kK0, kK1), c.keyed);
  }
}

TEST(SipHash13, EmbeddedZeroBytesCount) {
  EXPECT_NE(siphash13(std::string("a\0", 2)), siphash13("a"));
}

TEST(Fnv1a64, KnownVectors) {
  struct Case {
    std::string input;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"abc", 0xe71fa2190541574bULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.input), c.hash) << c.input;
}

}  // namespace
}  // namespace velkor
