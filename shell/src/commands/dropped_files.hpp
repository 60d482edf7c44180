#pragma once
// Files dropped or pasted into the conversation input (other than pictures), which the page sends as
// Base64: written into the drop folder so the message can name them by path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velkor::shell::dropped_files {

// The largest file taken (50 MiB), and the longest Base64 text read for it.
inline constexpr std::uint64_t kMaxDroppedBytes = 52'428'800;
inline constexpr std::uint64_t kMaxBase64Chars = kMaxDroppedBytes * 4 / 3 + 16;

// VELKOR_DROP_DIR, else `dropped` in the program's data folder `data_dir` (where the previews and the
// data folders' list find it).
std::filesystem::path dropped_dir(const std::filesystem::path& data_dir);

// The name's last part (after any `/` or `\`) without control characters, trimmed, without leading full
// stops; "file" when nothing is left.
std::string sanitize_name(std::string_view name);

struct SavedFile {
  std::string path;
  std::string name;  // the cleaned name asked for, even when the file got another one
};

// Milliseconds since the epoch, for the name of a second file of the same name.
using MillisClock = std::function<std::int64_t()>;
std::int64_t epoch_millis();

// Decodes and writes the file into `dir` (created when missing); the user's error text on failure.
std::expected<SavedFile, std::string> save_dropped_file(std::string_view file_name, std::string_view base64,
                                                        const std::filesystem::path& dir,
                                                        const MillisClock& now = epoch_millis);

}  // namespace velkor::shell::dropped_files
