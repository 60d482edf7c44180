#include "text/image_limits.hpp"

#include <fmt/format.h>
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "imaging/stb_zeroed.hpp"

namespace velkor::text {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The bytes the pixels of an uncompressed image take (a lower bound for the file), or nothing for a
// compressed one, whose data can be far smaller than its canvas.
std::optional<std::uint64_t> uncompressed_bytes(std::string_view b, const ImageHeader& h) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
  if (b.size() >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) {
    const int sample = stbi_is_16_bit_from_memory(reinterpret_cast<const stbi_uc*>(b.data()), static_cast<int>(b.size())) ? 2 : 1;
    return pixels * static_cast<std::uint64_t>(h.channels) * static_cast<std::uint64_t>(sample);
  }
  if (b.starts_with("BM") && b.size() >= 26) {
    const bool core = little_endian(b, 14, 4) == 12;
    if (!core && b.size() < 34) return std::nullopt;
    const std::uint32_t bits = little_endian(b, core ? 24 : 28, 2);
    const std::uint32_t compression = core ? 0 : little_endian(b, 30, 4);
    if (compression != 0 && compression != 3 && compression != 6) return std::nullopt;  // RLE and embedded codecs
    const std::uint64_t row = (static_cast<std::uint64_t>(h.width) * bits + 31) / 32 * 4;
    return row * static_cast<std::uint64_t>(h.height);
  }
  if (b.starts_with("8BPS") && b.size() >= 26) {
    // Colour mode data, image resources and layer information come before the compression field.
    std::uint64_t at = 26;
    for (int section = 0; section < 3; ++section) {
      if (at + 4 > b.size()) return std::uint64_t{UINT32_MAX} + b.size();  // cut short: more than is there
      at += 4 + std::uint64_t{big_endian(b, static_cast<std::size_t>(at))};
    }
    if (at + 2 > b.size()) return std::uint64_t{UINT32_MAX} + b.size();
    if ((static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1])) != 0) return std::nullopt;
    const std::uint64_t channels = static_cast<unsigned char>(b[12]) << 8 | static_cast<unsigned char>(b[13]);
    const std::uint64_t depth = static_cast<unsigned char>(b[22]) << 8 | static_cast<unsigned char>(b[23]);
    return pixels * channels * std::max<std::uint64_t>(depth / 8, 1);
  }
  const bool other = b.starts_with("\xFF\xD8") || b.starts_with(kPngSignature) || b.starts_with("GIF8") ||
                     b.starts_with("#?") || b.starts_with("\x53\x80\xF6\x34") || b.starts_with("BM") ||
                     b.starts_with("8BPS") || b.starts_with("P");
  if (!other && b.size() >= 18) {  // TGA, the one format without a signature
    const unsigned char type = static_cast<unsigned char>(b[2]);
    if (type < 1 || type > 3) return std::nullopt;  // 9 to 11 are run-length coded
    const std::uint64_t bits = static_cast<unsigned char>(b[16]);
    return (pixels * bits + 7) / 8;
  }
  return std::nullopt;
}

}  // namespace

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
  if (const auto needed = uncompressed_bytes(bytes, header); needed && *needed > bytes.size()) {
    return std::unexpected(fmt::format("image of {}x{} pixels needs {} bytes of pixel data but the file has {}",
                                       header.width, header.height, *needed, bytes.size()));
  }
  return header;
}

}  // namespace velkor::text
