// Write and Append, and the backups and formatter runs Edit shares with them.

#include "file_tools/write_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/texts.hpp"
#include "file_tools/handlers.hpp"
#include "file_tools/tool_support.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;

fs::path backup_dir(const fs::path& work_root) { return work_root / kOwnFolderName / kBackupFolderName; }

namespace {

// Milliseconds since the epoch. A clock set before the epoch counts as 0, because a negative count
// cast to the unsigned type would wrap to a huge stamp.
std::uint64_t now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Shared by the plain backups and those of kept files, which differ only in the folder and in
// `owner_only`. The first step that fails ends it, and its cause comes back as text.
std::expected<fs::path, std::string> copy_into(const fs::path& dir, const fs::path& source, std::uint64_t stamp_ms,
                                               bool owner_only) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create backup dir failed: " + error_text(ec));
  // The folder is closed to others before the copy is made, so the copy cannot be reached through
  // it while the file still has wider bits. `replace` also narrows a folder that was there
  // already.
  if (owner_only) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected("create backup dir failed: " + error_text(ec));
  }
  std::string name = source.filename().string();
  // `filename()` is empty for a path that ends in a slash.
  if (name.empty() || !is_valid_utf8(name)) name = "unknown";
  // For example `notes.md` at stamp 1700000000000 becomes `notes.md_1700000000000`, and a second
  // copy in that millisecond `notes.md_1700000000000-1`.
  const std::string base = name + "_" + std::to_string(stamp_ms);
  fs::path target = dir / base;
  // Two files of one name backed up in the same millisecond must not share a copy.
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)) && n < 1000; ++n) target = dir / (base + "-" + std::to_string(n));
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  // `copy_file` hands the source's permission bits to the copy, so they are narrowed to 0600
  // afterwards. A failure here lands in the same `ec` and is answered as a failed backup.
  if (!ec && owner_only) fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return std::unexpected("backup failed: " + error_text(ec));
  return target;
}

}  // namespace

std::expected<fs::path, std::string> backup_file(const fs::path& work_root, const fs::path& source,
                                                 std::uint64_t stamp_ms) {
  return copy_into(backup_dir(work_root), source, stamp_ms, false);
}

std::expected<fs::path, std::string> backup_file(const fs::path& work_root, const fs::path& source) {
  return backup_file(work_root, source, now_ms());
}

// Picks the destination by what the file is: `reads_kept` decides, and only files it does not
// claim are copied under the work root. Both ways stamp the copy with the current time.
std::expected<fs::path, std::string> backup_before_change(const FileToolServices& services, const fs::path& work_root,
                                                          const fs::path& source) {
  const guarded::Places places = services.guarded_places ? services.guarded_places() : guarded::Places::from_environment();
  // A copy in the work tree would hand a key to every later Read, Grep or command unasked; a file that is
  // another name (a hard link) of a kept one is that key too.
  if (guarded::reads_kept(source, places)) {
    return copy_into(kept_backups_dir(velkor_data_dir()), source, now_ms(), true);
  }
  return backup_file(work_root, source);
}

// Works on a lower-case copy, so `Main.RS` is treated as `rs`. The version with backslashes turned
// into slashes serves only the folder test.
std::optional<Formatter> formatter_for(std::string_view path) {
  const std::string lower = ascii_lower(path);
  std::string slashed = lower;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // The slashes on both sides make this match a whole folder name: `/a/third_party/x.js` is left
  // alone, while `/a/my_third_party/x.js` is formatted.
  if (slashed.find("/third_party/") != std::string::npos) return std::nullopt;
  const auto dot = lower.rfind('.');
  // Without a dot the whole text stands in for the extension, so `Makefile` becomes `makefile` and
  // matches nothing. A dot in a folder name does no harm either: `/a.b/readme` yields `b/readme`.
  const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  if (ext == "rs") return Formatter{"rustfmt", {"--edition", "2021"}};
  static constexpr std::array<std::string_view, 12> kPrettier = {"ts",  "js", "md",   "tsx",  "jsx", "mjs",
                                                                 "cjs", "css", "yml", "json", "scss", "yaml"};
  for (std::string_view e : kPrettier) {
    // The project's configuration files may name plugins, which are code: they are not loaded.
    if (ext == e) return Formatter{"prettier", {"--write", "--log-level", "silent", "--no-config", "--no-editorconfig"}};
  }
  return std::nullopt;
}

