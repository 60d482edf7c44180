#pragma once
// File-system steps the media commands share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::media {

// The folder an output step made: the folder's path as the caller named it, or nothing when it was there.
using MadeFolder = std::optional<std::string>;

// Creates the output's parent folder with its missing ancestors; a bare file name needs nothing. Answers the
// parent when this call made it, so the answer can say a new folder holds the output.
[[nodiscard]] std::expected<MadeFolder, std::string> ensure_output_dir(const std::string& output);

// Creates a folder that is itself the output (the frames of a video, the files of a batch) with its missing
// ancestors. Answers the folder when this call made it.
[[nodiscard]] std::expected<MadeFolder, std::string> ensure_output_folder(const std::string& dir);

// The text after the last dot of the final component, lower-cased (ASCII); empty when the name has no dot or
// its only dot is its first character.
std::string lower_extension(std::string_view path);

// The size the file system reports (links followed), 0 when it cannot be read.
std::uint64_t size_or_zero(const std::string& path);

}  // namespace velkor::media
