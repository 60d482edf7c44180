#pragma once
// PNG encoding of captures, and the private folder and exclusive files they are saved in.

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/image.hpp"
#include "utils/error.hpp"

namespace velkor::desktop {

// The picture as a PNG file's bytes (8-bit RGBA).
[[nodiscard]] Result<std::string> encode_png(const RgbaImage& image);

// Writes the picture as a new PNG file, mode 0600. The file must not exist yet and the last component may
// not be a symbolic link, so a planted link or file is never written through.
[[nodiscard]] Status write_png_file(const std::filesystem::path& path, const RgbaImage& image);

// The captures folder ready for writing. The default one (no VELKOR_CAPTURES_DIR) is the user's own:
// created 0700 together with its `velkor-<uid>` parent in the temporary directory, and refused when either
// is a symbolic link, not a folder or another user's. A folder the user named is created when missing.
[[nodiscard]] Result<std::filesystem::path> prepare_captures_dir();

}  // namespace velkor::desktop
