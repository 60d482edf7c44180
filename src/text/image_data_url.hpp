#pragma once
// Turning an image data URL of any readable format into a PNG data URL, for model providers that only
// take PNG and JPEG (screen captures arrive as BMP).

#include <expected>
#include <string>
#include <string_view>

namespace velkor::text {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// "data:image/png..." comes back unchanged; anything else is decoded (format recognised from the bytes)
// and re-encoded as "data:image/png;base64,...". The error is a text for the caller's warning:
// "invalid data URL format", or one starting "base64 decode failed: ", "image decode failed: " or
// "PNG encode failed: ".
[[nodiscard]] std::expected<std::string, std::string> convert_bmp_data_url_to_png(std::string_view data_url);

}  // namespace velkor::text
