#include "media/file_checks.hpp"

#include <filesystem>
#include <system_error>

#include "core/texts.hpp"
#include "utils/ascii.hpp"

namespace velkor::media {

namespace fs = std::filesystem;

namespace {

// Makes the folder with its missing ancestors. create_directories tells whether it made the last folder, so
// a folder made meanwhile by another is not reported as this call's.
std::expected<MadeFolder, std::string> make_folder(const fs::path& dir) {
  std::error_code ec;
  const bool made = fs::create_directories(dir, ec);
  if (ec) return std::unexpected(render(TextCode::MediaOutputFolderNotMade, {ec.message()}));
  return made ? MadeFolder(dir.string()) : MadeFolder();
}

}  // namespace

std::expected<MadeFolder, std::string> ensure_output_folder(const std::string& dir) { return make_folder(dir); }

std::expected<MadeFolder, std::string> ensure_output_dir(const std::string& output) {
  const auto parent = fs::path(output).parent_path();
  if (parent.empty()) return MadeFolder();
  return make_folder(parent);
}

std::string lower_extension(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return ascii::lower(std::string_view(name).substr(dot + 1));
}

std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace velkor::media
