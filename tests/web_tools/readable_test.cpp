#include "web_tools/readable.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>

#include "support/child_peak.hpp"
#include "support/unfolding_inputs.hpp"
#include "support/temp_env.hpp"
#include "utils/utf8.hpp"
#include "web_tools/page_text.hpp"

namespace velkor::web {
namespace {

std::string words(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "lorem ipsum ";
  return out.substr(0, bytes);
}

TEST(Readable, RendersBlocksAsMarkdownLikeText) {
  const struct {
    std::string name;
    std::string html;
    std::string text;
  } cases[] = {
      {"paragraph with inline parts", "<body><p>Hello <b>brave</b> new<br>world</p></body>", "Hello brave new   world"},
      {"headings end blocks", "<body><div><h2>Title</h2><p>Body</p></div></body>", "## Title\n\nBody"},
      {"lists", "<body><ul><li>one</li><li></li><li>two <a href='/x'>x</a></li></ul></body>",
       "- one\n- two [x](/x)"},
      {"table rows with a blank line between", "<body><table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td></td><td>d</td></tr></table></body>",
       "| a | b |\n\n| c | d |"},
      {"links: relative kept, fragment and script plain, nav dropped",
       "<body><div><a href='/about'>About</a><a href='#top'>Top</a><a href='javascript:x()'>Run</a>"
       "<a href='/2'>Next page</a><a rel='next' href='/3'>More</a></div></body>",
       "[About](/about)\nTop\nRun"},
      {"a nav link inside a paragraph is kept", "<body><p><a href='/2'>Next page</a></p></body>", "[Next page](/2)"},
      {"images, code, pre and quotes",
       "<body><div><img alt='Logo'><p>use <code>ls -l</code></p><pre>a\n  b</pre><blockquote>said</blockquote></div></body>",
       "[图片: Logo]\nuse `ls -l`\n\n```\na\n  b\n```\n\n> said"},
      {"definition lists", "<body><dl><dt>Term</dt><dd>Meaning</dd></dl></body>", "Term\n    → Meaning"},
      {"furniture is left out",
       "<body><div><nav><p>menu</p></nav><p>kept</p><div class='ad'><p>buy</p></div><div class='ad-banner'><p>shown</p></div>"
       "<script>x()</script><footer><p>foot</p></footer></div></body>",
       "kept\n\nshown"},
      {"loose text in a div renders to nothing", "<body><div>just loose text</div></body>", ""},
      {"no body: tags stripped", "<frameset><frame src=a></frameset>", ""},
      {"no body: scripts and styles go, tags become spaces, entities are read once each in turn",
       "<frameset><frame src=a></frameset>x&amp;lt;<b>y</b><SCRIPT type=a>z()</script><style>p{}</STYLE>\t&quot;q&#39; ",
       "x< y \"q'"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_readable(c.html, 30000), c.text) << c.name;
}

TEST(Readable, ChoosesTheContentRegion) {
  const std::string long_text = words(2000);
  // An article of 40 bytes is passed over for a main of 2000.
  const std::string short_article = "<body><article><p>" + words(40) + "</p></article><main><p>" + long_text +
                                    "</p></main></body>";
  EXPECT_EQ(extract_readable(short_article, 30000), std::string(trim_white_space(long_text)));
  // Only the first match of a selector counts: a short first .post falls through to the next selector.
  const std::string posts = "<body><div class='post'><p>tiny</p></div><div class='post'><p>" + long_text +
                            "</p></div><div class='markdown-body'><p>readme text that is long enough to be chosen "
                            "as the page's content</p></div></body>";
  EXPECT_EQ(extract_readable(posts, 30000), "readme text that is long enough to be chosen as the page's content");
  // A root found by a selector is still subject to the class test.
  EXPECT_EQ(extract_readable("<body><div class='post sidebar'><p>" + long_text + "</p></div></body>", 30000), "");
  // Without a selector match, the structure is scored from the body down: the sidebar loses to the text.
  const std::string scored = "<body><div><div id='side' class='sidebar'><p><a href='/a'>link</a></p></div>"
                             "<div id='story'><p>" + long_text + "</p><p>second paragraph</p></div></div></body>";
  EXPECT_EQ(extract_readable(scored, 30000), std::string(trim_white_space(long_text)) + "\n\nsecond paragraph");
}

TEST(Readable, LimitsTheLengthInCharacters) {
  const std::string text(12000, 'x');
  EXPECT_EQ(extract_readable("<body><p>" + text + "</p></body>", 10000),
            std::string(10000, 'x') + "...\n\n[Truncated: 12000 chars total, 10000 returned]");
  EXPECT_EQ(extract_readable("<body><p>文字</p></body>", 1), "文...\n\n[Truncated: 2 chars total, 1 returned]");
  EXPECT_EQ(extract_readable("<body><p>ab</p></body>", 0), "...\n\n[Truncated: 2 chars total, 0 returned]");
}

TEST(Readable, HostileNestingIsCutBeforeParsing) {
  std::string deep = "<body><p>before</p>";
  for (int i = 0; i < 200'000; ++i) deep += "<div><span>";
  deep += "deep text";
  const auto cut = nesting_cut(deep);
  EXPECT_LT(cut, deep.size());
  EXPECT_EQ(extract_readable(deep, 30000), "before");
  // Ordinary pages keep all of their text: unclosed paragraphs and list items hold no level open.
  std::string flat = "<body><ul>";
  for (int i = 0; i < 5000; ++i) flat += "<li>item<p>para<br><img src=x>";
  EXPECT_EQ(nesting_cut(flat), flat.size());
  // Script text is not markup, and tags the parser closes itself hold no level.
  const std::string mixed = "<div><script><div><div><div></script><p><div><div>";
  EXPECT_EQ(nesting_cut(mixed, 2), mixed.rfind("<div>"));
}

// The parser checks every attribute of a tag against those before it: one tag of a megabyte of attributes
// took minutes. The page is read up to the first tag past the limits, its text before that kept; quoted
// values are read as the parser reads them, so a '>' inside one neither ends the tag nor hides the count.
TEST(Readable, TagsOfManyAttributesAreCutBeforeParsing) {
  const auto attributes = [](std::size_t n, std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=" + std::string(value);
    return out;
  };
  const std::string before = "<body><p>before</p>";
  struct Case {
    const char* name;
    std::string html;
    bool cut;  // at the tag after `before`
  };
  const Case cases[] = {
      {"at the limit", before + "<div" + attributes(256, "1") + ">after</div>", false},
      {"one more", before + "<div" + attributes(257, "1") + ">after</div>", true},
      {"a megabyte of them", before + "<div" + attributes(100'000, "x") + ">after</div>", true},
      {"quoted '>' hides no attribute", before + "<div" + attributes(300, "'>'") + ">after</div>", true},
      {"a long inline image", before + "<img src='data:image/png;base64," + std::string(900'000, 'A') + "'><p>after</p>", false},
      {"a tag longer than allowed", before + "<img src='" + std::string((1 << 20) + 1, 'A') + "'><p>after</p>", true},
      {"never closed", before + "<div" + attributes(1000, "1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markup_cut(c.html), c.cut ? before.size() : c.html.size());
  }
  EXPECT_EQ(extract_readable(cases[2].html, 30000), "before");
}

// Pages of 5 MiB that a parser turns into a gigabyte: NUL bytes (two parse errors each, once all kept), and
// tags with nothing between them (a tree node each, a hundred bytes and more). Read in a child process: the
// NUL page costs under four times its bytes, a page of tags is read as far as a tree of four times its bytes
// holds (here, under the sanitizers, whose allocator makes each of the tree's small pieces three or four
// times its size, the reading of that tree within twenty; bench/hostile measures the release build); the
// ordinary page beside them is read whole.
TEST(Readable, HostilePagesAreParsedWithinFourTimesTheirBytes) {
  constexpr std::size_t kPage = 5 * velkor::testing::kMiB;
  const auto repeated = [](std::string_view unit) { return velkor::testing::repeated_page(unit, kPage); };
  const std::string ordinary = velkor::testing::read_file(velkor::testing::fixture("web/pages/blog_post.html"));
  const struct {
    const char* name;
    std::string page;
    std::uint64_t peak;
  } cases[] = {
      {"NUL bytes", std::string(kPage, '\0'), 4 * kPage},
      {"line breaks", repeated("<br>"), 20 * kPage},
      {"paragraphs of one letter", repeated("<p>x"), 20 * kPage},
      {"links", repeated("<a href=x>y</a>"), 20 * kPage},
      {"an ordinary page", ordinary, 8 * velkor::testing::kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = velkor::testing::cost_in_child([&] { return extract_readable(c.page, 30000); }, std::chrono::seconds(60));
    std::printf("%-66s peak %5.1f MiB, %6lld ms\n", c.name, static_cast<double>(cost.peak_bytes) / (1 << 20),
                static_cast<long long>(cost.took.count()));
    ASSERT_TRUE(cost.finished) << cost.took.count() << " ms";
    EXPECT_LE(cost.peak_bytes, c.peak) << cost.peak_bytes / velkor::testing::kMiB << " MiB";
    EXPECT_EQ(cost.answer, extract_readable(c.page, 30000));
  }
  EXPECT_NE(extract_readable(ordinary, 30000).find("which was the real goal all along."), std::string::npos);
}

TEST(Readable, LooksLikeHtmlWhenAListedTagOpens) {
  const struct {
    std::string text;
    bool html;
  } cases[] = {{"plain text", false}, {"a <P> b", true}, {"<br/>", true}, {"x <pre>code</pre>", false},
               {"<a", true},          {"<h7>", false},   {"<SPAN class=x>", true}, {"a < b", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_html(c.text), c.html) << c.text;
}

}  // namespace
}  // namespace velkor::web
