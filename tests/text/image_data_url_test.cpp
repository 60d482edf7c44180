#include "text/image_data_url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <openssl/evp.h>
#include <stb_image.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "image_bombs.hpp"
#include "support/child_peak.hpp"
#include "support/unfolding_inputs.hpp"
#include "text/image_limits.hpp"

namespace velkor::text {
namespace {

using Bytes = std::vector<unsigned char>;

std::string to_base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes from_base64(std::string_view text) {
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

// 3x2 pixels, row-major from the top, RGB.
const Bytes kPixels = {255, 0, 0,   0, 255, 0,   0, 0, 255,
                       10, 20, 30,  200, 100, 50, 255, 255, 255};

void put_le(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A 24-bit Windows bitmap: rows stored bottom-up in BGR order, each padded to four bytes.
Bytes make_bmp() {
  const int w = 3, h = 2, row = 12;
  Bytes b = {'B', 'M'};
  put_le(b, 54 + row * h, 4);
  put_le(b, 0, 4);
  put_le(b, 54, 4);
  put_le(b, 40, 4);
  put_le(b, w, 4);
  put_le(b, h, 4);
  put_le(b, 1, 2);
  put_le(b, 24, 2);
  put_le(b, 0, 4);
  put_le(b, row * h, 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = &kPixels[static_cast<std::size_t>((y * w + x) * 3)];
      b.insert(b.end(), {p[2], p[1], p[0]});
    }
    b.insert(b.end(), row - w * 3, 0);
  }
  return b;
}

Bytes make_ppm() {
  const std::string header = "P6\n3 2\n255\n";
  Bytes b(header.begin(), header.end());
  b.insert(b.end(), kPixels.begin(), kPixels.end());
  return b;
}

// Decodes the PNG of a data URL back to RGB pixels.
Bytes png_pixels(const std::string& url, int& w, int& h) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  const Bytes png = from_base64(std::string_view(url).substr(prefix.size()));
  EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G');
  int channels = 0;
  stbi_uc* data = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 3);
  if (data == nullptr) return {};
  Bytes out(data, data + w * h * 3);
  stbi_image_free(data);
  return out;
}

TEST(ConvertBmpDataUrl, ReencodesAnyReadableImageAsPng) {
  for (const auto& [name, url] : {std::pair{"bmp", "data:image/bmp;base64," + to_base64(make_bmp())},
                                  std::pair{"ppm", "data:image/x-portable-pixmap;base64," + to_base64(make_ppm())},
                                  // only the field after the first comma is the payload
                                  std::pair{"extra field", "data:image/bmp;base64," + to_base64(make_bmp()) + ",x"}}) {
    const auto png = convert_bmp_data_url_to_png(url);
    ASSERT_TRUE(png.has_value()) << name << ": " << png.error();
    int w = 0, h = 0;
    EXPECT_EQ(png_pixels(*png, w, h), kPixels) << name;
    EXPECT_EQ(w, 3) << name;
    EXPECT_EQ(h, 2) << name;
  }
}

TEST(ConvertBmpDataUrl, PngPassesUnchangedEvenWhenBroken) {
  EXPECT_EQ(convert_bmp_data_url_to_png("data:image/png;base64,@@not base64@@"), "data:image/png;base64,@@not base64@@");
}

TEST(ConvertBmpDataUrl, ErrorsCarryTheirPrefix) {
  const Bytes bmp = make_bmp();
  const Bytes truncated_bmp(bmp.begin(), bmp.begin() + 40);
  const struct {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"data:image/bmp;base64", "invalid data URL format"},
      {"data:image/bmp;base64,Qk0", "base64 decode failed: "},           // no padding
      {"data:image/bmp;base64,Qk0=Qk0=", "base64 decode failed: "},      // padding inside
      {"data:image/bmp;base64,QR==", "base64 decode failed: "},          // non-canonical trailing bits
      {"data:image/bmp;base64,Qk 0=", "base64 decode failed: "},         // whitespace
      {"data:image/bmp;base64,", "image decode failed: "},
      {"data:image/bmp;base64," + to_base64({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}),
       "image decode failed: "},
      {"data:image/bmp;base64," + to_base64(truncated_bmp), "image decode failed: "},
  };
  for (const auto& c : cases) {
    const auto result = convert_bmp_data_url_to_png(c.url);
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.url << " -> " << result.error();
    if (c.prefix == "invalid data URL format") {
      EXPECT_EQ(result.error(), c.prefix);
    }
  }
}

