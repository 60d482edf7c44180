/*
 * Reads the user's list of application paths and answers registration requests. Reading goes from
 * file to bytes to bounded JSON to strings, and a failure at any step becomes a warning with no
 * paths, so callers have no error to handle.
 */
#include "semantic_desktop/registered_apps.hpp"

#include <system_error>

#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::semantic_desktop {

std::expected<std::vector<std::string>, std::string> parse_registered_paths(std::string_view bytes) {
  auto parsed = parse_bounded_json(bytes);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_array()) return std::unexpected("expected an array of application paths");
  std::vector<std::string> paths;
  for (const Json& entry : *parsed) {
    // One bad entry discards the paths already collected: ["/a", 5] gives the error, not a list
    // holding "/a".
    if (!entry.is_string()) return std::unexpected("every application path must be a string");
    paths.push_back(entry.get<std::string>());
  }
  return paths;
}

RegisteredRead read_registered_file(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kRegisteredFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and its failed read
  // becomes a warning.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // Any other status error falls through to the read, so that an unreadable folder is reported
    // and not taken for a missing file.
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return {.paths = {}, .warning = bytes.error().to_string()};
  auto paths = parse_registered_paths(*bytes);
  if (!paths) return {.paths = {}, .warning = std::string(kRegisteredReadWarning) + paths.error()};
  return {.paths = std::move(*paths), .warning = std::nullopt};
}

std::vector<Application> registered_applications(const std::filesystem::path& data_dir) {
  const auto read = read_registered_file(data_dir);
  // The warning is the only thing this read leads to here; the paths themselves are not used.
  if (read.warning) VLOG_WARN("{}", *read.warning);
  // This platform turns no path into an application.
  return {};
}

std::expected<Json, std::string> register_application(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(std::string(kRegisterNeedsAbsolute));
  std::error_code ec;
  // Resolving the path first gives a missing or unreachable one the system's own reason, such as
  // "No such file or directory (os error 2)", and leaves the general refusal for paths that exist.
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  (void)canonical;
  return std::unexpected(std::string(kRegisterNotAnApplication));
}

}  // namespace velkor::semantic_desktop
