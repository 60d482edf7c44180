#pragma once
// The one size check every image decode goes through before it decodes: a file of a few bytes can declare
// a canvas of gigabytes, and the decoder would allocate and fill all of it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::text {

// Images above this many pixels are refused rather than decoded: 4096 x 4096, room for the largest screen
// captures (a 5K screen, two 4K screens side by side) while the services a model runs on scale anything
// past a few million pixels down before the model sees it. Decoding and re-encoding at the old limit of
// 8192 x 8192 took 7.6 s and 389 MB for one image.
inline constexpr std::uint64_t kMaxImagePixels = 1ULL << 24;

struct ImageHeader {
  int width = 0;
  int height = 0;
  int channels = 0;
};

// The size an image declares, read from its header alone, when it is one the decoder reads and holds at
// most kMaxImagePixels. The file must also be able to hold its pixels (imaging/stb_zeroed): an uncompressed
// image the bytes they take, a compressed one what its coding can pack into its bytes; a 54-byte header
// alone would otherwise be decoded into a canvas of zeros.
// Errors: the decoder's reason ("unknown image type", ...), "image data larger than 2 GiB", "image of WxH
// pixels exceeds the size limit", or "image of WxH pixels needs N bytes of pixel data but the file has M".
[[nodiscard]] std::expected<ImageHeader, std::string> check_image_header(std::string_view bytes);

}  // namespace velkor::text
