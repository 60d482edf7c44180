// The PDF editing commands on files made by Ghostscript, img2pdf, qpdf's QDF editing and by hand with
// attributes inherited from the page tree. Every output passes qpdf --check; page counts come from pdfinfo,
// texts from pdftotext and page images from pdftoppm, compared with the input's own pages.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "pdf/pdf_edit.hpp"
#include "pdf/pdf_paths.hpp"
#include "pdf_fixtures.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::pdf {
namespace {

using namespace velkor::pdf::testing;
using velkor::testing::TempDir;
using Keys = std::vector<std::string>;

// An edit's answer keys in order: each edit gives its own counts of the PdfOutput the pages read.
Keys keys_of(const Json& answer) {
  Keys out;
  for (const auto& item : answer.items()) out.push_back(item.key());
  return out;
}

std::string s(const std::filesystem::path& p) { return p.string(); }

class PdfEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_inherited_pdf(inherited);
    make_ps2pdf(ghost, 2, "Ghost");
  }
  TempDir dir;
  std::filesystem::path inherited = dir / "inherited.pdf";
  std::filesystem::path ghost = dir / "ghost.pdf";
};

TEST(PdfPathsTest, InputAndOutputChecksAnswerTheirMessages) {
  TempDir dir;
  const auto file = dir.write("in.pdf", "x");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_TRUE(ensure_input_file(s(file)));
  EXPECT_EQ(ensure_input_file(s(dir / "missing.pdf")).error(), "PDF 文件不存在：" + s(dir / "missing.pdf"));
  EXPECT_EQ(ensure_input_file(s(dir / "folder")).error(), "PDF 文件不存在：" + s(dir / "folder"));

  // Exactly the limit passes, one byte more does not (sparse files: nothing is written).
  const auto at_limit = dir / "limit.pdf";
  std::ofstream(at_limit).close();
  std::filesystem::resize_file(at_limit, kMaxInputBytes);
  EXPECT_TRUE(ensure_input_file(s(at_limit)));
  std::filesystem::resize_file(at_limit, kMaxInputBytes + 1);
  EXPECT_EQ(ensure_input_file(s(at_limit)).error(), "PDF 超过 500MB 上限，请改用系统程序处理");

  struct Case {
    std::string path;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {s(dir / "out.pdf"), ""},
      {s(dir / "OUT.PDF"), ""},
      {"bare.pdf", ""},
      {s(dir / "out.pdf.bak"), "输出路径扩展名必须是 .pdf"},
      {s(dir / "noext"), "输出路径扩展名必须是 .pdf"},
      {s(dir / ".pdf"), "输出路径扩展名必须是 .pdf"},
      {s(dir / "nowhere" / "out.pdf"), "输出目录不存在：" + s(dir / "nowhere")},
  };
  for (const auto& c : cases) {
    auto checked = ensure_output_pdf(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), c.error) << c.path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST_F(PdfEditTest, RotateAddsToTheRotationAPageInherits) {
  struct Case {
    std::optional<std::vector<std::uint32_t>> pages;
    std::uint32_t degrees;
    std::vector<int> rotations;  // pdfinfo's, per page
    std::uint64_t turned;
  };
  const Case cases[] = {
      {std::nullopt, 90, {180, 180, 180}, 3},
      {std::vector<std::uint32_t>{2, 2}, 90, {90, 270, 90}, 2},
      {std::vector<std::uint32_t>{3}, 270, {90, 90, 0}, 1},
  };
  for (const auto& c : cases) {
    const auto out = dir / "rotated.pdf";
    auto result = as_json(pdf_rotate(s(inherited), s(out), c.degrees, c.pages));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["rotated_pages"], c.turned);
    EXPECT_EQ((*result)["total_pages"], 3);
    EXPECT_EQ((*result)["degrees"], c.degrees);
    EXPECT_EQ(keys_of(*result), (Keys{"output", "degrees", "rotated_pages", "total_pages"}));
    EXPECT_TRUE(qpdf_check(out));
    for (int p = 1; p <= 3; ++p) {
      EXPECT_EQ(page_box(out, p).rotation, c.rotations[p - 1]) << "page " << p;
      // The page kept its inherited font and box: its text is still there.
      EXPECT_NE(page_text(out, p).find(fmt::format("Tree {}", p)), std::string::npos);
    }
    EXPECT_EQ(page_box(out, 3).size, "400 x 250");
  }
}

