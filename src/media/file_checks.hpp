#pragma once
// File-system steps the media commands share.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::media {

// Creates the output's parent folder with its missing ancestors; a bare file name needs nothing.
[[nodiscard]] std::expected<void, std::string> ensure_output_dir(const std::string& output);

// The text after the last dot of the final component, lower-cased (ASCII); empty when the name has no dot or
// its only dot is its first character.
std::string lower_extension(std::string_view path);

// The size the file system reports (links followed), 0 when it cannot be read.
std::uint64_t size_or_zero(const std::string& path);

}  // namespace velkor::media
