// Term correction: exact and near matches, what must stay as dictated, and the user's word list.

#include <gtest/gtest.h>

#include "speech/dict.hpp"

namespace velkor::speech {
namespace {

TEST(TermCorrection, SnapsTokensToTerms) {
  const auto& dict = builtin_terms();
  ASSERT_EQ(dict.size(), 74U);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"用 Docker 部署", "用 docker 部署"},
      {"kubernates", "kubernetes"},       // distance 1
      {"kubermetis", "kubernetes"},       // distance 2
      {"kubernetis-x", "kubernetis-x"},   // distance 3
      {"jason", "json"},                  // one edit for a four-byte term
      {"gitlap", "gitlab"},
      {"gitlub", "github"},               // a tie goes to the earlier term
      {"ab IO", "ab IO"},                 // too short
      {"utf-8 3.14", "utf-8 3.14"},
      {"docker-compose", "docker-compose"},
      {"ReAct TypeScript API", "react typescript api"},
      {"你好，世界", "你好，世界"},
      // Near matches only for longer tokens that are not everyday words: these stay as dictated.
      {"get the tokens", "get the tokens"},
      {"gut", "gut"},
      {"it was taken", "it was taken"},
      {"the content is ready", "the content is ready"},
      {"builds and commits", "builds and commits"},
      {"commmit 到 githab", "commit 到 github"},
  };
  for (const Case& c : cases) EXPECT_EQ(correct_with(c.in, dict), c.out) << c.in;
}

TEST(TermCorrection, AddsTheUsersWordsOnce) {
  const auto dict = build_dictionary("# comment\r\n\n  Vue  \nvue\nGitHub\r\nTensorFlow\n");
  ASSERT_EQ(dict.size(), 76U);
  EXPECT_EQ(dict[74], "Vue");
  EXPECT_EQ(dict[75], "TensorFlow");
  EXPECT_EQ(correct_with("vue 和 tensorflw", dict), "Vue 和 TensorFlow");
  EXPECT_EQ(correct_with("GITHUB", dict), "github");
}

}  // namespace
}  // namespace velkor::speech
