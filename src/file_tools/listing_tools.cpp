// ListDir and FilesInfo: one folder level, or one path, described as JSON.

#include <sys/stat.h>

#include <ctime>
#include <system_error>

#include "file_tools/handlers.hpp"
#include "core/texts.hpp"
#include "file_tools/tool_support.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;
namespace {

// Answers two read-only queries about the file system as JSON text. Both resolve the caller's path
// for reading before any file-system call, then stat it and build the answer from what the system
// reports. A refused path comes back as a failure, while a path that stat cannot reach is a
// failure for a listing but an ordinary answer for a single path. Names and paths pass through
// UTF-8 sanitizing on their way into the JSON.
constexpr std::uint64_t kListDirDefaultLimit = 200;

// Gives an empty string for a negative time, a failed conversion, or a result that does not fit
// the buffer, since strftime then returns 0.
std::string format_time(std::int64_t seconds, bool utc, const char* format) {
  if (seconds < 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if ((utc ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) return "";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// POSIX file names are arbitrary bytes, while JSON text must be UTF-8.
std::string text_of(const fs::path& p) { return sanitize_utf8(p.string()); }

// The folder holding a path, read by its components: "/a/b/" is held by "/a", and "/" is held by
// nothing (empty), where std::filesystem answers "/a/b" and "/".
fs::path holder_of(const fs::path& p) {
  // The size check keeps "/" from being stripped to nothing: "/a/b/" becomes "/a/b" and yields
  // "/a", while "//" becomes "/", which has no relative part and yields the empty path.
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (!trimmed.has_relative_path()) return {};
  return trimmed.parent_path();
}

}  // namespace

ToolOutcome list_dir_tool(const FileToolServices& services, const Json& args) {
  const std::string path = text_arg(args, "path");
  const bool include_hidden = flag_arg(args, "include_hidden");
  const std::uint64_t limit = count_arg(args, "limit").value_or(kListDirDefaultLimit);
  if (trim_white_space(path).empty()) return ToolResult::failure("path is required");
  if (path.find("..") != std::string::npos) return ToolResult::failure("path traversal not allowed");
  const PathResolver resolver(services);
  auto resolved = resolver.resolve(path, PathAccess::Read);
  if (!resolved) return ToolResult::failure(resolved.error());
  struct stat st {};
  if (::stat(resolved->canonical.c_str(), &st) != 0) {
    return ToolResult::failure(render(TextCode::ListDirectoryNotFound, {path, resolver.work_root().string()}));
  }
  if (!S_ISDIR(st.st_mode)) return ToolResult::failure("not a directory: " + path);
  std::error_code ec;
  fs::path dir = fs::canonical(resolved->canonical, ec);
  if (ec) dir = resolved->canonical;
  fs::directory_iterator it(dir, ec);
  if (ec) return ToolResult::failure("read_dir failed: " + error_text(ec));

  // Counts every entry visited, including hidden ones and those past the limit. With 250 visible
  // and 3 hidden entries and a limit of 200, total is 253, skipped 3, count 200 and truncated
  // true.
  std::uint64_t total = 0;
  std::uint64_t skipped = 0;
  bool truncated = false;
  Json entries = Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ++skipped;
      break;
    }
    ++total;
    const std::string name = sanitize_utf8(it->path().filename().string());
    if (!include_hidden && name.starts_with('.')) {
      ++skipped;
      continue;
    }
    if (entries.size() >= limit) {
      truncated = true;
      // Goes on instead of stopping, so that total covers the whole folder.
      continue;
    }
    // Built from the raw file name, because the sanitized one may no longer name the entry on
    // disk.
    const fs::path entry_path = dir / it->path().filename();
    std::error_code dir_ec;
    // Follows links, while the lstat below describes the link itself: a link to a folder is a
    // "dir" of size 0, and a link to a file carries the link's own size and time. A dangling link
    // sets dir_ec and is listed as "file".
    const bool is_dir = fs::is_directory(entry_path, dir_ec);
    std::uint64_t size = 0;
    std::string mtime;
    struct stat lst {};
    // An entry that vanished since it was read keeps size 0 and an empty mtime.
    if (::lstat(entry_path.c_str(), &lst) == 0) {
      size = is_dir ? 0 : static_cast<std::uint64_t>(lst.st_size);
      mtime = format_time(lst.st_mtim.tv_sec, false, "%Y-%m-%d %H:%M");
    }
    Json entry = Json::object();
    entry["name"] = name;
    entry["path"] = text_of(entry_path);
    entry["type"] = is_dir ? "dir" : "file";
    entry["size"] = size;
    entry["mtime"] = mtime;
    entries.push_back(std::move(entry));
  }
  if (entries.empty() && total != 0 && skipped != 0) {
    Json note = Json::object();
    note["path"] = text_of(dir);
    note["count"] = 0;
    note["total"] = total;
    note["skipped"] = skipped;
    note["truncated"] = false;
    note["entries"] = Json::array();
    note["note"] = "All entries are hidden. Set include_hidden=true to see them.";
    return tools::success_result(dump_compact(note));
  }
  Json answer = Json::object();
  answer["path"] = text_of(dir);
  // Has to be read before entries is moved into the answer below.
  answer["count"] = entries.size();
  answer["total"] = total;
  answer["skipped"] = skipped;
  answer["truncated"] = truncated;
  answer["entries"] = std::move(entries);
  return tools::success_result(dump_pretty(answer));
}

ToolOutcome files_info_tool(const FileToolServices& services, const Json& args) {
  const std::string path = text_arg(args, "path");
  if (trim_white_space(path).empty()) return ToolResult::failure("path is required");
  const PathResolver resolver(services);
  auto resolved = resolver.resolve(path, PathAccess::Read);
  if (!resolved) return ToolResult::failure(resolved.error());
  std::error_code ec;
  fs::path absolute = fs::canonical(resolved->resolved, ec);
  // canonical fails on a path that does not exist, so the resolved path stands in and the
  // "missing" answer still has an absolute path.
  if (ec) absolute = resolved->resolved;
  // Taken from the path before links are followed, so it need not be the folder that holds
  // "absolute".
  const fs::path parent = holder_of(resolved->resolved);
  struct stat st {};
  if (::stat(resolved->canonical.c_str(), &st) != 0) {
    Json missing = Json::object();
    missing["exists"] = false;
    missing["path"] = path;
    missing["absolute"] = text_of(absolute);
    missing["parent"] = text_of(parent);
    return tools::success_result(dump_pretty(missing));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  Json info = Json::object();
  info["exists"] = true;
  info["type"] = is_dir ? "dir" : "file";
  info["size"] = is_dir ? std::uint64_t{0} : static_cast<std::uint64_t>(st.st_size);
  info["mtime"] = format_time(st.st_mtim.tv_sec, true, "%Y-%m-%dT%H:%M:%SZ");
  // Looks at the mode bits alone, not at what this process may do: 0444 is readonly, 0644 is not,
  // because the owner's write bit is set.
  info["readonly"] = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info["path"] = path;
  info["absolute"] = text_of(absolute);
  info["parent"] = text_of(parent);
  return tools::success_result(dump_pretty(info));
}

}  // namespace velkor::file_tools
