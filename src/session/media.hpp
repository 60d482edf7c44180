#pragma once
// Media that reach the model as files instead of inline data: data-URL decoding, image re-encoding to PNG,
// and the private folder where such files are kept.
//
// The folder (MediaFolder) is `media-temp` in the data directory, readable by the owner only (0700). Files are written
// through an exclusively created temporary file and a rename, so nothing is ever opened through a name
// another user could have planted; their names carry a keyed content hash, so equal media within one
// process share one file (each distinct image is written once, and the path the model is told stays the
// same from request to request) while nobody else can predict a name. Files unused for
// kTempMediaMaxAge are removed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "text/image_limits.hpp"

namespace velkor::session {

inline constexpr std::chrono::hours kTempMediaMaxAge{24 * 7};
// The most the folder holds: past it, the files used longest ago go first. A tool's sound clips reach 12
// MiB each, and ten calls of two of them once kept 220 MiB for a week.
inline constexpr std::uintmax_t kTempMediaMaxBytes = std::uintmax_t{128} << 20;
// Images above this many pixels are refused rather than decoded (a tiny file can declare a huge canvas).
inline constexpr std::uint64_t kMaxImagePixels = text::kMaxImagePixels;

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string encode_base64(std::string_view bytes);
// The same, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);
// Strict standard Base64: padding required, no white space, non-zero trailing bits refused.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

// Decodes an image in any format the codecs read (PNG, JPEG, BMP, GIF, TGA, PSD, PNM, HDR, PIC) and
// encodes it as PNG. The errors are the decoder's or encoder's own text; `stage` says which one failed.
struct ImageError {
  enum class Stage { Decode, Encode } stage;
  std::string message;
};
[[nodiscard]] std::expected<std::string, ImageError> image_to_png(std::string_view bytes);

// The private media folder of one application: `media-temp` in its data directory, with the time of its
// last pruning. Old files are pruned at most once per hour per folder object, after a file was stored.
// Safe to share between threads.
class MediaFolder {
 public:
  explicit MediaFolder(std::filesystem::path dir, std::uintmax_t max_bytes = kTempMediaMaxBytes);
  // `media-temp` in `data_dir` (not created here).
  static std::filesystem::path in_data_dir(const std::filesystem::path& data_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Saves the image of a data URL as PNG (re-encoding other formats), or returns the existing file of
  // equal content. Errors: "Invalid data URL: no comma found", "Base64 decode failed: ...",
  // "Image decode failed: ...", "PNG encode failed: ...", "Failed to write temp PNG: ...".
  [[nodiscard]] std::expected<std::filesystem::path, std::string> save_png(std::string_view data_url);
  // The same for any payload, stored as it is under "velkor_<kind>_<hash><extension>", the extension that
  // of the data URL's media type (".wav", ".ogg", ...; ".bin" for a type without one); `kind` must be a
  // plain name.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> save_raw(std::string_view data_url, std::string_view kind);

  // Whether a pruning is due at `now` (none yet, or the last one at least an hour before); when it is, `now`
  // becomes the time of the last pruning. Only one of two threads asking at once is told yes.
  bool claim_prune(std::chrono::system_clock::time_point now);

 private:
  template <typename Produce>
  std::expected<std::filesystem::path, std::string> store(const std::string& name, Produce&& produce,
                                                          std::string_view write_failure);

  std::filesystem::path dir_;
  std::uintmax_t max_bytes_;
  std::atomic<std::int64_t> last_prune_ms_;
};

// The "input_audio" format of a clip's data URL ("wav" or "mp3"), the two chat completions carries to a model
// that hears sound; none for any other type (such a clip is saved and named instead).
std::optional<std::string_view> input_audio_format(std::string_view url);

// The file name extension of a media type ("audio/ogg" -> ".ogg"), ".bin" for one without a known one.
std::string_view media_extension(std::string_view media_type);

// Removes the files in `dir` used longest ago until the rest hold at most `max_bytes`, never `keep` (the
// file just stored); returns how many were removed.
std::size_t trim_temp_media(const std::filesystem::path& dir, std::uintmax_t max_bytes, const std::filesystem::path& keep);

// Removes the files in `dir` last used before `now - max_age` (also temporary files left by a crash);
// returns how many were removed. Folders and links are left alone. A missing folder removes nothing.
std::size_t prune_temp_media(const std::filesystem::path& dir, std::chrono::system_clock::duration max_age,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkor::session
