#pragma once
// Putting a finished temporary file in place of its target (this library's own header): the writer and
// the editor build the new workbook beside the target and rename it over, so a reader sees the old file or
// the new one, never a half-written one, and a failure leaves the old file untouched.

#include <filesystem>

#include "utils/error.hpp"

namespace velkor::office::detail {

// A fresh temporary path in the target's folder (same file system, so the rename is atomic).
std::filesystem::path temp_beside(const std::filesystem::path& target);

// Flushes `temp` to disk, gives it the target's permission bits when the target exists, and renames it
// over the target. On failure `temp` is removed.
[[nodiscard]] Status replace_with(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace velkor::office::detail
