#include "imaging/stb_zeroed.hpp"

#include <cstdlib>

// Static, so nothing clashes with the system library other units link.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
#include <stb/stb_image.h>

namespace velkor::imaging::stb_zeroed {

int info(const unsigned char* data, int len, int* w, int* h, int* comp) {
  return stbi_info_from_memory(data, len, w, h, comp);
}
unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted) {
  return stbi_load_from_memory(data, len, w, h, comp, wanted);
}
const char* failure_reason() { return stbi_failure_reason(); }
void free_pixels(void* pixels) { stbi_image_free(pixels); }

}  // namespace velkor::imaging::stb_zeroed
