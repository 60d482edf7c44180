#pragma once
// The checks every PDF command makes of its paths before anything is read or written, and the messages
// they answer (Chinese, shown to the user as they are).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::pdf {

// An input of exactly this many bytes still passes.
inline constexpr std::uint64_t kMaxInputBytes = 524'288'000;

// An existing regular file (links followed) no larger than kMaxInputBytes; the path to use.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_input_file(std::string_view path);

// An output path ending in .pdf (any letter case) whose parent folder, when it names one, exists. Nothing
// is created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_output_pdf(std::string_view path);

// The part of the file name after its last dot, ASCII lower-cased; empty when the name has none (a name
// whose only dot is its first character has none).
std::string lower_extension(const std::filesystem::path& path);

// The size of a file in bytes; 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace velkor::pdf
