// The tag scanners over single parts: Word paragraphs and tables, DrawingML slide text, OpenDocument
// paragraphs, slide names and relationship targets.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "office/readers.hpp"
#include "office/xml_scan.hpp"

namespace velkor::office::detail {
namespace {

// Props and text go in as they stand, so a case writes its own escaping, and empty props leave out
// the w:pPr element altogether.
std::string para(const std::string& props, const std::string& text) {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

std::string cell(const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; }

TEST(TagScan, TagTestAndAttributes) {
  // The name must end where the prefix does, which rules out w:pPr at 0, and the self-closing w:p
  // at 7 is passed over as it holds nothing. The tag with a blank before its bracket starts at 7 +
  // 6 = 13.
  EXPECT_EQ(find_tag_open("<w:pPr><w:p/><w:p >", "<w:p"), 13u);
  EXPECT_EQ(find_tag_open("<w:tab/><w:t>", "<w:t"), 8u);
  EXPECT_EQ(find_tag_open("<w:p", "<w:p"), std::nullopt) << "a prefix at the very end is no tag";
  EXPECT_EQ(attr_value("<x a='1' b=\"two\">", "b"), "two");
  EXPECT_EQ(attr_value("<x a='1'>", "a"), "1");
  // A value without quotes, or whose quote is never closed, counts as no attribute rather than as
  // a guess at where it ends.
  EXPECT_EQ(attr_value("<x a=1>", "a"), std::nullopt);
  EXPECT_EQ(attr_value("<x a=\"open>", "a"), std::nullopt);
  EXPECT_EQ(collect_w_t("<w:t>a</w:t><w:tab/><w:t xml:space=\"preserve\"> b</w:t>"), "a b");
  // The first run decodes to "a &" and the second is already plain "amp; b". Decoding the joined
  // text once more would turn it into "a & b".
  EXPECT_EQ(collect_w_t("<w:t>a &amp;</w:t><w:t>amp; b</w:t>"), "a &amp; b") << "each run's references are its own";
  EXPECT_EQ(md_table_row({"a", "b"}, 3), "| a | b |  |");
}

TEST(DocxMarkdown, ParagraphKindsAndTables) {
  struct Case {
    std::string name;
    std::string xml;
    std::string markdown;
  };
  // An outline level counts from zero, so 2 gives three hashes, while 6 would need a seventh,
  // which Markdown does not have, and stays plain text. Paragraphs inside one cell are joined with
  // nothing between them, and a pipe is escaped so that it cannot open a new column: "1|2" and "3"
  // become 1\|23. The first closing table tag ends the table, which is why "late" comes out as a
  // paragraph.
  const Case cases[] = {
      {"heading by style", para("<w:pStyle w:val=\"Heading2\"/>", "Intro"), "## Intro"},
      {"only the first digit counts", para("<w:pStyle w:val=\"heading12\"/>", "x"), "# x"},
      {"style without heading", para("<w:pStyle w:val=\"Title\"/>", "T"), "T"},
      {"outline level", para("<w:outlineLvl w:val=\"2\"/>", "deep"), "### deep"},
      {"outline level too deep", para("<w:outlineLvl w:val=\"6\"/>", "flat"), "flat"},
      {"list item", para("<w:numPr><w:ilvl w:val=\"0\"/></w:numPr>", "item"), "- item"},
      {"references read in a run", para("", "R&amp;D &lt;b&gt;"), "R&D <b>"},
      {"empty and self-closing paragraphs", "<w:p/>" + para("", " ") + para("", "x"), "x"},
      {"table with a short row and escaped cells",
       "<w:tbl><w:tr>" + cell(para("", "A")) + cell(para("", "B")) + "</w:tr><w:tr>" + cell(para("", "1|2") + para("", "3")) +
           "</w:tr></w:tbl>",
       "| A | B |\n|---|---|\n| 1\\|23 |  |"},
      {"table without cells", "<w:tbl><w:tr></w:tr></w:tbl>" + para("", "after"), "after"},
      {"nested table ends the outer one",
       "<w:tbl><w:tr>" + cell("<w:tbl><w:tr>" + cell(para("", "in")) + "</w:tr></w:tbl>") + "</w:tr><w:tr>" +
           cell(para("", "late")) + "</w:tr></w:tbl>",
       "| in |\n|---|\nlate"},
      {"unclosed paragraph ends the scan", para("", "kept") + "<w:p><w:r><w:t>lost", "kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(docx_markdown(c.xml), c.markdown) << c.name;
}

TEST(SlideText, RunsParagraphsAndBreaks) {
  EXPECT_EQ(extract_a_t_text("<a:p><a:r><a:t>Title</a:t></a:r></a:p><a:p><a:r><a:t>Point</a:t></a:r><a:r><a:t> one</a:t></a:r>"
                             "<a:br/><a:r><a:t>next</a:t></a:r></a:p>"),
            "Title\nPoint one\nnext");
  // The names a:tbl, a:tc and a:tab begin like a:t or a:p's siblings, and none of them may be
  // taken for a text run.
  EXPECT_EQ(extract_a_t_text("<a:tbl><a:tc><a:p><a:r><a:t>cell</a:t></a:r></a:p></a:tc></a:tbl><a:tab/>"), "cell");
  EXPECT_EQ(extract_a_t_text("<a:p><a:r><a:t>   </a:t><a:t>x &amp; y</a:t></a:r></a:p>"), "x & y");
  // A run without its closing tag gives nothing, not the text up to the end of the part.
  EXPECT_EQ(extract_a_t_text("<a:p><a:t>cut"), "");
}

// Headings are left out, paragraphs that are blank or self-closing add no line, and a line break
// inside a paragraph is dropped like other markup, which joins b and c.
TEST(OdfText, ParagraphsWithMarkupDropped) {
  EXPECT_EQ(extract_odf_text("<text:h>Title</text:h><text:p text:style-name=\"P1\">Hello <text:span>world</text:span></text:p>"
                             "<text:p/><text:p>  </text:p><text:p>b<text:line-break/>c</text:p>"),
            "Hello world\nbc");
  // Markup has to be dropped before references are decoded, or the decoded "<tag>" would vanish as
  // if it were an element.
  EXPECT_EQ(extract_odf_text("<text:p>&lt;tag&gt; <text:span>Tom &amp; Jerry</text:span></text:p>"), "<tag> Tom & Jerry");
}

// What an office suite writes for the characters XML reserves, and what the readers leave alone.
TEST(XmlText, CharacterReferences) {
  // Stored, then shown.
  const std::pair<std::string_view, std::string_view> references[] = {
      {"AT&amp;T &lt;x&gt; &quot;q&quot; it&apos;s", "AT&T <x> \"q\" it's"},
      {"&#233;t&#xE9; &#x4F60;&#22909; &#x1F600;", "été 你好 😀"},
      {"&amp;lt; read once", "&lt; read once"},
      {"&#0; &#xD800; &#x110000; &#; &#x; &#12a;", "&#0; &#xD800; &#x110000; &#; &#x; &#12a;"},
      {"&nbsp; &copy; & alone &amp", "&nbsp; &copy; & alone &amp"},
      {"&#00000000000000065;", "&#00000000000000065;"},
      {"&#0000065;&", "A&"},
  };
  // References are read in one pass, and those that are not understood come back character for
  // character, so stored and shown are equal in such rows.
  for (const auto& [stored, shown] : references) EXPECT_EQ(decode_xml_text(stored), shown) << stored;
}

TEST(SlideNames, NumbersAndTargets) {
  EXPECT_EQ(slide_number("ppt/slides/slide10.xml"), 10u);
  EXPECT_EQ(slide_number("ppt/slides/slide+3.xml"), 3u);
  // A name without a number and one whose number exceeds 4,294,967,295 both give the largest
  // 32-bit value.
  EXPECT_EQ(slide_number("ppt/slides/slideX.xml"), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(slide_number("ppt/slides/slide99999999999.xml"), std::numeric_limits<std::uint32_t>::max());
  // Relative targets start from ppt/slides, so one step up lands in ppt, while a leading slash
  // starts from the package root.
  EXPECT_EQ(normalize_zip_path("../media/image1.png"), "ppt/media/image1.png");
  EXPECT_EQ(normalize_zip_path("/ppt/notesSlides/notesSlide2.xml"), "ppt/notesSlides/notesSlide2.xml");
  // The first two steps up use up slides and ppt; the other two have nothing left to remove and
  // are ignored.
  EXPECT_EQ(normalize_zip_path("../../../../etc/passwd"), "etc/passwd") << "never climbs out of the package";
  EXPECT_EQ(normalize_zip_path("./a//b"), "ppt/slides/a/b");
}

}  // namespace
}  // namespace velkor::office::detail
