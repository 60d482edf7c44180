#pragma once
// Local files for the pages: contents for an inline preview (text up to 2 MiB, anything up to 8 MiB as
// Base64), and handing a file or its folder to the desktop's default programs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/commands/desktop_opener.hpp"
#include "utils/local_places.hpp"

namespace velkor::shell::file_preview {

using local_files::DesktopOpener;

inline constexpr std::uint64_t kMaxTextBytes = 2'097'152;
inline constexpr std::uint64_t kMaxBase64Bytes = 8'388'608;

// Both read only where `places` allows, links and ".." resolved first.
std::expected<std::string, std::string> read_file(std::string_view path, const local_places::Places& places);
std::expected<std::string, std::string> read_file_base64(std::string_view path, const local_places::Places& places);

// Whether opening the file runs something or installs software: an executable file, a .desktop entry, a
// script (by its extension or a "#!" first line), or a package a software installer opens (.deb, .flatpak).
bool runs_when_opened(const std::filesystem::path& path);

// Opens the path with its default program; one that runs something only when `confirmed`.
std::expected<void, std::string> open_path(DesktopOpener& opener, std::string_view path, bool confirmed);
// Opens the folder that holds the path; nothing for a path without a parent.
std::expected<void, std::string> reveal_path(DesktopOpener& opener, std::string_view path);

}  // namespace velkor::shell::file_preview
