#include "imaging/stb_zeroed.hpp"

#include <cstdlib>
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
// The last JPEG failure of this thread; empty when the last failure was stb's.
thread_local std::string jpeg_failure;
}  // namespace

int info(const unsigned char* data, int len, int* w, int* h, int* comp) {
  jpeg_failure.clear();
  if (jpeg::is_jpeg(data, len)) return jpeg::info(data, len, w, h, comp, jpeg_failure) ? 1 : 0;
  return stbi_info_from_memory(data, len, w, h, comp);
}
unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted) {
  jpeg_failure.clear();
  if (jpeg::is_jpeg(data, len)) return jpeg::load(data, len, w, h, comp, wanted, kMaxDecodePixels, jpeg_failure);
  return stbi_load_from_memory(data, len, w, h, comp, wanted);
}
const char* failure_reason() { return jpeg_failure.empty() ? stbi_failure_reason() : jpeg_failure.c_str(); }
void free_pixels(void* pixels) { stbi_image_free(pixels); }

}  // namespace velkor::imaging::stb_zeroed