// Formatting is an extra after the content is on disk, so it reports no errors: no formatter, a
// failed start, a timeout and a failing exit status all give nothing, and the caller cannot tell
// them apart.
std::optional<std::string> format_after_write(const fs::path& path, std::chrono::milliseconds timeout) {
  auto formatter = formatter_for(path.string());
  if (!formatter) return std::nullopt;
  SpawnOptions options;
  options.program = formatter->program;
  options.args = formatter->args;
  // The path goes last, after the options from `formatter_for`.
  options.args.push_back(path.string());
  // A bare file name has an empty parent, which is no usable working folder, so "." takes its
  // place.
  options.cwd = path.has_parent_path() ? path.parent_path() : fs::path(".");
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  auto run = run_capture(std::move(options), timeout);
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  return render(TextCode::WriteFormatted, {formatter->program, path.string()});
}

// `.xlsx` is absent on purpose of the callers: `write_tool` can produce it and `append_tool` tests
// for it separately. The `.xls` entry does not catch it, since the whole ending must match.
bool is_binary_office_format(std::string_view path) {
  for (std::string_view e : {".docx", ".pptx", ".xls", ".ods", ".odt", ".odp", ".pdf"}) {
    if (ends_with_ci(path, e)) return true;
  }
  return false;
}

bool is_document_path(std::string_view path) {
  return is_binary_office_format(path) || ends_with_ci(path, ".xlsx") || ends_with_ci(path, ".doc") ||
         ends_with_ci(path, ".ppt");
}

// The mode is read before the write because the renamed temporary file is a new file and would not
// carry the old bits by itself.
std::expected<void, std::string> replace_file_content(const fs::path& path, std::string_view content) {
  std::optional<fs::perms> mode = fs::perms(0644);
  struct stat st {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755. When `stat` fails, as for a missing file, the 0644 above stands.
  if (::stat(path.c_str(), &st) == 0) mode = static_cast<fs::perms>(st.st_mode & 07777);
  if (auto written = write_file_atomic(path, content, mode); !written) return std::unexpected(written.error().detail());
  return {};
}

namespace {

std::size_t count_lines(std::string_view text) { return split_lf(text).size(); }

// A bare file name has no parent and needs nothing made. `is_directory` follows links, so a link
// to a folder is accepted as it is; its error is ignored because `create_directories` then sets
// `ec` anew.
[[nodiscard]] std::expected<void, std::string> make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return {};
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("create parent dirs failed: " + error_text(ec));
  return {};
}

}  // namespace

