/*
 * Checks one-level names, formats times, and reads and replaces JSON files whole. Reading reports
 * its outcome as a state without the error text; writing makes the parent directories first and
 * returns a message that opens with the caller's prefix for the step that failed.
 */
#include "agent_tools/library_files.hpp"

#include <system_error>

#include "core/strict_json.hpp"
#include "memory/time_text.hpp"
#include "utils/fs.hpp"

namespace velkor::agent_tools {
namespace fs = std::filesystem;

std::optional<std::string> one_folder_level(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it. An empty name passes.
  if (value == "." || value == ".." || value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string library_time(std::chrono::system_clock::time_point t) { return memory::rfc3339_utc_offset(t); }

FileRead read_json_file(const fs::path& path, std::string_view settled_member) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink gets past this test instead of
  // being taken for Missing.
  if (!fs::exists(fs::symlink_status(path, ec))) return {FileRead::State::Missing, {}};
  auto text = read_text_file(path);
  if (!text) return {FileRead::State::Unreadable, {}};
  auto json = parse_json_unique_keys(*text, settled_member);
  if (!json) return {FileRead::State::Unreadable, {}};
  return {FileRead::State::Read, std::move(*json)};
}

std::expected<void, std::string> write_json_file(const fs::path& path, const Json& value, std::string_view dir_failure,
                                                 std::string_view write_failure) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(std::string(dir_failure) + ec.message());
  if (auto written = write_file_atomic(path, dump_pretty(value), fs::perms(0644)); !written) {
    return std::unexpected(std::string(write_failure) + written.error().detail());
  }
  return {};
}

}  // namespace velkor::agent_tools
