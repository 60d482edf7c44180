#include "text/segmenter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::text {
namespace {

using Words = std::vector<std::string>;

TEST(Segment, SearchWordsOfTexts) {
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      // without Chinese: runs of word characters, stop words and one-byte runs dropped
      {"How to install Python?", {"install", "python"}},
      {"well-known_api v2", {"well-known_api", "v2"}},
      {"x y z", {}},
      {"Café É x", {"café", "é"}},  // the length rule counts bytes here
      {"ΟΔΟΣ résumé", {"οδος", "résumé"}},
      {"", {}},
      {" \t\u3000\n", {}},
      // with Chinese: the segmenter's pieces, lowercased, particles stripped, one-character pieces dropped
      {"请问怎么安装Python呢", {"安装", "python"}},
      {"please帮我安装Python", {"安装", "python"}},
      {"How to用Python读取Excel文件的内容", {"python", "读取", "excel", "文件", "内容"}},
      {"这个问题解决了吗", {"这个", "问题", "解决"}},
      {"目的地在哪里呢", {"目的地", "哪里"}},
      {"你好了吗", {}},
      {"北京 北京", {"北京", "北京"}},
      // a Windows line break is one piece of two characters, but no word
      {"第一行\r\n第二行", {"第一行", "第二行"}},
  };
  for (const auto& c : cases) EXPECT_EQ(segment(c.text), c.words) << c.text;
}

TEST(Segment, FtsTextJoinsWithTwoSpaces) {
  EXPECT_EQ(segment_for_fts("How to install Python?"), "install  python");
  EXPECT_EQ(segment_for_fts("安装Python"), "安装  python");
  EXPECT_EQ(segment_for_fts("   "), "");
  EXPECT_EQ(segment_for_fts("the"), "");
}

TEST(StripTrailingGlue, RemovesParticlesFromTheEnd) {
  EXPECT_EQ(strip_trailing_glue("好了吗"), "好");
  EXPECT_EQ(strip_trailing_glue("的"), "的");
  EXPECT_EQ(strip_trailing_glue("目的地"), "目的地");
  EXPECT_EQ(strip_trailing_glue("了了"), "了");
  EXPECT_EQ(strip_trailing_glue("是的啊吧呢"), "是");
  EXPECT_EQ(strip_trailing_glue(""), "");
}

}  // namespace
}  // namespace velkor::text
