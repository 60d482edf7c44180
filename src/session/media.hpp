#pragma once
// Media that reach the model as files instead of inline data: data-URL decoding, image re-encoding to PNG,
// and the private folder where such files are kept.
//
// The folder is `media-temp` in the data directory, readable by the owner only (0700). Files are written
// through an exclusively created temporary file and a rename, so nothing is ever opened through a name
// another user could have planted; their names carry a keyed content hash, so equal media within one
// process share one file (each distinct image is written once, and the path the model is told stays the
// same from request to request) while nobody else can predict a name. Files unused for
// kTempMediaMaxAge are removed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "text/image_limits.hpp"

namespace velkor::session {

inline constexpr std::chrono::hours kTempMediaMaxAge{24 * 7};
// Images above this many pixels are refused rather than decoded (a tiny file can declare a huge canvas).
inline constexpr std::uint64_t kMaxImagePixels = text::kMaxImagePixels;

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string encode_base64(std::string_view bytes);
// Strict standard Base64: padding required, no white space, non-zero trailing bits refused.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

// Decodes an image in any format the codecs read (PNG, JPEG, BMP, GIF, TGA, PSD, PNM, HDR, PIC) and
// encodes it as PNG. The errors are the decoder's or encoder's own text; `stage` says which one failed.
struct ImageError {
  enum class Stage { Decode, Encode } stage;
  std::string message;
};
[[nodiscard]] std::expected<std::string, ImageError> image_to_png(std::string_view bytes);

// `media-temp` in the data directory (not created here).
std::filesystem::path temp_media_dir();

// Saves the image of a data URL as PNG (re-encoding other formats) in `dir`, or returns the existing file
// of equal content. Errors: "Invalid data URL: no comma found", "Base64 decode failed: ...",
// "Image decode failed: ...", "PNG encode failed: ...", "Failed to write temp PNG: ...".
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_base64_to_temp_png(std::string_view data_url,
                                                                          const std::filesystem::path& dir);
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_base64_to_temp_png(std::string_view data_url);

// The same for any payload, stored as it is under "velkor_<kind>_<hash>.bin"; `kind` must be a plain name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_base64_to_temp_raw(std::string_view data_url,
                                                                          std::string_view kind,
                                                                          const std::filesystem::path& dir);
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_base64_to_temp_raw(std::string_view data_url,
                                                                          std::string_view kind);

// Removes the files in `dir` last used before `now - max_age` (also temporary files left by a crash);
// returns how many were removed. Folders and links are left alone. A missing folder removes nothing.
std::size_t prune_temp_media(const std::filesystem::path& dir, std::chrono::system_clock::duration max_age,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkor::session