// Argument checks come first, then the path is resolved, and from there the disk is touched only
// through `target`. The backup has to come before both ways of writing, since each replaces the
// old content.
ToolOutcome write_tool(const FileToolServices& services, const Json& args) {
  const std::string path = text_arg(args, "path");
  const std::string content = text_arg(args, "content");
  // This is a plain text search, so a name such as `a..b.txt` is refused as well as `../x`.
  if (path.find("..") != std::string::npos) return ToolResult::failure("path traversal not allowed");
  if (trim_white_space(path).empty()) {
    return ToolResult::failure(
        "empty path — you must provide a file path, e.g. 'C:/Users/YourName/Desktop/report.md'");
  }
  const PathResolver resolver(services);
  auto resolved = resolver.resolve(path, PathAccess::Write);
  if (!resolved) return ToolResult::failure(resolved.error());
  const fs::path& target = resolved->canonical;
  // "~/x" names the file in the home, and the answer says which file that was.
  const std::string shown = expand_home(path) ? resolved->resolved.string() : path;
  if (auto made = make_parent(target); !made) return std::unexpected(made.error());

  std::error_code ec;
  // Only an existing regular file has content to save; a new file, a folder or a device gets no
  // backup.
  if (fs::exists(fs::symlink_status(target, ec)) && fs::is_regular_file(target, ec)) {
    if (auto backup = backup_before_change(services, resolver.work_root(), target); !backup) {
      // A failed backup is logged and the write goes on, so a success answer does not prove that a
      // copy exists.
      VLOG_WARN("[file] backup failed for {}: {}", path, backup.error());
    }
  }
  // Spreadsheets take the text through the document writer, which may not be installed in
  // `services`; the other office formats are refused further down.
  if (ends_with_ci(path, ".xlsx")) {
    if (!services.documents.write_xlsx) return ToolResult::failure(std::string(kDocumentReaderMissing) + ": " + path);
    if (auto wrote = services.documents.write_xlsx(target, content, "Sheet1"); !wrote) {
      return std::unexpected("xlsx write failed: " + wrote.error() + " (" + path + ")");
    }
    return tools::success_result("Wrote " + std::to_string(content.size()) + " bytes to " + shown + " (xlsx, " +
                                 std::to_string(count_lines(content)) + " lines)");
  }
  if (is_binary_office_format(path)) {
    return ToolResult::failure(render(TextCode::WriteBinaryOffice, {path}));
  }
  // Answers plainly that the target is a folder before a replacement is tried on it.
  if (fs::is_directory(target, ec)) return std::unexpected("write failed: " + error_text(std::make_error_code(std::errc::is_a_directory)));
  if (auto wrote = replace_file_content(target, content); !wrote) return std::unexpected("write failed: " + wrote.error());
  return tools::success_result("Wrote " + std::to_string(content.size()) + " bytes to " + shown);
}

// Adds to the file in place, so its earlier bytes, permission bits and hard links stay as they
// are, and no backup is made.
ToolOutcome append_tool(const FileToolServices& services, const Json& args) {
  const std::string path = text_arg(args, "path");
  const std::string content = text_arg(args, "content");
  if (trim_white_space(path).empty()) return ToolResult::failure("path is required");
  if (path.find("..") != std::string::npos) return ToolResult::failure("path traversal not allowed");
  // Text added to the end of these formats would not become part of the document. The test stands
  // before the path is resolved, so a refusal leaves the disk untouched.
  if (is_binary_office_format(path) || ends_with_ci(path, ".xlsx")) {
    return ToolResult::failure(render(TextCode::AppendBinaryOffice, {path}));
  }
  const PathResolver resolver(services);
  auto resolved = resolver.resolve(path, PathAccess::Write);
  if (!resolved) return ToolResult::failure(resolved.error());
  const fs::path& target = resolved->canonical;
  if (auto made = make_parent(target); !made) return ToolResult::failure(made.error());
  // Non-blocking: a pipe without a reader fails at once instead of holding the call.
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return ToolResult::failure("open failed: " + error_text(std::error_code(errno, std::generic_category())));
  // `write_all` hands back the error number itself, 0 for success. Keeping it in `err` means
  // `close` cannot change it before the message is built.
  const int err = write_all(fd, content);
  ::close(fd);
  if (err != 0) return ToolResult::failure("write failed: " + error_text(std::error_code(err, std::generic_category())));
  std::error_code ec;
  // Read after the write, so the total includes the new bytes: 4 bytes added to a file of 10 give
  // 14. If the size cannot be read, the answer shows 0 and the append still counts as a success.
  const auto size = fs::file_size(target, ec);
  return tools::success_result("Appended " + std::to_string(content.size()) + " bytes to " + resolved->resolved.string() +
                               " (total " + std::to_string(ec ? 0 : size) + " bytes)");
}

}  // namespace velkor::file_tools