TEST_F(PdfEditTest, RotateRefusesBeforeTouchingAnything) {
  for (const std::uint32_t degrees : {0u, 45u, 360u}) {
    EXPECT_EQ(pdf_rotate("/no/such.pdf", "/no/such/out.txt", degrees, std::nullopt).error(),
              "旋转角度仅支持 90 / 180 / 270");
  }
  const auto out = dir / "never.pdf";
  EXPECT_EQ(pdf_rotate(s(inherited), s(out), 90, std::vector<std::uint32_t>{}).error(), "未找到有效页面");
  EXPECT_EQ(pdf_rotate(s(inherited), s(out), 90, std::vector<std::uint32_t>{1, 0}).error(), "页码 0 超出范围（1-3）");
  EXPECT_EQ(pdf_rotate(s(inherited), s(out), 90, std::vector<std::uint32_t>{4}).error(), "页码 4 超出范围（1-3）");
  const auto junk = dir.write("junk.pdf", "not a pdf at all");
  EXPECT_TRUE(pdf_rotate(s(junk), s(out), 90, std::nullopt).error().starts_with("加载 PDF 失败："));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(PdfEditTest, ExtractedPagesLookAsTheyDidInTheSource) {
  const auto out = dir / "picked.pdf";
  auto result = as_json(pdf_extract_pages(s(inherited), {3, 1, 3}, s(out)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["pages"], 2);
  EXPECT_EQ((*result)["requested"], 2);
  EXPECT_EQ(keys_of(*result), (Keys{"output", "pages", "requested"}));
  EXPECT_TRUE(qpdf_check(out));
  ASSERT_EQ(pdfinfo_pages(out), 2);
  EXPECT_NE(page_text(out, 1).find("Tree 1"), std::string::npos);
  EXPECT_NE(page_text(out, 2).find("Tree 3"), std::string::npos);
  EXPECT_EQ(page_box(out, 1).size, "300 x 200");
  EXPECT_EQ(page_box(out, 1).rotation, 90);
  EXPECT_EQ(page_box(out, 2).size, "400 x 250");
  EXPECT_EQ(rendered_page(out, 1), rendered_page(inherited, 1));
  EXPECT_EQ(rendered_page(out, 2), rendered_page(inherited, 3));

  // A QDF edit whose pages take box and rotation from the root node.
  const auto edited = dir / "edited.pdf";
  make_qdf_inherited(dir.path(), edited);
  ASSERT_TRUE(qpdf_check(edited));
  const auto second = dir / "second.pdf";
  ASSERT_TRUE(pdf_extract_pages(s(edited), {2}, s(second)));
  EXPECT_TRUE(qpdf_check(second));
  EXPECT_EQ(page_box(second, 1).size, "500 x 300");
  EXPECT_EQ(page_box(second, 1).rotation, 180);
  EXPECT_EQ(rendered_page(second, 1), rendered_page(edited, 2));

  EXPECT_EQ(pdf_extract_pages("/no/such.pdf", {}, "/no/out.txt").error(), "请至少指定一页（如 1,3,5）");
  EXPECT_EQ(pdf_extract_pages(s(inherited), {2, 9}, s(dir / "x.pdf")).error(), "页码 9 超出范围（1-3）");
}

std::string zlib_fast(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 1);
  out.resize(size);
  return out;
}

// One page drawing the Flate stream `contents`, with a form XObject (stored under `form_filter`) it names
// but does not draw.
std::vector<std::string> one_page_with_form(const std::string& contents, std::string_view form_filter,
                                            const std::string& form) {
  return {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> /XObject << /H 6 0 R >> >> >>",
      fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", contents.size(), contents),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      fmt::format("<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length {} /Filter {} >>\nstream\n{}\nendstream",
                  form.size(), form_filter, form),
  };
}

