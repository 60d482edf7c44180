#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "embed/wordpiece.hpp"

namespace velkor::embed {
namespace {

// Tens of thousands of short tokens as a BERT vocabulary has them: ASCII pieces, "##" continuations, CJK
// characters, the empty token; one in 97 given a second time with another id.
std::vector<std::pair<std::string, std::uint32_t>> vocabulary_tokens() {
  static constexpr std::string_view kPieces[] = {"a", "b", "q", "z", "0", "7", "\xe4\xb8\xad", "\xe6\x96\x87", "'"};
  std::vector<std::pair<std::string, std::uint32_t>> tokens{{"", 0}};
  for (std::uint32_t i = 1; i < 30000; ++i) {
    std::string token = i % 3 == 0 ? "##" : "";
    for (std::uint32_t n = i; n > 0; n /= std::size(kPieces)) token += kPieces[n % std::size(kPieces)];
    tokens.emplace_back(token, i);
    if (i % 97 == 0) tokens.emplace_back(token, i + 100000);
  }
  return tokens;
}

// Every token is found with the id it was first given, and nothing else is found, whether the vocabulary was
// sized for them beforehand or grew token by token; checked against a map of the same tokens.
TEST(TokenVocabulary, FindsWhatAMapOfTheTokensFinds) {
  const auto tokens = vocabulary_tokens();
  std::map<std::string, std::uint32_t> expected;
  std::size_t bytes = 0;
  for (const auto& [token, id] : tokens) {
    expected.emplace(token, id);
    bytes += token.size();
  }
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized beforehand" : "grown");
    TokenVocabulary vocabulary;
    if (sized) vocabulary.reserve(tokens.size(), bytes);
    std::size_t added = 0;
    for (const auto& [token, id] : tokens) {
      const bool first = expected.at(token) == id;
      EXPECT_EQ(vocabulary.insert(token, id), first) << token;
      added += first ? 1 : 0;
    }
    EXPECT_EQ(vocabulary.size(), expected.size());
    EXPECT_EQ(added, expected.size());
    std::size_t found = 0;
    for (const auto& [token, id] : tokens) {
      for (const std::string& probe : {token, token + "a", token.substr(0, token.size() / 2), "#" + token}) {
        const auto it = expected.find(probe);
        const auto got = vocabulary.find(probe);
        if (it == expected.end()) {
          EXPECT_EQ(got, std::nullopt) << probe;
        } else {
          EXPECT_EQ(got, it->second) << probe;
          ++found;
        }
      }
    }
    EXPECT_GT(found, tokens.size());
  }
}

TEST(TokenVocabulary, EmptyFindsNothing) { EXPECT_EQ(TokenVocabulary().find("a"), std::nullopt); }

}  // namespace
}  // namespace velkor::embed
