// The image codecs against ImageMagick: one picture written in every format decodes to the pixels that
// ImageMagick itself reads from it, by content and by extension alike.

#include <gtest/gtest.h>

#include <cstdlib>

#include "dict_ocr/commands.hpp"
#include "fixtures.hpp"
#include "imaging/codec.hpp"
#include "../text/image_bombs.hpp"
#include "../support/temp_env.hpp"

namespace velkor::imaging {
namespace {

namespace fs = std::filesystem;
using dict_ocr::testing::kConvert;
using dict_ocr::testing::run_tool;
using velkor::testing::TempDir;

// A 23 × 11 picture of a few flat colours (so that GIF's palette keeps it exact) with an odd width.
fs::path make_source(const TempDir& dir) {
  const auto png = dir / "source.png";
  run_tool(kConvert, {"-size", "23x11", "xc:rgb(250,250,240)", "-fill", "rgb(200,30,30)", "-draw",
                      "rectangle 2,1 9,6", "-fill", "rgb(20,90,200)", "-draw", "rectangle 12,3 20,9", "-fill",
                      "black", "-draw", "point 22,10", "-type", "TrueColor", "PNG24:" + png.string()});
  return png;
}

std::vector<std::uint8_t> magick_rgb(const fs::path& file) {
  const std::string raw = run_tool(kConvert, {file.string() + "[0]", "-depth", "8", "rgb:-"});
  return {raw.begin(), raw.end()};
}

double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

TEST(ImageCodec, EveryFormatDecodesToImageMagicksPixels) {
  TempDir dir;
  const auto png = make_source(dir);
  struct Case {
    std::string file;
    std::vector<std::string> make;  // empty: ImageMagick converts the source to `file`
    ImageFormat format;
    double tolerance;               // mean channel difference allowed (lossy JPEG only)
  };
  const std::vector<Case> cases = {
      {"p.png", {}, ImageFormat::Png, 0},
      {"p16.png", {kConvert, png.string(), "-depth", "16", "PNG48:" + (dir / "p16.png").string()}, ImageFormat::Png, 0},
      {"grey.png", {kConvert, png.string(), "-colorspace", "Gray", (dir / "grey.png").string()}, ImageFormat::Png, 0},
      {"p.jpg", {}, ImageFormat::Jpeg, 3},
      {"p.gif", {}, ImageFormat::Gif, 0},
      {"p.bmp", {}, ImageFormat::Bmp, 0},
      {"p.tif", {}, ImageFormat::Tiff, 0},
      {"p.webp", {"cwebp", "-quiet", "-lossless", png.string(), "-o", (dir / "p.webp").string()}, ImageFormat::Webp, 0},
      // The old 12-byte header with 16 colours, every one of them used.
      {"core.bmp", {kConvert, "-seed", "7", "-size", "23x11", "plasma:", "-colors", "16", "-type", "Palette",
                    "BMP2:" + (dir / "core.bmp").string()}, ImageFormat::Bmp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = dir / c.file;
    if (c.make.empty()) {
      run_tool(kConvert, {png.string(), file.string()});
    } else {
      run_tool(c.make.front(), std::vector<std::string>(c.make.begin() + 1, c.make.end()));
    }
    const std::string bytes = velkor::testing::read_file(file);
    EXPECT_EQ(sniff_format(bytes), c.format);
    EXPECT_EQ(format_from_extension(file), c.format);
    auto by_content = decode_image(bytes);
    ASSERT_TRUE(by_content) << by_content.error();
    EXPECT_EQ(by_content->width, 23u);
    EXPECT_EQ(by_content->height, 11u);
    const auto reference = c.file.ends_with(".webp") ? magick_rgb(png) : magick_rgb(file);
    EXPECT_LE(mean_difference(to_rgb(*by_content), reference), c.tolerance);
    auto by_name = dict_ocr::load_image_rgb(file);
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_EQ(by_name->rgb, to_rgb(*by_content));
  }
}

TEST(ImageCodec, WrongNamesBadBytesAndHugeCanvasesAreRefused) {
  TempDir dir;
  const auto png = make_source(dir);
  // A PNG named .jpg is read by its name, not guessed.
  const auto renamed = dir.write("really_png.jpg", velkor::testing::read_file(png));
  auto wrong = dict_ocr::load_image_rgb(renamed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("打开图片失败: ")) << wrong.error();
  struct Case {
    const char* what;
    fs::path path;
  };
  const Case cases[] = {
      {"missing file", dir / "none.png"},
      {"unknown extension", dir.write("picture.xyz", "whatever")},
      {"no extension", dir.write("picture", "whatever")},
      {"text named png", dir.write("text.png", "hello")},
      {"truncated webp", dir.write("cut.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16))},
      {"truncated tiff", dir.write("cut.tif", std::string("II*\0\x08\0\0\0", 8))},
  };
  for (const auto& c : cases) {
    auto r = dict_ocr::load_image_rgb(c.path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("打开图片失败: ")) << r.error();
  }
  // A tiny file declaring a canvas over the limit is refused before its pixels are decoded.
  auto r = decode_image(std::string("GIF89a\xff\xff\xff\xff\x00\x00\x00\x2c\0\0\0\0\xff\xff\xff\xff\0", 23));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("more than"), std::string::npos) << r.error();
}

TEST(ImageCodec, PngEncodingRoundTrips) {
  std::vector<std::uint8_t> rgba(5 * 3 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37);
  auto png = encode_png_rgba(5, 3, rgba);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_image(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, rgba);
  // An empty data chunk before the data (the format allows it) changes nothing.
  std::string with_empty = *png;
  with_empty.insert(with_empty.find("IDAT") - 4, std::string("\0\0\0\0IDAT\x35\xAF\x06\x1E", 12));
  back = decode_image(with_empty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rgba, rgba);
  EXPECT_FALSE(encode_png_rgba(0, 3, rgba));
  EXPECT_FALSE(encode_png_rgba(5, 4, rgba));
}

std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

// A 54-byte BMP: its file and info headers, 24 bits a pixel, no pixel rows.
std::string bmp_header(std::uint32_t width, std::uint32_t height, std::uint32_t compression = 0) {
  return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(width) + le32(height) + le16(1) + le16(24) +
         le32(compression) + le32(0) + le32(2835) + le32(2835) + le32(0) + le32(0);
}

// A little-endian TIFF of one strip declaring `width` × `height` 8-bit grey pixels, holding only `data`.
std::string tiff_header(std::uint32_t width, std::uint32_t height, std::string_view data) {
  constexpr std::uint32_t kTags = 9;
  constexpr std::uint32_t kDataAt = 8 + 2 + 12 * kTags + 4;
  const std::pair<std::uint32_t, std::uint32_t> tags[kTags] = {
      {256, width}, {257, height}, {258, 8}, {259, 1}, {262, 1}, {273, kDataAt}, {277, 1},
      {278, height}, {279, static_cast<std::uint32_t>(data.size())}};
  std::string out = std::string("II*\0", 4) + le32(8) + le16(kTags);
  for (const auto& [tag, value] : tags) out += le16(tag) + le16(4) + le32(1) + le32(value);
  return out + le32(0) + std::string(data);
}

// Every picture is held to the model converters' 2^24 pixels, and refused on its header before anything
// its size is made; what a decoder never wrote reads as zero instead of old heap bytes.
TEST(ImageCodec, HeadersCannotMakeTheCodecAllocateOrLeakMemory) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* refusal;
  };
  const Case cases[] = {
      {"BMP of 8192² in 54 bytes", bmp_header(8192, 8192), "more than the 16777216 allowed"},
      {"BMP of 4096² in 54 bytes", bmp_header(4096, 4096), "image of 4096x4096 pixels needs 50331648 bytes"},
      // A compression code with its top bit set is read by the decoder as plain pixels (seconds for 54 bytes).
      {"BMP of 4096² in 54 bytes, compression 0xff000000", bmp_header(4096, 4096, 0xff000000u),
       "image of 4096x4096 pixels needs 50331648 bytes"},
      // The old 12-byte core header keeps its bit count elsewhere: 143 bytes declaring 4096² took seconds.
      {"BMP core header of 4096² in 143 bytes",
       ("BM" + le32(143) + le32(0) + le32(26) + le32(12) + le16(4096) + le16(4096) + le16(1) + le16(8)).append(117, '\0'),
       "image of 4096x4096 pixels needs 16777216 bytes"},
      {"PNG of 4096² without data", std::string(velkor::testing::image_bombs(4096, 4096)[2].bytes),
       "image of 4096x4096 pixels needs "},
      {"GIF of 4096² in 13 bytes", std::string(velkor::testing::image_bombs(4096, 4096)[3].bytes),
       "image of 4096x4096 pixels needs "},
      {"TIFF of 8192² in a few bytes", tiff_header(8192, 8192, "x"), "more than the 16777216 allowed"},
      {"WebP header of 16384²", "RIFF" + le32(100000) + "WEBPVP8L" + le32(99988) + "\x2f" + le32(0x0FFFFFFF),
       "more than the 16777216 allowed"},
      {"WebP header of 4096² cut short",
       "RIFF" + le32(100000) + "WEBPVP8L" + le32(99988) + "\x2f" + le32(4095 | (4095u << 14)),
       "ends before the size its header states"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decode_image(c.bytes);
    ASSERT_FALSE(read) << read->width << "×" << read->height;
    EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
  }
  const auto unscanned = decode_image(velkor::testing::unscanned_jpeg());
  ASSERT_TRUE(unscanned) << unscanned.error();
  ASSERT_EQ(unscanned->rgba.size(), 3u * 2 * 4);
  // Zero coefficients are mid grey, opaque.
  for (std::size_t i = 0; i < unscanned->rgba.size(); ++i) EXPECT_EQ(unscanned->rgba[i], i % 4 == 3 ? 255 : 128) << i;
}

// A paletted BMP whose pixels name colours past those it holds shows them black, never what an earlier
// picture left behind: the first file fills every colour of the decoder's table, the next ones hold fewer.
TEST(ImageCodec, PaletteIndicesPastTheFilesColoursAreBlack) {
  // 8 bits a pixel, 4 × 1, the given palette (blue, green, red, unused) and pixel indices.
  const auto paletted = [](const std::string& palette, const std::string& indices) {
    const std::uint32_t offset = 54 + static_cast<std::uint32_t>(palette.size());
    return "BM" + le32(offset + 4) + le32(0) + le32(offset) + le32(40) + le32(4) + le32(1) + le16(1) + le16(8) +
           le32(0) + le32(4) + le32(2835) + le32(2835) + le32(0) + le32(0) + palette + indices;
  };
  std::string full;
  for (int i = 0; i < 256; ++i) full += std::string("\x40\x80\xC0\0", 4);
  const std::string red_blue = std::string("\0\0\xFF\0\xFF\0\0\0", 8);
  // The old core header, 1 bit a pixel, 2 × 1, red and green (3 bytes each), one row of 4 bytes.
  const std::string core = "BM" + le32(36) + le32(0) + le32(32) + le32(12) + le16(2) + le16(1) + le16(1) + le16(1) +
                           std::string("\0\0\xFF\0\xFF\0\x40\0\0\0", 10);
  const std::vector<std::uint8_t> red = {255, 0, 0, 255}, blue = {0, 0, 255, 255}, green = {0, 255, 0, 255},
                                  black = {0, 0, 0, 255}, filled = {0xC0, 0x80, 0x40, 255};
  const auto pixels = [](std::initializer_list<std::vector<std::uint8_t>> each) {
    std::vector<std::uint8_t> out;
    for (const auto& p : each) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::uint8_t> rgba;
  };
  const Case cases[] = {
      {"every colour held", paletted(full, std::string("\x02\xFF\x00\x07", 4)), pixels({filled, filled, filled, filled})},
      {"two colours held", paletted(red_blue, std::string("\x00\x01\x02\xFF", 4)), pixels({red, blue, black, black})},
      {"core header", core, pixels({red, green})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decode_image(c.bytes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->rgba, c.rgba);
  }
  // Pixels said to start inside the header (a data offset of 0), or right after it with no colour, are refused.
  std::string inside = paletted(red_blue, std::string("\x00\x01\x02\xFF", 4));
  inside.replace(10, 4, le32(0));
  const std::pair<std::string, const char*> refused[] = {
      {inside, "start inside its header"},
      {paletted("", std::string("\x00\x01\x02\xFF", 4)), "holds no colours"}};
  for (const auto& [bytes, refusal] : refused) {
    const auto read = decode_image(bytes);
    ASSERT_FALSE(read) << refusal;
    EXPECT_NE(read.error().find(refusal), std::string::npos) << read.error();
  }
}

// A Huffman table declaring more codes than it has symbols is refused, whether a header check or only the
// decode reads it, without a byte written past the table (the sanitizers of this build would stop there).
TEST(ImageCodec, HuffmanTablesOfMoreCodesThanSymbolsAreRefused) {
  for (const bool before_frame : {true, false}) {
    SCOPED_TRACE(before_frame ? "table before the frame" : "table after the frame");
    const std::string bytes = velkor::testing::overfull_huffman_jpeg(before_frame);
    ASSERT_EQ(sniff_format(bytes), ImageFormat::Jpeg);
    const auto read = decode_image(bytes);
    ASSERT_FALSE(read) << read->width << "×" << read->height;
    EXPECT_NE(read.error().find("Huffman"), std::string::npos) << read.error();
    EXPECT_FALSE(decode_image_as(bytes, ImageFormat::Jpeg));
    // Fill bytes before the start marker, which stb would read past as JPEG.
    EXPECT_FALSE(decode_image("\xff\xff" + bytes));
  }
}

}  // namespace
}  // namespace velkor::imaging
