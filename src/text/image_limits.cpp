#include "text/image_limits.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdint>

#include "imaging/stb_zeroed.hpp"

namespace velkor::text {

std::expected<ImageHeader, std::string> check_image_header(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image data larger than 2 GiB"));
  ImageHeader header;
  if (imaging::stb_zeroed::info(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                            &header.width, &header.height, &header.channels) == 0) {
    const char* reason = imaging::stb_zeroed::failure_reason();
    return std::unexpected(std::string(reason != nullptr ? reason : "unknown image format"));
  }
  if (header.width <= 0 || header.height <= 0 ||
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height) > kMaxImagePixels) {
    return std::unexpected(fmt::format("image of {}x{} pixels exceeds the size limit", header.width, header.height));
  }
  return header;
}

}  // namespace velkor::text