// A few header bytes declaring a huge canvas are refused from the header on every format, before the
// decoder allocates the canvas; the limit itself sits at kMaxImagePixels.
TEST(ImageLimits, HugeDeclaredCanvasIsRefusedBeforeDecoding) {
  for (const auto& bomb : testing::image_bombs()) {
    SCOPED_TRACE(bomb.format);
    const auto header = check_image_header(bomb.bytes);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), "image of 16000x16000 pixels exceeds the size limit");
    const Bytes bytes(bomb.bytes.begin(), bomb.bytes.end());
    const auto converted = convert_bmp_data_url_to_png("data:image/bmp;base64," + to_base64(bytes));
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), "image decode failed: image of 16000x16000 pixels exceeds the size limit");
  }
  static_assert(kMaxImagePixels == 4096ULL * 4096ULL);
  // At the limit, a file must be able to hold its pixels: an uncompressed one carries them (the 17-byte PNM
  // of 8192² and the 54-byte BMP of 2816×16000 cost seconds), a compressed one holds at least what its
  // coding packs them into (a header of a few bytes for 4096² is no picture of them).
  for (const auto& bomb : testing::image_bombs(4096, 4096)) {
    const auto header = check_image_header(bomb.bytes);
    ASSERT_FALSE(header.has_value()) << bomb.format << " at the limit";
    EXPECT_TRUE(header.error().starts_with("image of 4096x4096 pixels needs ")) << bomb.format << ": " << header.error();
  }
  for (const auto& bomb : testing::image_bombs(4097, 4096)) {
    EXPECT_FALSE(check_image_header(bomb.bytes).has_value()) << bomb.format << " one column over";
  }
  for (const auto& bomb : testing::image_bombs(2816, 16000)) {
    EXPECT_EQ(check_image_header(bomb.bytes).error(), "image of 2816x16000 pixels exceeds the size limit") << bomb.format;
  }
  // An uncompressed image that carries its pixels passes, cut to half its pixels it does not.
  for (const char* magic : {"P5", "P6"}) {
    const std::size_t channels = magic[1] == '5' ? 1 : 3;
    std::string pnm = std::string(magic) + "\n64 32\n255\n" + std::string(64 * 32 * channels, '\x40');
    EXPECT_TRUE(check_image_header(pnm).has_value()) << magic;
    pnm.resize(pnm.size() - 64 * 32 * channels / 2);
    EXPECT_FALSE(check_image_header(pnm).has_value()) << magic;
    // Numbers longer than an int holds, in any of the three places, are refused, not overflowed.
    for (const char* header : {"\n5555555555 2\n255\n", "\n2 # c\n5555555555\n255\n", "\n2 2\n5555555555\n"}) {
      const auto huge = check_image_header(std::string(magic) + header + std::string(16, '\x40'));
      ASSERT_FALSE(huge.has_value()) << magic << header;
      EXPECT_EQ(huge.error(), "a number in the PNM header is too large");
    }
  }
  // A small canvas whose data chunk declares 1.29 GB: the decoder would allocate that before reading.
  std::string png = testing::image_bombs(3, 66)[2].bytes;
  testing::put_be(png, 0x4d000015, 4);
  png += "IDAT";
  png += std::string(21, '\0');
  const auto chunk = check_image_header(png);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error(), "PNG chunk longer than the image data");

  const auto bmp = make_bmp();
  const auto small = check_image_header(std::string(bmp.begin(), bmp.end()));
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(small->width, 3);
  EXPECT_EQ(small->height, 2);
}

// A JPEG whose Huffman table declares more codes than it has symbols: the header check refuses it when the
// table comes first, and the conversion refuses it wherever the table stands, nothing written past it.
TEST(ImageLimits, OverfullHuffmanTablesAreRefused) {
  const std::string first = testing::overfull_huffman_jpeg(true);
  EXPECT_FALSE(check_image_header(first).has_value());
  for (const bool before_frame : {true, false}) {
    const std::string jpeg = testing::overfull_huffman_jpeg(before_frame);
    const auto url = convert_bmp_data_url_to_png(
        "data:image/bmp;base64," + to_base64(Bytes(jpeg.begin(), jpeg.end())));
    ASSERT_FALSE(url.has_value()) << before_frame;
    EXPECT_TRUE(url.error().starts_with("image decode failed: ")) << url.error();
  }
}

// Small pictures that unfold into a canvas or a buffer of a hundred megabytes, decoded by the converter in a
// child process: each is refused holding next to nothing, while an ordinary picture beside them decodes whole.
TEST(ImageBombs, EachIsRefusedWithinItsBoundsAndTheOrdinaryPictureDecodesWhole) {
  const Bytes bmp = make_bmp();
  const struct {
    const char* name;
    std::string bytes;
    std::string answer;  // the start of the conversion's answer
  } cases[] = {
      // 128 KiB whose data inflates to 128 MiB, for one pixel: once decoded "ok 1x1" after holding it all.
      {"a PNG of one pixel inflating to 128 MiB", testing::inflating_png(128 * testing::kMiB),
       "image decode failed: the image's data unpacks to more than its 1x1 pixels hold"},
      {"a BMP of 4096² with the old core header, in 143 bytes",
       testing::image_bombs(4096, 4096)[1].bytes + std::string(117, '\0'), "image decode failed: image of 4096x4096 pixels needs "},
      {"a GIF canvas of 4096² in 13 bytes", testing::image_bombs(4096, 4096)[3].bytes,
       "image decode failed: image of 4096x4096 pixels needs "},
      {"an ordinary BMP", std::string(bmp.begin(), bmp.end()), "data:image/png;base64,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "data:image/bmp;base64," + to_base64(Bytes(c.bytes.begin(), c.bytes.end()));
    const auto cost = testing::cost_in_child(
        [&] {
          auto png = convert_bmp_data_url_to_png(url);
          return png ? *png : png.error();
        },
        std::chrono::seconds(60));
    std::printf("%-66s peak %5.1f MiB, %6lld ms\n", c.name, static_cast<double>(cost.peak_bytes) / (1 << 20),
                static_cast<long long>(cost.took.count()));
    ASSERT_TRUE(cost.finished);
    EXPECT_TRUE(cost.answer.starts_with(c.answer)) << cost.answer.substr(0, 200);
    EXPECT_LE(cost.peak_bytes, 16 * testing::kMiB) << cost.peak_bytes / testing::kMiB << " MiB";
  }
  int w = 0, h = 0;
  EXPECT_EQ(png_pixels(*convert_bmp_data_url_to_png("data:image/bmp;base64," + to_base64(bmp)), w, h), kPixels);
}

}  // namespace
}  // namespace velkor::text