TEST_F(PdfEditTest, CompressRepacksFlateStreamsAndDropsWhatNothingReaches) {
  // A content stream packed at level 1, a stream whose Flate comes second (not a zlib stream as stored),
  // and an object nothing refers to.
  std::string ops = "BT /F1 24 Tf 30 100 Td (Packed) Tj ET\n";
  for (int i = 0; i < 200; ++i) ops += fmt::format("{} {} m {} {} l S\n", i % 50, i % 30, 100 + i % 70, 150 - i % 40);
  const std::string packed = zlib_fast(ops);
  const std::string hex_then_flate = "789C4B4C4A0600024D0127>";
  const auto input = dir / "loose.pdf";
  auto objects = one_page_with_form(packed, "[/ASCIIHexDecode /FlateDecode]", hex_then_flate);
  objects.push_back("<< /Orphan true >>");
  write_pdf(input, objects);
  const auto out = dir / "small.pdf";
  auto result = as_json(pdf_compress(s(input), s(out)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["pages"], 1);
  EXPECT_EQ((*result)["removed_objects"], 1);
  EXPECT_EQ((*result)["recompressed_streams"], 1);
  EXPECT_EQ(keys_of(*result), (Keys{"output", "pages", "removed_objects", "recompressed_streams", "size_before",
                                    "size_after", "saved_bytes"}));
  EXPECT_EQ((*result)["size_before"], std::filesystem::file_size(input));
  EXPECT_EQ((*result)["size_after"], std::filesystem::file_size(out));
  EXPECT_GT((*result)["saved_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(qpdf_check(out));
  EXPECT_NE(page_text(out, 1).find("Packed"), std::string::npos);
  EXPECT_EQ(rendered_page(out, 1), rendered_page(input, 1));
  EXPECT_NE(read_file(out).find(hex_then_flate), std::string::npos);  // left as it was

  // Over itself: both sizes are the new file's.
  auto again = as_json(pdf_compress(s(out), s(out)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["size_before"], (*again)["size_after"]);
  EXPECT_EQ((*again)["saved_bytes"], 0);
  EXPECT_TRUE(qpdf_check(out));
}

// Each edit written over its own input: the file is read whole before the output replaces it. A document
// larger than the reader's buffer came out cut short, its original gone, when the writer truncated the file the
// edit was still reading from.
TEST_F(PdfEditTest, EditsWrittenOverTheirInputKeepEveryPage) {
  struct Case {
    const char* name;
    std::function<PdfResult(const std::string&)> edit;
    int pages;  // of the written file
  };
  const Case cases[] = {
      {"rotate", [](const std::string& p) { return pdf_rotate(p, p, 90, std::nullopt); }, 40},
      {"extract", [](const std::string& p) { return pdf_extract_pages(p, {1, 40}, p); }, 2},
      {"compress", [](const std::string& p) { return pdf_compress(p, p); }, 40},
      {"merge", [](const std::string& p) { return pdf_merge({p, p}, p); }, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / fmt::format("{}.pdf", c.name);
    make_ps2pdf(file, 40, "Long");
    ASSERT_GT(std::filesystem::file_size(file), 16u * 1024);  // past what one read of the file holds
    auto result = as_json(c.edit(s(file)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(qpdf_check(file));
    EXPECT_EQ(pdfinfo_pages(file), c.pages);
    EXPECT_NE(page_text(file, c.pages).find("Long 40"), std::string::npos);
  }
}

// A stream that inflates past 64 MB is kept as it was written, where it used to be inflated whole (a 1 MB
// file held a stream of gigabytes); the file's other streams are still packed again.
TEST_F(PdfEditTest, CompressKeepsAStreamTooLargeToInflateAsItIs) {
  const std::string ops = "BT /F1 24 Tf 30 100 Td (Packed) Tj ET\n";
  std::string block;
  for (int i = 0; block.size() < (std::size_t{1} << 20); ++i) block += fmt::format("{} {} m {} l S\n", i % 977, i % 31, i);
  std::string lines;
  while (lines.size() <= (std::size_t{64} << 20)) lines += block;
  const std::string huge = zlib_fast(lines);
  lines.clear();
  std::string small = ops;
  for (int i = 0; i < 200; ++i) small += fmt::format("{} {} m {} {} l S\n", i % 50, i % 30, 100 + i % 70, 150 - i % 40);
  const std::string packed = zlib_fast(small);
  const auto input = dir / "huge.pdf";
  write_pdf(input, one_page_with_form(packed, "/FlateDecode", huge));
  const auto out = dir / "small.pdf";
  auto result = as_json(pdf_compress(s(input), s(out)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["recompressed_streams"], 1);
  EXPECT_TRUE(qpdf_check(out));
  EXPECT_NE(read_file(out).find(huge), std::string::npos);
}

// Files whose page tree does not hold together are refused or read, never a crash: a 55-byte file whose
// trailer names a /Pages without /Kids ended in a crash as the documents were destroyed.
TEST_F(PdfEditTest, MergeOfABrokenPageTreeAnswers) {
  const auto broken = dir.write("broken.pdf", "trailer<</Root<</Pages 1 0 R 1 0 obj<</Type/Pages>>>>>>");
  const auto out = dir / "joined.pdf";
  const auto alone = as_json(pdf_merge({s(broken)}, s(out)));
  EXPECT_FALSE(alone) << dump_compact(*alone);
  const auto with_pages = as_json(pdf_merge({s(ghost), s(broken)}, s(out)));
  ASSERT_TRUE(with_pages) << with_pages.error();
  EXPECT_EQ((*with_pages)["pages"], 2);
  EXPECT_TRUE(qpdf_check(out));
}

TEST_F(PdfEditTest, MergeKeepsEachInputsPagesWholeWithOneBookmarkEach) {
  const auto img = dir / "picture.pdf";
  make_img2pdf(dir.path(), img);
  const auto edited = dir / "edited.pdf";
  make_qdf_inherited(dir.path(), edited);
  const auto empty = dir / "empty.pdf";
  write_pdf(empty, {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});

  const auto out = dir / "joined.pdf";
  auto result = as_json(pdf_merge({s(inherited), s(empty), s(ghost), s(img), s(edited), s(inherited)}, s(out)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["pages"], 3 + 2 + 1 + 2 + 3);
  EXPECT_EQ((*result)["sources"], 6);
  EXPECT_EQ(keys_of(*result), (Keys{"output", "pages", "sources"}));
  EXPECT_TRUE(qpdf_check(out));
  ASSERT_EQ(pdfinfo_pages(out), 11);

  // Output page -> (input, its page).
  const std::vector<std::pair<std::filesystem::path, int>> origin = {
      {inherited, 1}, {inherited, 2}, {inherited, 3}, {ghost, 1}, {ghost, 2}, {img, 1},
      {edited, 1},    {edited, 2},    {inherited, 1}, {inherited, 2}, {inherited, 3}};
  for (std::size_t i = 0; i < origin.size(); ++i) {
    const int page = static_cast<int>(i + 1);
    const auto [from, their] = origin[i];
    const PageBox mine = page_box(out, page);
    const PageBox theirs = page_box(from, their);
    EXPECT_EQ(mine.size, theirs.size) << "page " << page;
    EXPECT_EQ(mine.rotation, theirs.rotation) << "page " << page;
    EXPECT_EQ(rendered_page(out, page), rendered_page(from, their)) << "page " << page;
  }
  const std::vector<std::pair<std::string, int>> bookmarks = {
      {"Page_1", 1}, {"Page_2", 4}, {"Page_3", 6}, {"Page_4", 7}, {"Page_5", 9}};
  EXPECT_EQ(outline(out), bookmarks);
  // The last input's catalog entries: the hand-made file asks for the outline to show.
  EXPECT_NE(read_file(out).find("/UseOutlines"), std::string::npos);
}

TEST_F(PdfEditTest, MergeChecksEveryPathBeforeLoadingAny) {
  const auto junk = dir.write("junk.pdf", "not a pdf");
  const auto out = dir / "joined.pdf";
  EXPECT_EQ(pdf_merge({}, "/no/out.txt").error(), "至少需要选择一个 PDF 文件");
  EXPECT_EQ(pdf_merge({s(ghost)}, s(dir / "out.txt")).error(), "输出路径扩展名必须是 .pdf");
  EXPECT_EQ(pdf_merge({s(junk), s(dir / "gone.pdf")}, s(out)).error(), "PDF 文件不存在：" + s(dir / "gone.pdf"));
  EXPECT_TRUE(pdf_merge({s(ghost), s(junk)}, s(out)).error().starts_with("加载 PDF 失败（" + s(junk) + "）："));
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The signature and an IHDR chunk are all a header reader looks at.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out += std::string("\0\0\0\x0dIHDR", 8);
  for (const std::uint32_t v : {width, height}) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  out += std::string("\x08\x02\0\0\0", 5);
  out += std::string("\0\0\0\0", 4);
  return out;
}

TEST_F(PdfEditTest, ImagesBecomePagesOfTheirPixelSize) {
  const auto png = dir / "wide.png";
  const auto jpeg = dir / "TALL.JPG";
  const auto run_convert = [](std::vector<std::string> args) {
    auto ran = velkor::run_capture("convert", args, std::chrono::seconds(60));
    ASSERT_TRUE(ran && ran->status.success());
  };
  run_convert({"-size", "80x60", "xc:none", "-fill", "red", "-draw", "rectangle 10,10 50,40", "PNG32:" + s(png)});
  run_convert({"-size", "100x200", "gradient:yellow-green", s(jpeg)});
  const auto out = dir / "album.pdf";
  auto result = as_json(pdf_images_to_pdf({s(png), s(jpeg)}, s(out)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["pages"], 2);
  EXPECT_EQ((*result)["sources"], 2);
  EXPECT_TRUE(qpdf_check(out));
  EXPECT_EQ(page_box(out, 1).size, "80 x 60");
  EXPECT_EQ(page_box(out, 2).size, "100 x 200");
  EXPECT_NE(read_file(out).find(read_file(jpeg)), std::string::npos);  // the JPEG's own bytes
  EXPECT_NE(read_file(out).find("/DCTDecode"), std::string::npos);
  // The transparent corner shows white and the red rectangle red: the mask came along.
  const std::string pgm = rendered_page(out, 1);
  std::size_t width = 0, height = 0;
  ASSERT_EQ(std::sscanf(pgm.c_str(), "P5\n%zu %zu\n255\n", &width, &height), 2);
  const std::string pixels = pgm.substr(pgm.size() - width * height);
  EXPECT_EQ(static_cast<unsigned char>(pixels[0]), 255);  // transparent: the white page shows
  const std::size_t x = width * 30 / 80, y = height * 25 / 60;
  EXPECT_LT(static_cast<unsigned char>(pixels[y * width + x]), 160);  // the red rectangle
}

// A JPEG keeps its bytes whatever its colour model; the page shows its colour. A CMYK one (as print work and
// photo editors save them, with Adobe's inverted samples) was declared RGB and its page did not show.
TEST_F(PdfEditTest, JpegPagesShowTheirColourInEveryColourModel) {
  struct Case {
    const char* name;
    std::vector<std::string> convert;  // after the file's own size and colour
    int low, high;                     // the page's grey level in its middle
  };
  const Case cases[] = {
      {"rgb", {}, 60, 110},
      {"grey", {"-colorspace", "Gray"}, 40, 110},
      {"cmyk", {"-colorspace", "CMYK"}, 60, 110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = dir / fmt::format("{}.jpg", c.name);
    std::vector<std::string> args = {"-size", "60x40", "xc:red"};
    args.insert(args.end(), c.convert.begin(), c.convert.end());
    args.push_back(s(jpeg));
    auto made = velkor::run_capture("convert", args, std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success());
    const auto out = dir / fmt::format("{}.pdf", c.name);
    auto result = as_json(pdf_images_to_pdf({s(jpeg)}, s(out)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(qpdf_check(out));
    EXPECT_NE(read_file(out).find(read_file(jpeg)), std::string::npos);
    const std::string pgm = rendered_page(out, 1);
    std::size_t width = 0, height = 0;
    ASSERT_EQ(std::sscanf(pgm.c_str(), "P5\n%zu %zu\n255\n", &width, &height), 2);
    const auto middle = static_cast<unsigned char>(pgm[pgm.size() - width * height + height / 2 * width + width / 2]);
    EXPECT_GE(middle, c.low);
    EXPECT_LE(middle, c.high);
  }
}

// The image XObjects of a PDF as qpdf reads them: each one's depth, its soft mask's object (empty: none) and
// its samples decoded from the file's compression, by object.
struct PdfImage {
  int bits = 0;
  std::string mask;
  std::string samples;
};
std::map<std::string, PdfImage> pdf_images(const std::filesystem::path& pdf) {
  std::map<std::string, PdfImage> images;
  auto listed = velkor::run_capture("qpdf", {"--json=2", "--json-key=qpdf", pdf.string()}, std::chrono::seconds(60));
  EXPECT_TRUE(listed && listed->status.success());
  if (!listed || !listed->status.success()) return images;
  const Json objects = Json::parse(listed->out)["qpdf"][1];
  for (const auto& [key, object] : objects.items()) {
    if (!key.starts_with("obj:") || !object.contains("stream")) continue;
    const Json& dict = object["stream"]["dict"];
    if (dict.value("/Subtype", "") != "/Image") continue;
    const std::string id = key.substr(4, key.find(' ') - 4);
    auto data = velkor::run_capture("qpdf", {"--show-object=" + id, "--filtered-stream-data", pdf.string()},
                                    std::chrono::seconds(60));
    EXPECT_TRUE(data && data->status.success()) << id;
    images[key.substr(4)] = PdfImage{.bits = dict.value("/BitsPerComponent", 0),
                                     .mask = dict.value("/SMask", ""),
                                     .samples = data ? data->out : ""};
  }
  return images;
}

// The images and soft masks pdfimages lists in a PDF, as "<type> <width>x<height> <colour> <bits>", in its
// order (its rows: page, num, type, width, height, color, comp, bpc, and more).
std::vector<std::string> viewer_images(const std::filesystem::path& pdf) {
  std::vector<std::string> rows;
  auto listed = velkor::run_capture("pdfimages", {"-list", pdf.string()}, std::chrono::seconds(60));
  EXPECT_TRUE(listed && listed->status.success());
  if (!listed || !listed->status.success()) return rows;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (w.size() > 7 && (w[2] == "image" || w[2] == "smask")) rows.push_back(fmt::format("{} {}x{} {} {}", w[2], w[3], w[4], w[5], w[7]));
  }
  return rows;
}

// A PNG of 16 bits a sample keeps them on its page: every sample's low byte too, most significant byte
// first as PDF reads them, and its alpha as a soft mask of the same depth; one of 8 bits keeps 8. The
// pictures are made by ImageMagick from PAM files of known samples; qpdf reads back what was stored, and
// pdfimages lists the depths a viewer sees.
TEST_F(PdfEditTest, SixteenBitPngsKeepTheirDepth) {
  const auto be16 = [](std::initializer_list<std::uint16_t> values) {
    std::string out;
    for (std::uint16_t v : values) out += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    return out;
  };
  struct Case {
    const char* name;
    std::string tuple;    // the PAM's TUPLTYPE
    int depth, maxval;    // samples a pixel, largest sample
    std::string pam;      // the samples of the 2 × 1 picture
    const char* png;      // ImageMagick's PNG kind, as its prefix
    int bits;
    std::string colour;   // the image's samples on the page
    std::string alpha;    // its soft mask's (empty: none)
  };
  const Case cases[] = {
      {"rgba 16", "RGB_ALPHA", 4, 65535,
       be16({0x1234, 0xABCD, 0x00FF, 0xFFFF, 0xFF01, 0x0102, 0x8080, 0x7F3C}), "PNG64:", 16,
       be16({0x1234, 0xABCD, 0x00FF, 0xFF01, 0x0102, 0x8080}), be16({0xFFFF, 0x7F3C})},
      {"rgb 16", "RGB", 3, 65535, be16({0x0001, 0x7FFE, 0xFFFE, 0x4321, 0x00AB, 0xCD00}), "PNG48:", 16,
       be16({0x0001, 0x7FFE, 0xFFFE, 0x4321, 0x00AB, 0xCD00}), ""},
      {"grey 16", "GRAYSCALE", 1, 65535, be16({0x0102, 0xFEFD}), "PNG:", 16,
       be16({0x0102, 0x0102, 0x0102, 0xFEFD, 0xFEFD, 0xFEFD}), ""},
      {"rgb 8", "RGB", 3, 255, "\x10\x20\x30\x40\x50\x60", "PNG24:", 8, "\x10\x20\x30\x40\x50\x60", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pam = dir.write(fmt::format("{}.pam", c.name),
                               fmt::format("P7\nWIDTH 2\nHEIGHT 1\nDEPTH {}\nMAXVAL {}\nTUPLTYPE {}\nENDHDR\n", c.depth,
                                           c.maxval, c.tuple) + c.pam);
    const auto png = dir / fmt::format("{}.png", c.name);
    auto made = velkor::run_capture("convert", {s(pam), c.png + s(png)}, std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "");
    ASSERT_EQ(static_cast<int>(read_file(png)[24]), c.bits) << "the PNG's own depth";
    const auto out = dir / fmt::format("{}.pdf", c.name);
    auto result = as_json(pdf_images_to_pdf({s(png)}, s(out)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(qpdf_check(out));

    const auto images = pdf_images(out);
    ASSERT_EQ(images.size(), c.alpha.empty() ? 1u : 2u);
    // The page's image is the one with a mask, or the only one.
    const auto masked = std::ranges::find_if(images, [](const auto& entry) { return !entry.second.mask.empty(); });
    const PdfImage& shown = masked != images.end() ? masked->second : images.begin()->second;
    EXPECT_EQ(masked != images.end(), !c.alpha.empty());
    EXPECT_EQ(shown.bits, c.bits);
    EXPECT_EQ(shown.samples, c.colour);
    if (!c.alpha.empty()) {
      ASSERT_TRUE(images.contains(shown.mask)) << shown.mask;
      EXPECT_EQ(images.at(shown.mask).bits, c.bits);
      EXPECT_EQ(images.at(shown.mask).samples, c.alpha);
    }
    // What a viewer takes from the file: the image and its mask at the depth they were stored at.
    std::vector<std::string> expected = {fmt::format("image 2x1 rgb {}", c.bits)};
    if (!c.alpha.empty()) expected.push_back(fmt::format("smask 2x1 gray {}", c.bits));
    EXPECT_EQ(viewer_images(out), expected);
  }
}

// An image of more pixels than the desktop's decoder takes from outside (4096 × 4096) but within the
// command's limit becomes its page like any other, in each format that is decoded rather than kept: such
// photos passed the checks and then failed to embed.
TEST_F(PdfEditTest, ImagesUpToTheLimitAreEmbeddedBeyondTheDecodersDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // ImageMagick's, after the size and the colour
    const char* kind;                  // ImageMagick's prefix of the output
    int width, height, bits;
  };
  const Case cases[] = {
      {"photo.png", {}, "PNG24:", 5000, 4000, 8},
      {"deep.png", {}, "PNG48:", 4100, 4100, 16},
      {"photo.webp", {"-define", "webp:lossless=true"}, "WEBP:", 4500, 4000, 8},
      {"photo.bmp", {}, "BMP3:", 5000, 4000, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = dir / c.name;
    std::vector<std::string> args = {"-size", fmt::format("{}x{}", c.width, c.height), "xc:#3366cc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.kind + s(image));
    auto made = velkor::run_capture("convert", args, std::chrono::seconds(120));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "");
    ASSERT_GT(static_cast<std::uint64_t>(c.width) * c.height, 1ULL << 24);
    const auto out = dir / (std::string(c.name) + ".pdf");
    auto result = as_json(pdf_images_to_pdf({s(image)}, s(out)));
    if (!result) {
      ADD_FAILURE() << result.error();
      continue;
    }
    EXPECT_EQ(page_box(out, 1).size, fmt::format("{} x {}", c.width, c.height));
    // What a viewer takes from the file: one image of the picture's size and depth.
    EXPECT_EQ(viewer_images(out), std::vector<std::string>{fmt::format("image {}x{} rgb {}", c.width, c.height, c.bits)});
    // The page shows the picture's colour (#3366cc in grey).
    const std::string pgm = rendered_page(out, 1);
    std::size_t width = 0, height = 0;
    ASSERT_EQ(std::sscanf(pgm.c_str(), "P5\n%zu %zu\n255\n", &width, &height), 2);
    const auto middle = static_cast<unsigned char>(pgm[pgm.size() - width * height + height / 2 * width + width / 2]);
    EXPECT_NEAR(middle, 98, 12);
    std::filesystem::remove(out);
  }
}

TEST_F(PdfEditTest, ImageChecksComeBeforeAnythingIsWritten) {
  const auto good = dir / "good.png";
  auto made = velkor::run_capture("convert", {"-size", "20x20", "xc:blue", s(good)}, std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.success());
  const auto tiff = dir.write("scan.tiff", "II*\0");
  const auto bare = dir.write("noext", "x");
  const auto disguised = dir / "photo.png";
  std::filesystem::copy_file(good, disguised);
  auto jpeg = velkor::run_capture("convert", {"-size", "20x20", "xc:blue", "JPEG:" + s(disguised)},
                                  std::chrono::seconds(60));
  ASSERT_TRUE(jpeg && jpeg->status.success());
  const auto limit = dir.write("limit.png", png_header(10000, 5000));
  const auto over = dir.write("over.png", png_header(10001, 5000));
  const auto broken = dir.write("broken.png", png_header(20, 20));  // a header, then no pixels
  const auto out = dir / "never.pdf";

  struct Case {
    std::vector<std::string> inputs;
    std::string output;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {{}, "/no/out.txt", "至少需要选择一张图片"},
      {{s(good)}, s(dir / "out.txt"), "输出路径扩展名必须是 .pdf"},
      {{s(good), s(dir / "gone.png")}, s(out), "图片文件不存在：" + s(dir / "gone.png")},
      {{s(tiff)}, s(out), "不支持的图片格式：tiff"},
      {{s(bare)}, s(out), "不支持的图片格式："},
      {{s(disguised)}, s(out), "读取图片尺寸失败（" + s(disguised) + "）："},
      {{s(over)}, s(out), "图片分辨率 10001×5000 超过 5000 万像素上限"},
      {{s(good), s(good), s(broken)}, s(out), "嵌入图片失败（" + s(broken) + "）："},
  };
  for (const auto& c : cases) {
    auto result = as_json(pdf_images_to_pdf(c.inputs, c.output));
    ASSERT_FALSE(result) << c.error;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // Exactly the limit passes the checks (its pixels then fail to decode).
  EXPECT_TRUE(pdf_images_to_pdf({s(limit)}, s(out)).error().starts_with("嵌入图片失败"));
}

}  // namespace
}  // namespace velkor::pdf
