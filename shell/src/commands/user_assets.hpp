#pragma once
// Pictures the user picks as theme skins, copied once into the program's image folder: the same picture
// imported again answers the copy already there (same size and SHA-256).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell::user_assets {

// The largest picture taken (32 MiB).
inline constexpr std::uint64_t kMaxImageBytes = 33'554'432;

// `images` in the data directory.
std::filesystem::path user_image_dir();

using Digest = std::array<unsigned char, 32>;
std::expected<Digest, std::string> sha256_file(const std::filesystem::path& path);

// A file in `dir` with the source's size and contents, the first the listing gives.
std::optional<std::filesystem::path> find_identical(const std::filesystem::path& dir,
                                                    const std::filesystem::path& source, std::uint64_t size);

// The stored name's stem: the source's stem without the characters file systems refuse, trimmed of
// blanks and full stops; "image" when nothing is left.
std::string sanitize_stem(const std::filesystem::path& source);

// The image copied into `dir` (created when missing), or the identical one already there; the stored
// path, or the user's error text.
std::expected<std::string, std::string> save_user_image(std::string_view source_path,
                                                         const std::filesystem::path& dir);

}  // namespace velkor::shell::user_assets
