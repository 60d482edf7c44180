#pragma once
// File helpers every store uses: whole-file reads and crash-safe replacement of a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {

// Replaces `path` with `content` so that readers see either the old or the new file, never a torn one.
// The bytes go to "<uuid>.tmp" beside the target (created exclusively, 0600), are flushed to disk, get
// their final permission bits (`mode`, else the replaced file's bits, else 0666 minus the umask), and are
// renamed over the target. On failure the temporary file is removed and the error names the path.
// The parent folder must exist.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<std::filesystem::perms> mode = std::nullopt);

// Writes all of `content` to the open descriptor, going on after short and interrupted writes. 0 on
// success, else the errno of the failed write.
int write_all(int fd, std::string_view content);

// The whole file as bytes.
[[nodiscard]] Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file, which must be valid UTF-8 text.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates `path` and any missing parents as folders only the owner can enter (0700). An existing
// folder is kept and its bits tightened to 0700; an existing non-folder is an error.
[[nodiscard]] Status create_private_dir(const std::filesystem::path& path);

}  // namespace velkor
