#include "text/image_limits.hpp"

#include <fmt/format.h>
#include <stb_image.h>

#include <climits>

namespace velkor::text {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The PNG decoder allocates a data chunk's declared length before it reads the chunk, so a few bytes
// declaring a gigabyte chunk cost a gigabyte. Every chunk must fit in the bytes that are there.
bool png_chunks_fit(std::string_view bytes) {
  std::size_t at = kPngSignature.size();
  while (at + 8 <= bytes.size()) {
    const std::uint64_t length = big_endian(bytes, at);
    if (length + 12 > bytes.size() - at) return false;  // length, type, data and CRC
    if (bytes.substr(at + 4, 4) == "IEND") return true;
    at += static_cast<std::size_t>(length) + 12;
  }
  return true;
}

}  // namespace

std::expected<ImageHeader, std::string> check_image_header(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image data larger than 2 GiB"));
  ImageHeader header;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                            &header.width, &header.height, &header.channels) == 0) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason != nullptr ? reason : "unknown image format"));
  }
  if (bytes.starts_with(kPngSignature) && !png_chunks_fit(bytes)) {
    return std::unexpected(std::string("PNG chunk longer than the image data"));
  }
  if (header.width <= 0 || header.height <= 0 ||
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height) > kMaxImagePixels) {
    return std::unexpected(fmt::format("image of {}x{} pixels exceeds the size limit", header.width, header.height));
  }
  return header;
}

}  // namespace velkor::text
