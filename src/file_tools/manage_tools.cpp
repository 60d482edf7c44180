// Delete, Rename, Copy, CreateDir and RemoveDir: one file-system call each, on resolved and checked paths.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "file_tools/handlers.hpp"
#include "file_tools/tool_support.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;
namespace {

// Changes the file system on behalf of five tools that share one shape: read the path arguments,
// resolve each one for the access it needs, act, and turn the outcome into a message. An empty
// path counts as a missing one. Nothing is touched until every path of the call has been resolved,
// so a refused target leaves the source as it was. Operations that remove or move a name resolve
// it with LinkMode::Keep, so they act on a link and not on what it points to. System errors become
// failure results through error codes.
std::optional<std::string> path_arg(const Json& args, std::string_view key) {
  auto value = string_arg(args, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Must be called right after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

ToolOutcome delete_tool(const FileToolServices& services, const Json& args) {
  const auto path = path_arg(args, "path");
  if (!path) return ToolResult::failure("path is required");
  auto resolved = PathResolver(services).resolve(*path, PathAccess::Write, LinkMode::Keep);
  if (!resolved) return ToolResult::failure(resolved.error());
  // unlink(2) refuses folders, so a folder is never removed here.
  if (::unlink(resolved->canonical.c_str()) != 0) return ToolResult::failure("Delete failed: " + error_text(last_error()));
  return tools::success_result("Deleted: " + *path);
}

ToolOutcome rename_tool(const FileToolServices& services, const Json& args) {
  const auto from = path_arg(args, "from");
  const auto to = path_arg(args, "to");
  if (!from || !to) return ToolResult::failure("both 'from' and 'to' are required");
  const PathResolver resolver(services);
  // The source needs write access as well, since renaming takes it away from its old place.
  auto source = resolver.resolve(*from, PathAccess::Write, LinkMode::Keep);
  if (!source) return ToolResult::failure(source.error());
  auto target = resolver.resolve(*to, PathAccess::Write, LinkMode::Keep);
  if (!target) return ToolResult::failure(target.error());
  // rename(2) replaces an existing target file in one step and fails across file systems; there is
  // no fallback to copy and delete.
  if (std::rename(source->canonical.c_str(), target->canonical.c_str()) != 0) {
    return ToolResult::failure("Rename failed: " + error_text(last_error()));
  }
  return tools::success_result("Renamed: " + *from + " -> " + *to);
}

ToolOutcome copy_tool(const FileToolServices& services, const Json& args) {
  const auto from = path_arg(args, "from");
  const auto to = path_arg(args, "to");
  if (!from || !to) return ToolResult::failure("both 'from' and 'to' are required");
  const PathResolver resolver(services);
  auto source = resolver.resolve(*from, PathAccess::Read);
  if (!source) return ToolResult::failure(source.error());
  auto target = resolver.resolve(*to, PathAccess::Write);
  if (!target) return ToolResult::failure(target.error());
  std::error_code ec;
  // Folders are turned away here with a clear error. A source that cannot be examined also gives
  // false, and copy_file then reports the reason.
  if (fs::is_directory(source->canonical, ec)) {
    return ToolResult::failure("Copy failed: " + error_text(std::make_error_code(std::errc::is_a_directory)));
  }
  fs::copy_file(source->canonical, target->canonical, fs::copy_options::overwrite_existing, ec);
  if (ec) return ToolResult::failure("Copy failed: " + error_text(ec));
  // The size is read back from the target after the copy is done, so a failure here only shows 0
  // bytes and does not fail the call.
  const auto bytes = fs::file_size(target->canonical, ec);
  return tools::success_result("Copied: " + *from + " -> " + *to + " (" + std::to_string(ec ? 0 : bytes) + " bytes)");
}

ToolOutcome create_dir_tool(const FileToolServices& services, const Json& args) {
  const auto path = path_arg(args, "path");
  if (!path) return ToolResult::failure("path is required");
  auto resolved = PathResolver(services).resolve(*path, PathAccess::Write);
  if (!resolved) return ToolResult::failure(resolved.error());
  std::error_code ec;
  // Creates missing parents too, and a folder that already exists is no error, so repeating the
  // call succeeds.
  fs::create_directories(resolved->canonical, ec);
  if (ec) return ToolResult::failure("Mkdir failed: " + error_text(ec));
  return tools::success_result("Created directory: " + resolved->resolved.string());
}

ToolOutcome remove_dir_tool(const FileToolServices& services, const Json& args) {
  const auto path = path_arg(args, "path");
  if (!path) return ToolResult::failure("path is required");
  const bool recursive = flag_arg(args, "recursive");
  auto resolved = PathResolver(services).resolve(*path, PathAccess::Write, LinkMode::Keep);
  if (!resolved) return ToolResult::failure(resolved.error());
  const fs::path& target = resolved->canonical;
  struct stat st {};
  // stat follows links, so a link to a folder passes both checks. The recursive branch then
  // removes the link, while rmdir refuses it as not a directory.
  if (::stat(target.c_str(), &st) != 0) return ToolResult::failure("directory not found: " + *path);
  if (!S_ISDIR(st.st_mode)) return ToolResult::failure("not a directory: " + *path);
  std::error_code ec;
  if (recursive) {
    // remove_all does not follow links inside the tree; a link given as the path is removed itself.
    fs::remove_all(target, ec);
    // Entries removed before the error stay removed, so a failure can leave the tree partly
    // deleted.
    if (ec) return ToolResult::failure("Remove dir failed: " + error_text(ec));
    return tools::success_result("Removed directory (recursive): " + *path);
  }
  // rmdir removes empty folders only, which protects contents when recursive is not set.
  if (::rmdir(target.c_str()) != 0) return ToolResult::failure("Remove dir failed (dir not empty?): " + error_text(last_error()));
  return tools::success_result("Removed directory: " + *path);
}

}  // namespace velkor::file_tools
