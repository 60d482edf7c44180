/*
 * Reads fixture documents and zip packages built on the spot through document_kind, read_office
 * and read_document, and compares Markdown, sections and error texts with exact values or known
 * parts. read_office answers in two layers: an empty optional for a path it does not handle,
 * otherwise a text or an error. read_document gives one result with kind, text and sections, or an
 * error. Failures go through read_error, which checks the error's kind and hands back its detail.
 * Packages come from write_zip and lie in a TempDir that has to outlive the read.
 */
#include "office/document_reader.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_env.hpp"

namespace velkor::office {
namespace {

namespace fs = std::filesystem;

std::string fixture_path(const char* name) { return testing::fixture(fs::path("office") / name).string(); }

// Uses EXPECT, since ASSERT needs a function returning void. A read that succeeds by mistake gives
// an empty string, so the caller's comparison with a message fails as well.
std::string read_error(const std::string& path, const DocumentReadOptions& options = {}) {
  auto read = read_document(path, options);
  EXPECT_FALSE(read) << path;
  if (read) return {};
  EXPECT_EQ(read.error().kind(), VelkorError::Kind::Tool);
  return read.error().detail();
}

// A zip package of the given members, each stored or deflated by libzip.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : members) {
    // The final 0 leaves the buffer with the caller: libzip keeps a pointer and reads the bytes in
    // zip_close, so members must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is compressed and written here, so write errors surface at this call and not at
  // zip_file_add.
  ASSERT_EQ(zip_close(za), 0);
}

TEST(DocumentKind, ByExtensionIgnoringLetterCase) {
  struct Case {
    const char* path;
    std::optional<DocumentKind> kind;
  };
  // Only the last extension decides: "book.xlsx.bak" gives no kind although .xlsx stands inside
  // the name.
  const Case cases[] = {
      {"report.DOCX", DocumentKind::Word},       {"deck.pptx", DocumentKind::Deck},
      {"old.Xls", DocumentKind::LegacyWorkbook}, {"b.ods", DocumentKind::OpenDocumentSheet},
      {"t.odt", DocumentKind::OpenDocumentText}, {"p.odp", DocumentKind::OpenDocumentSlides},
      {"paper.PDF", DocumentKind::Pdf},          {"book.XLSX", DocumentKind::Workbook},
      {"notes.doc", std::nullopt},               {".x", std::nullopt},
      {"book.xlsx.bak", std::nullopt},           {"readme.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(document_kind(c.path), c.kind) << c.path;
  // An empty outer optional means "not handled here", which differs from an error held inside it.
  // read_document turns the same answer for "notes.txt" into an error.
  EXPECT_FALSE(read_office("book.xlsx").has_value()) << "workbooks go to the spreadsheet reader";
  EXPECT_FALSE(read_office("notes.txt").has_value());
  EXPECT_EQ(read_error("notes.txt"), "不是可读取的办公文档: notes.txt");
}

// Documents made by a real office suite (tests/fixtures/office/make_fixtures.sh), read to exact text.
TEST(ReadDocument, OfficeSuiteDocumentsAsMarkdown) {
  struct Case {
    const char* file;
    std::string header;  // after the path
    std::string body;
  };
  // The date: an OpenDocument sheet stores its ISO text, an .xls workbook the serial day number (1900 system).
  const auto stock = [](std::string_view date) {
    // Cells are padded by display width: the header 数量 counts as 4 columns, so "12" gets two more
    // spaces. The third column is 10 wide, from "blue, fine"; a date passed in must fill those 10
    // itself, hence the five spaces after "45292" in the .xls case.
    return "## Stock\n\n"
           "| Item  | 数量 | Note       |\n"
           "|-----|----|----------|\n"
           "| pen   | 12   | blue, fine |\n"
           "| ink   |      | 1          |\n"
           "| paper | 3.5  | " + std::string(date) + " |\n\n";
  };
  // The table cell "2|3" appears as "2\|3" because a bare pipe would end the Markdown cell. The
  // .odt text has no table markup and keeps the pipe as it is.
  const std::string docx_body =
      "# Intro\nHello & welcome\n## Details 你好\n- item one\n- item two\n| A | B |\n|---|---|\n| 1 | 2\\|3 |\n"
      "Closing words";
  const std::string odt_body = "Hello & welcome\nitem one\nitem two\nA\nB\n1\n2|3\nClosing words";
  const std::string odp_body = "Q3 results\nPoint one\nPoint two & more\nRead slowly\nPause\n谢谢";
  // The "chars" in these headers are bytes, as size() counts them: 谢谢 at the end of the .odp text
  // adds 6, not 2. The slide and sheet counts include empty ones, so "3 sheets" stands above two
  // headings.
  const Case cases[] = {
      {"report.docx", " (docx parsed, " + std::to_string(docx_body.size()) + " chars)\n", docx_body},
      {"report.odt", " (odt parsed, " + std::to_string(odt_body.size()) + " chars)\n", odt_body},
      {"deck.odp", " (odp parsed, " + std::to_string(odp_body.size()) + " chars)\n", odp_body},
      {"deck.pptx", " (pptx parsed, 3 slides)\n\n",
       "## Slide 1\n\nQ3 results\nPoint one\nPoint two & more\n> 备注: Read slowly\n> Pause\n"
       "> 图片: image1.png (64x48, 6321 B)\n\n## Slide 3\n\n谢谢"},
      {"book.xls", " (xls parsed, 3 sheets)\n\n",
       stock("45292     ") + "## Calc\n\n| base | double |\n|----|------|\n| 21   | 42     |\n| 0.1  | -7     |"},
      {"book.ods", " (ods parsed, 3 sheets)\n\n",
       stock("2024-01-01") + "## Calc\n\n| base | double |\n|----|------|\n| 21   | 42     |\n| 0.1  | -7     |"},
  };
  for (const Case& c : cases) {
    const std::string path = fixture_path(c.file);
    auto read = read_office(path);
    // The outer optional has to be checked before *read is touched, and the inner result before
    // **read; ASSERT stops the test at whichever fails.
    ASSERT_TRUE(read.has_value()) << c.file;
    ASSERT_TRUE(*read) << c.file << ": " << read->error().detail();
    EXPECT_EQ(**read, path + c.header + c.body) << c.file;
  }
}

TEST(ReadDocument, WorkbookAsMarkdownTablesWithSections) {
  auto read = read_document(fixture_path("book.xlsx"));
  ASSERT_TRUE(read) << read.error().detail();
  EXPECT_EQ(read->kind, DocumentKind::Workbook);
  EXPECT_EQ(read->text,
            "## Stock\n\n"
            "| Item  | 数量 | Note       |\n"
            "|-----|----|----------|\n"
            "| pen   | 12   | blue, fine |\n"
            "| ink   |      | 1          |\n"
            "| paper | 3.5  | 45292      |\n"
            "\n\n---\n\n"
            "## Calc\n\n"
            "| base | double |\n"
            "|----|------|\n"
            "| 21   | 42     |\n"
            "| 0.1  | -7     |\n");
  ASSERT_EQ(read->sections.size(), 2u);
  EXPECT_EQ(read->sections[0].title, "Stock");
  EXPECT_EQ(read->sections[1].number, 3u) << "the empty second sheet keeps its place";
  EXPECT_EQ(read->sections[1].line, 11u);
}

TEST(ReadDocument, SectionsPointAtTheirHeadingLines) {
  struct Case {
    const char* file;
    SectionKind kind;
    std::vector<std::uint32_t> numbers;
  };
  for (const Case& c : {Case{"deck.pptx", SectionKind::Slide, {1, 3}}, Case{"book.ods", SectionKind::Sheet, {1, 3}},
                        Case{"report.pdf", SectionKind::Page, {1}}}) {
    auto read = read_document(fixture_path(c.file));
    ASSERT_TRUE(read) << c.file;
    ASSERT_EQ(read->sections.size(), c.numbers.size()) << c.file;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The condition is <= so that a text ending in a newline still yields its last, empty line.
    // For "a\nb" the ends are 1 and 3; at 3, min has replaced npos by the size, start becomes 4
    // and the loop stops.
    while (start <= read->text.size()) {
      const std::size_t end = std::min(read->text.find('\n', start), read->text.size());
      lines.push_back(read->text.substr(start, end - start));
      start = end + 1;
    }
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      const DocumentSection& s = read->sections[i];
      EXPECT_EQ(s.kind, c.kind);
      EXPECT_EQ(s.number, c.numbers[i]);
      // Must stop the test on failure, as lines[s.line] below would otherwise read past the
      // vector.
      ASSERT_LT(s.line, lines.size());
      const std::string heading = c.kind == SectionKind::Slide  ? "## Slide " + std::to_string(s.number)
                                  : c.kind == SectionKind::Page ? "--- Page " + std::to_string(s.number) + " ---"
                                                                : "## " + s.title;
      EXPECT_EQ(lines[s.line], heading) << c.file;
    }
  }
}

TEST(ReadDocument, PdfTextLayerPageByPage) {
  const std::string path = fixture_path("report.pdf");
  auto read = read_office(path);
  // The message looks inside read only when the outer optional holds something and that something
  // is an error; both other cases print an empty text.
  ASSERT_TRUE(read && *read) << (read && !*read ? read->error().detail() : "");
  const std::string& text = **read;
  // The number of chars is left open: this check stops just before it and the next one starts just
  // after it.
  EXPECT_TRUE(text.starts_with(path + " (pdf parsed, ")) << text;
  EXPECT_NE(text.find(" chars, 1 pages)\n--- Page 1 ---\nIntro\nHello & welcome\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Details 你好"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Closing words")) << text;
}

TEST(ReadDocument, FailuresSayWhatWentWrong) {
  testing::TempDir dir;
  const std::string scan = fixture_path("scan.pdf");
  const std::string not_zip = dir.write("fake.docx", "plain text, no zip").string();
  const std::string not_pdf = dir.write("fake.pdf", "%PDF-1.4 broken").string();
  const fs::path no_body = dir / "empty.docx";
  write_zip(no_body, {{"[Content_Types].xml", "<Types/>"}});
  const fs::path no_slides = dir / "empty.pptx";
  write_zip(no_slides, {{"ppt/presentation.xml", "<p/>"}});
  struct Case {
    std::string path;
    std::string starts;
  };
  // Only the start of each message is compared, because some end in words from a library. Two
  // entries are sound zip packages that lack the part their reader needs, so they get past
  // unpacking and fail on the missing member.
  const Case cases[] = {
      {(dir / "missing.docx").string(), "打开文件失败: No such file or directory"},
      {not_zip, "ZIP 解压失败（可能不是有效的 Office 文档）: "},
      {no_body.string(), "docx 中找不到 word/document.xml: ZIP 中找不到 'word/document.xml'"},
      {no_slides.string(), "pptx 中找不到 ppt/slides/slide*.xml: " + no_slides.string()},
      {(dir / "missing.ods").string(), "打开 ODS 失败: 打开文件失败"},
      {not_zip.substr(0, not_zip.size() - 4) + "xls", "打开 XLS 失败: "},
      {not_pdf, "解析 PDF 失败: "},
      {scan, "PDF 不含可提取文本（可能是纯扫描件）: " + scan +
                 "\nOCR 兜底不可用: PDF 渲染服务不可用（桌面壳未注册 render bridge）"},
  };
  // The .xls case takes the path of fake.docx, drops its last four letters and adds "xls". That
  // gives fake.xls, which must exist before the loop below opens it.
  dir.write("fake.xls", "not a workbook");
  for (const Case& c : cases) {
    const std::string error = read_error(c.path);
    EXPECT_TRUE(error.starts_with(c.starts)) << c.path << "\n  got: " << error;
    EXPECT_EQ(error.find("Tool error"), std::string::npos);
  }
}

TEST(ReadDocument, ZipBombIsRefusedBeforeDecompressing) {
  // One member of 100 MiB packed to about 100 KiB.
  const std::string error = read_error(fixture_path("bomb.docx"));
  EXPECT_TRUE(error.starts_with("docx 中找不到 word/document.xml: 读取 'word/document.xml' 失败: 压缩比异常")) << error;

  // A member within the ratio but over the size cap is refused the same way.
  testing::TempDir dir;
  const fs::path big = dir / "big.docx";
  write_zip(big, {{"word/document.xml", "<w:document>" + std::string(3 << 20, 'x') + "</w:document>"}});
  DocumentReadOptions options;
  options.limits.member_bytes = 1 << 20;
  // Lifts the ratio check out of the way: 3 MiB of one letter packs so tightly that the ratio
  // could refuse it first. With it raised, the 1 MiB member cap is what answers.
  options.limits.max_ratio = 1u << 30;
  EXPECT_NE(read_error(big.string(), options).find("超过单个条目上限"), std::string::npos);
}

TEST(ReadDocument, HugeUsedRangeIsRefusedNotAllocated) {
  testing::TempDir dir;
  const fs::path path = dir / "wide.ods";
  // Two cells at opposite corners of a sheet of 2^20 rows by 16384 columns.
  const std::string content =
      "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"S\"><table:table-row><table:table-cell office:value-type=\"string\"><text:p>a</text:p>"
      "</table:table-cell></table:table-row><table:table-row table:number-rows-repeated=\"1048570\"/>"
      "<table:table-row><table:table-cell table:number-columns-repeated=\"16383\"/><table:table-cell "
      "office:value-type=\"string\"><text:p>z</text:p></table:table-cell></table:table-row></table:table>"
      "</office:spreadsheet></office:body></office:document-content>";
  // The used range is 1 + 1048570 + 1 = 1048572 rows by 16383 + 1 = 16384 columns, over 17 billion
  // cells spanned by two short texts. The refusal has to come from these counts, before a grid is
  // made.
  write_zip(path, {{"content.xml", content}});
  const std::string error = read_error(path.string());
  EXPECT_TRUE(error.starts_with("读取工作表 'S' 失败: 已用区域 1048572 行 × 16384 列")) << error;
}

TEST(ReadDocument, DeckOrderNotesAndPictureEdgeCases) {
  testing::TempDir dir;
  const fs::path path = dir / "edge.pptx";
  auto slide = [](const std::string& text) { return "<p:sld><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:sld>"; };
  auto notes = [](const std::string& text) { return "<p:notes><a:p><a:t>" + text + "</a:t></a:p></p:notes>"; };
  // Targets are relative to ppt/slides. Of two notes relationships the first is used; the picture
  // path that climbs out of the package gives no line; the .emf is listed by name and size,
  // without dimensions, as its bytes are no image.
  const std::string rels =
      "<Relationships>"
      "<Relationship Id=\"r1\" Type=\"http://x/notesSlide\" Target=\"../notesSlides/first.xml\"/>"
      "<Relationship Id=\"r2\" Type=\"http://x/notesSlide\" Target=\"../notesSlides/second.xml\"/>"
      "<Relationship Id=\"r3\" Type=\"http://x/image\" Target=\"../../../../outside.png\"/>"
      "<Relationship Id=\"r4\" Type=\"http://x/image\" Target=\"../media/drawing.emf\"/>"
      "</Relationships>";
  write_zip(path, {{"ppt/slides/slide10.xml", slide("ten")},
                   {"ppt/slides/slideX.xml", slide("odd")},
                   {"ppt/slides/slide9.xml", slide("nine")},
                   {"ppt/slides/_rels/slide9.xml.rels", rels},
                   {"ppt/notesSlides/first.xml", notes("one</a:t><a:br/><a:t>two")},
                   {"ppt/notesSlides/second.xml", notes("ignored")},
                   {"ppt/media/drawing.emf", "not an image"}});
  auto read = read_document(path);
  ASSERT_TRUE(read) << read.error().detail();
  // Slides are ordered by the number in the file name, so 9 precedes 10, which sorting as text
  // would reverse. A name without a number gets 4294967295, the largest 32-bit value, and comes
  // last. The break in the notes makes a second quoted line, and "not an image" is the 12 B.
  EXPECT_EQ(read->text, path.string() +
                            " (pptx parsed, 3 slides)\n\n"
                            "## Slide 9\n\nnine\n> 备注: one\n> two\n> 图片: drawing.emf (12 B)\n\n"
                            "## Slide 10\n\nten\n\n"
                            "## Slide 4294967295\n\nodd");
}

TEST(ReadDocument, LongTextIsCutAtACharacterBoundary) {
  DocumentReadOptions options;
  options.max_text_bytes = 40;
  auto read = read_document(fixture_path("deck.pptx"), options);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  EXPECT_GT(read->full_bytes, 40u);
  EXPECT_LE(read->text.size(), 40u);
  EXPECT_TRUE(read->sections.empty() || read->sections.back().line <= 1u);
}

}  // namespace
}  // namespace velkor::office
