#pragma once
// The one size check every image decode goes through before it decodes: a file of a few bytes can declare
// a canvas of gigabytes, and the decoder would allocate and fill all of it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::text {

// Images above this many pixels are refused rather than decoded (4 bytes a pixel: 256 MiB).
inline constexpr std::uint64_t kMaxImagePixels = 1ULL << 26;

struct ImageHeader {
  int width = 0;
  int height = 0;
  int channels = 0;
};

// The size an image declares, read from its header alone, when it is one the decoder reads and holds at
// most kMaxImagePixels. Errors: the decoder's reason ("unknown image type", ...), "image data larger than
// 2 GiB", or "image of WxH pixels exceeds the size limit".
[[nodiscard]] std::expected<ImageHeader, std::string> check_image_header(std::string_view bytes);

}  // namespace velkor::text
