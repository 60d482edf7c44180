#include "web_tools/page_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::web {
namespace {

TEST(PageText, CharsetLabelIsReadFromTheFirstCharsetParameter) {
  struct Row {
    std::optional<std::string_view> value;
    std::optional<std::string> label;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"text/html", std::nullopt},
      {"text/html; charset=UTF-8", "UTF-8"},
      {"text/html; Charset=\"gbk\"", "gbk"},
      {"text/html; CHARSET='Shift_JIS'; q=1", "Shift_JIS"},
      {"text/html; charset=", std::nullopt},
      {"text/html; charset=\"\"", std::nullopt},
      {"text/html; charset=utf-8>", "utf-8"},
      {"text/html;charset=big5 ;x=y", "big5"},
      {"text/html; charset=koi8-r\tmore", "koi8-r"},
      {"text/html; charset=euc-kr\xC2\xA0x", "euc-kr"},         // U+00A0 ends the label
      {"text/html; charset=\xE3\x80\x80gbk", std::nullopt},     // U+3000 right after: empty label
      {"text/html; charset=; charset=utf-8", std::nullopt},     // only the first counts
      {"text/html; charset=w\xC3\xA9ird", "w\xC3\xA9ird"},      // non-ASCII kept as given
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.value.value_or("<none>")));
    EXPECT_EQ(charset_from_content_type(row.value), row.label);
  }
}

TEST(PageText, TrailingNewlineIsAddedOnceAndNeverToAnEmptyList) {
  std::vector<std::string> lines;
  ensure_trailing_newline(lines);
  EXPECT_TRUE(lines.empty());
  lines = {"# Title", "text"};
  ensure_trailing_newline(lines);
  ensure_trailing_newline(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"# Title", "text", ""}));
}

TEST(PageText, ElementStatsCountTextLinksParagraphsAndElements) {
  struct Row {
    const char* html;  // the first div is measured
    ElementStats stats;
  };
  const Row rows[] = {
      {"<div><p>Hello</p><a><span>World</span></a></div>", {10, 0, 1, 5}},
      {"<div></div>", {0, 0, 0, 2}},
      {"<div>  </div>", {0, 0, 0, 2}},
      // Link text counts in text_len too; only the link's own text children count as link text.
      {"<div><a href=x> go <b>deep</b></a> tail </div>", {10, 2, 0, 4}},
      {"<div><p>a<p>b<p>c</div>", {3, 0, 3, 5}},
      // Comments count for nothing; trimming is by Unicode white space (U+3000 here), lengths in bytes.
      {"<div><!-- comment --><p>\xE3\x80\x80\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x80</p></div>", {6, 0, 1, 3}},
      // A nested a inside a p inside an a (the parser reparents it), still counted per a.
      {"<div><a>x<p>y</p></a></div>", {2, 1, 1, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.html);
    const HtmlDocument doc = HtmlDocument::parse(row.html);
    const auto* div = doc.first_element("div");
    ASSERT_NE(div, nullptr);
    EXPECT_EQ(compute_element_stats(*div), row.stats);
  }
}

TEST(PageText, ElementStatsReachEveryLevelOfADeeplyNestedPage) {
  constexpr int kDepth = 4000;
  std::string html = "<div>";
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "x";
  const HtmlDocument doc = HtmlDocument::parse(html);
  const auto* div = doc.first_element("div");
  ASSERT_NE(div, nullptr);
  const ElementStats stats = compute_element_stats(*div);
  EXPECT_EQ(stats.text_len, 1u);
  EXPECT_EQ(stats.elements, kDepth + 2u);
}

}  // namespace
}  // namespace velkor::web
