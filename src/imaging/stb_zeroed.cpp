#include "imaging/stb_zeroed.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velkor::imaging::stb_zeroed {
namespace {
// The most bytes one buffer of the decode in progress may grow to (0: no bound). stb grows a buffer by
// realloc where the file, not the header, sets how far: the compressed data it gathers and what that
// inflates to. A PNG's data is inflated whole before it is checked against the header, so a 2 MB file
// of one pixel inflated to 2 GB; bounded by what the header's pixels need, it stops there.
thread_local std::size_t growth_bound = 0;
thread_local bool growth_refused = false;

void* bounded_realloc(void* p, std::size_t size) {
  if (growth_bound != 0 && size > growth_bound) {
    growth_refused = true;
    return nullptr;
  }
  return std::realloc(p, size);
}
}  // namespace
}  // namespace velkor::imaging::stb_zeroed

// Static, so nothing clashes with the system library other units link.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) velkor::imaging::stb_zeroed::bounded_realloc(p, size)
#define STBI_FREE(p) std::free(p)
#include <stb/stb_image.h>

#include "imaging/codec.hpp"
#include "imaging/jpeg_decode.hpp"

namespace velkor::imaging::stb_zeroed {

namespace {
// The last failure of this thread that stb did not report; empty when the last failure was stb's.
thread_local std::string own_failure;

bool pnm_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// stb reads a binary PNM's width, height and largest value into an int without a bound, so a header of
// long numbers overflows it. Read as it reads them (blanks and '#' comments between), each number must
// stay within what a picture can have.
bool pnm_numbers_fit(const unsigned char* data, int len) {
  if (len < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) return true;
  constexpr long long kLargest = 1LL << 24;
  int i = 2;
  for (int number = 0; number < 3; ++number) {
    for (;;) {
      while (i < len && pnm_space(data[i])) ++i;
      if (i >= len || data[i] != '#') break;
      while (i < len && data[i] != '\n' && data[i] != '\r') ++i;
    }
    long long value = 0;
    for (; i < len && data[i] >= '0' && data[i] <= '9'; ++i) {
      value = value * 10 + (data[i] - '0');
      if (value > kLargest) return false;
    }
  }
  return true;
}

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// stb's PNG reader allocates a data chunk's declared length before it reads the chunk, so a few bytes
// declaring a gigabyte chunk cost a gigabyte. Every chunk must fit in the bytes that are there.
bool png_chunks_fit(const unsigned char* data, int len) {
  const auto size = static_cast<std::uint64_t>(len);
  if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return true;
  std::uint64_t at = sizeof kPngSignature;
  while (at + 8 <= size) {
    const std::uint64_t length = (std::uint64_t{data[at]} << 24) | (std::uint64_t{data[at + 1]} << 16) |
                                 (std::uint64_t{data[at + 2]} << 8) | data[at + 3];
    if (length + 12 > size - at) return false;  // length, type, data and CRC
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
    at += length + 12;
  }
  return true;
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le_at(const unsigned char* data, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | data[at + i];
  return v;
}

// The bytes a PNG's pixels take before they are compressed (a row's filter byte included) and the bytes
// of its compressed data, from its header and chunks; nothing for a file that is no PNG.
struct PngSizes {
  std::uint64_t raw = 0;
  std::uint64_t compressed = 0;
};
std::optional<PngSizes> png_sizes(const unsigned char* data, std::size_t size) {
  if (size < 33 || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const std::uint64_t w = be32(data + 16), h = be32(data + 20);
  const unsigned depth = data[24], colour = data[25];
  const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  PngSizes out;
  out.raw = h * (1 + (w * channels * depth + 7) / 8);
  for (std::size_t at = sizeof kPngSignature; at + 8 <= size;) {
    const std::uint64_t length = be32(data + at);
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) out.compressed += length;
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
    at += length + 12;
  }
  return out;
}

// The fewest bytes a file of these pixels can hold them in, or 0 for a format without a rule. An
// uncompressed picture (PNM, BMP without compression, TGA and PSD raw) carries all its pixels; a
// compressed one cannot pack more than its coding allows into a byte: deflate 1032 bytes (PNG), an LZW
// code of at least 3 bits at most 4096 pixels (GIF), a run of 127 values of one channel in 2 bytes (HDR), a
// run of 128 pixels in a header byte and a pixel (TGA), 128 bytes in 2 (PSD's PackBits), 65535 pixels in 3
// bytes and a value (PIC). Without the rule a few bytes declaring a canvas of 4096² are decoded into one.
std::uint64_t least_bytes(const unsigned char* data, std::size_t size, std::uint64_t w, std::uint64_t h, int comp) {
  const std::uint64_t pixels = w * h;
  const auto starts = [&](std::string_view magic) {
    return size >= magic.size() && std::memcmp(data, magic.data(), magic.size()) == 0;
  };
  if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
    const int sample = stbi_is_16_bit_from_memory(data, static_cast<int>(size)) ? 2 : 1;
    return pixels * static_cast<std::uint64_t>(comp) * static_cast<std::uint64_t>(sample);
  }
  if (starts("BM") && size >= 26) {
    // The old core header (12 bytes) keeps its bit count at 24, the others at 28, after 16-bit and 32-bit sizes.
    const bool core = le_at(data, 14, 4) == 12;
    if (!core && size < 34) return 0;
    const std::uint64_t bits = le_at(data, core ? 24 : 28, 2);
    // stb refuses the run-length codings (1, 2) and every code from 4 up itself; it reads any other value,
    // a negative one too, as plain pixels.
    const auto compression = static_cast<std::int32_t>(core ? 0 : le_at(data, 30, 4));
    if (compression == 1 || compression == 2 || compression >= 4) return 0;
    return (w * bits + 31) / 32 * 4 * h;
  }
  if (starts("8BPS") && size >= 26) {
    // Colour mode data, image resources and layer information come before the compression field.
    std::uint64_t at = 26;
    for (int section = 0; section < 3; ++section) {
      if (at + 4 > size) return std::uint64_t{UINT32_MAX} + size;  // cut short: more than is there
      at += 4 + std::uint64_t{be32(data + at)};
    }
    if (at + 2 > size) return std::uint64_t{UINT32_MAX} + size;
    const std::uint64_t channels = std::uint64_t{data[12]} << 8 | data[13];
    const std::uint64_t depth = std::uint64_t{data[22]} << 8 | data[23];
    const std::uint64_t bytes = pixels * channels * std::max<std::uint64_t>(depth / 8, 1);
    const unsigned compression = data[at] << 8 | data[at + 1];
    return compression == 0 ? bytes : bytes / 64;
  }
  if (const auto png = png_sizes(data, size)) {
    // Compared with the data chunks alone: text chunks do not hold pixels.
    return png->compressed * 1032 >= png->raw ? 0 : png->raw / 1032;
  }
  if (starts("GIF8")) return pixels * 3 / (8 * 4096);
  if (starts("#?")) return pixels * 8 / 127;
  if (starts("\x53\x80\xF6\x34")) return pixels * 4 / 65535;
  // JPEG has its own decoder, under its own bounds; a file of another signature too short for its rule is
  // refused by stb.
  if (starts("\xFF\xD8") || starts("BM") || starts("8BPS") || starts("\x89PNG") || starts("P")) return 0;
  if (size >= 18) {  // TGA, the one format without a signature
    const unsigned type = data[2];
    const std::uint64_t bits = data[16];
    if (type >= 1 && type <= 3) return (pixels * bits + 7) / 8;
    if (type >= 9 && type <= 11) return pixels * (1 + (bits + 7) / 8) / 128;
  }
  return 0;
}

// stb's header read, held to what the file can hold: a file much shorter than its pixels is refused
// before anything of their size is made.
bool header_fits(const unsigned char* data, int len, int* w, int* h, int* comp,
                 std::uint64_t max_pixels = kMaxDecodePixels) {
  if (stbi_info_from_memory(data, len, w, h, comp) == 0) return false;
  // No pixels, or more than the decode takes: each caller refuses those in its own words.
  if (*w <= 0 || *h <= 0 || static_cast<std::uint64_t>(*w) * static_cast<std::uint64_t>(*h) > max_pixels) return true;
  const std::uint64_t needed = least_bytes(data, static_cast<std::size_t>(len), static_cast<std::uint64_t>(*w),
                                           static_cast<std::uint64_t>(*h), *comp);
  if (needed <= static_cast<std::uint64_t>(len)) return true;
  own_failure = fmt::format("image of {}x{} pixels needs {} bytes of pixel data but the file has {}", *w, *h, needed, len);
  return false;
}

// stb reads a paletted BMP's colours into a table on its stack, from the room the header leaves between
// itself and the pixels, and looks each pixel's index up in that table unchecked: an index past the colours
// the file holds (or every index, when the data offset leaves less than no room) took its colour from
// whatever an earlier call left there, a picture decoded before included. Such a file is decoded from a copy
// with black colours added before its pixels, so that every index its bits can name has one; a file whose
// pixels would start inside its own header, or that holds no colour at all, is refused (as stb refuses the latter). stb's count for the 12-byte core header is its own
// (four colours short of the room), and is followed here so that the added room is what it reads.
// Nothing for a file that needs no change.
std::optional<std::string> bmp_with_full_palette(const unsigned char* data, int len, bool& refused) {
  refused = false;
  if (len < 2 || data[0] != 'B' || data[1] != 'M') return std::nullopt;
  // stb reads a byte past the end of the file as zero.
  const auto le = [&](int at, int width) {
    std::uint32_t v = 0;
    for (int i = width; i-- > 0;) v = v << 8 | (at + i < len ? data[at + i] : 0u);
    return v;
  };
  const std::uint32_t header = le(14, 4);
  const bool core = header == 12;
  if (!core && header != 40 && header != 56 && header != 108 && header != 124) return std::nullopt;
  const std::uint32_t bits = le(core ? 24 : 28, 2);
  if (bits != 1 && bits != 4 && bits != 8) return std::nullopt;
  const auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(le(10, 4)));
  const std::int64_t colours = std::int64_t{1} << bits;
  const std::int64_t header_end = 14 + static_cast<std::int64_t>(header);
  if (offset < header_end || offset > len) {
    own_failure = "the BMP's pixels start inside its header or past its end";
    refused = true;
    return std::nullopt;
  }
  if (offset < header_end + (core ? 3 : 4)) {
    own_failure = "the BMP holds no colours for its pixels";
    refused = true;
    return std::nullopt;
  }
  const std::int64_t needed = core ? 14 + 24 + 3 * colours : header_end + 4 * colours;
  if (offset >= needed) return std::nullopt;
  if (len > INT32_MAX - needed) {
    own_failure = "the BMP file is too large";
    refused = true;
    return std::nullopt;
  }
  std::string copy(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  copy.insert(static_cast<std::size_t>(offset), static_cast<std::size_t>(needed - offset), '\0');
  for (int i = 0; i < 4; ++i) copy[10 + i] = static_cast<char>((static_cast<std::uint64_t>(needed) >> (8 * i)) & 0xFF);
  return copy;
}

// stb copies a PNG's data chunk into the buffer it gathers the data in, which it makes on the first chunk
// with bytes: an empty data chunk before that one is copied to no buffer at all (undefined, though it copies
// nothing). The copy of such a file leaves its empty data chunks out, which hold no pixels.
std::optional<std::string> png_without_empty_data(const unsigned char* data, int len) {
  const auto size = static_cast<std::size_t>(len);
  if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return std::nullopt;
  std::optional<std::string> copy;
  std::size_t kept = 0;  // bytes of `data` already in the copy
  for (std::size_t at = sizeof kPngSignature; at + 8 <= size;) {
    const std::uint64_t length = be32(data + at);
    if (length + 12 > size - at) break;
    if (length == 0 && std::memcmp(data + at + 4, "IDAT", 4) == 0) {
      if (!copy) copy.emplace();
      copy->append(reinterpret_cast<const char*>(data) + kept, at - kept);
      kept = at + 12;
    }
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
    at += static_cast<std::size_t>(length) + 12;
  }
  if (copy) copy->append(reinterpret_cast<const char*>(data) + kept, size - kept);
  return copy;
}

// What stb would mishandle in a header is refused before it reads it.
bool stb_may_read(const unsigned char* data, int len) {
  if (!pnm_numbers_fit(data, len)) {
    own_failure = "a number in the PNM header is too large";
    return false;
  }
  if (!png_chunks_fit(data, len)) {
    own_failure = "PNG chunk longer than the image data";
    return false;
  }
  return true;
}
}  // namespace

int info(const unsigned char* data, int len, int* w, int* h, int* comp) {
  own_failure.clear();
  if (jpeg::is_jpeg(data, len)) return jpeg::info(data, len, w, h, comp, own_failure) ? 1 : 0;
  if (!stb_may_read(data, len)) return 0;
  return header_fits(data, len, w, h, comp) ? 1 : 0;
}
namespace {
// A decode by stb under the bounds above: `decode` (8 or 16 bits a sample) runs on the file, or on the mended
// copy of it that stb reads safely, with its buffers held to what the header's pixels take.
template <typename Decode>
auto bounded_decode(const unsigned char* data, int len, std::uint64_t max_pixels, Decode decode)
    -> decltype(decode(data, len)) {
  if (!stb_may_read(data, len)) return nullptr;
  int hw = 0, hh = 0, hc = 0;
  if (!header_fits(data, len, &hw, &hh, &hc, max_pixels)) return nullptr;
  if (hw <= 0 || hh <= 0 || static_cast<std::uint64_t>(hw) * static_cast<std::uint64_t>(hh) > max_pixels) {
    own_failure = fmt::format("image of {}x{} pixels exceeds the size limit", hw, hh);
    return nullptr;
  }
  bool refused = false;
  auto mended = bmp_with_full_palette(data, len, refused);
  if (refused) return nullptr;
  if (!mended) mended = png_without_empty_data(data, len);
  if (mended) {
    data = reinterpret_cast<const unsigned char*>(mended->data());
    len = static_cast<int>(mended->size());
  }
  // A buffer grows to what the pixels take at 16 bits a sample and once more (stb doubles a buffer it
  // outgrows), or to twice the file (the data it gathers), whichever is more.
  const std::uint64_t pixel_bytes = static_cast<std::uint64_t>(hh) * (1 + static_cast<std::uint64_t>(hw) * 4 * 2);
  growth_bound = static_cast<std::size_t>(std::max<std::uint64_t>(2 * pixel_bytes, 2 * static_cast<std::uint64_t>(len)) + (1u << 16));
  growth_refused = false;
  auto* pixels = decode(data, len);
  growth_bound = 0;
  if (pixels == nullptr && growth_refused) {
    own_failure = fmt::format("the image's data unpacks to more than its {}x{} pixels hold", hw, hh);
  }
  return pixels;
}
}  // namespace

unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted,
                    std::uint64_t max_pixels) {
  own_failure.clear();
  if (jpeg::is_jpeg(data, len)) return jpeg::load(data, len, w, h, comp, wanted, max_pixels, own_failure);
  return bounded_decode(data, len, max_pixels, [&](const unsigned char* bytes, int size) {
    return stbi_load_from_memory(bytes, size, w, h, comp, wanted);
  });
}
bool is_16_bit(const unsigned char* data, int len) {
  own_failure.clear();
  if (jpeg::is_jpeg(data, len) || !stb_may_read(data, len)) return false;
  return stbi_is_16_bit_from_memory(data, len) != 0;
}
std::uint16_t* load_16(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted,
                       std::uint64_t max_pixels) {
  own_failure.clear();
  if (jpeg::is_jpeg(data, len)) {
    own_failure = "a JPEG holds 8 bits a sample";
    return nullptr;
  }
  return bounded_decode(data, len, max_pixels, [&](const unsigned char* bytes, int size) {
    return reinterpret_cast<std::uint16_t*>(stbi_load_16_from_memory(bytes, size, w, h, comp, wanted));
  });
}
const char* failure_reason() { return own_failure.empty() ? stbi_failure_reason() : own_failure.c_str(); }
void free_pixels(void* pixels) { stbi_image_free(pixels); }

}  // namespace velkor::imaging::stb_zeroed
