#include "imaging/stb_zeroed.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Static, so nothing clashes with the system library other units link.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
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

// stb's PNG reader allocates a data chunk's declared length before it reads the chunk, so a few bytes
// declaring a gigabyte chunk cost a gigabyte. Every chunk must fit in the bytes that are there.
bool png_chunks_fit(const unsigned char* data, int len) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto size = static_cast<std::uint64_t>(len);
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return true;
  std::uint64_t at = sizeof kSignature;
  while (at + 8 <= size) {
    const std::uint64_t length = (std::uint64_t{data[at]} << 24) | (std::uint64_t{data[at + 1]} << 16) |
                                 (std::uint64_t{data[at + 2]} << 8) | data[at + 3];
    if (length + 12 > size - at) return false;  // length, type, data and CRC
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
    at += length + 12;
  }
  return true;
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
  return stbi_info_from_memory(data, len, w, h, comp);
}
unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted) {
  own_failure.clear();
  if (jpeg::is_jpeg(data, len)) return jpeg::load(data, len, w, h, comp, wanted, kMaxDecodePixels, own_failure);
  if (!stb_may_read(data, len)) return nullptr;
  return stbi_load_from_memory(data, len, w, h, comp, wanted);
}
const char* failure_reason() { return own_failure.empty() ? stbi_failure_reason() : own_failure.c_str(); }
void free_pixels(void* pixels) { stbi_image_free(pixels); }

}  // namespace velkor::imaging::stb_zeroed
