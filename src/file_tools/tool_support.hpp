#pragma once
// What the handlers of this area share: lenient argument reading, path resolution through the work root
// and the security guard, and the line model of Read and Edit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_tools/file_tools.hpp"
#include "utils/json.hpp"

namespace velkor::file_tools {

// ---- arguments: a value of another JSON type counts as absent ------------------------------------------------

std::optional<std::string> string_arg(const Json& args, std::string_view key);
// The string, or "" when absent or not a string.
std::string text_arg(const Json& args, std::string_view key);
// True only for the JSON value true.
bool flag_arg(const Json& args, std::string_view key);
// A JSON boolean, else nothing.
std::optional<bool> bool_arg(const Json& args, std::string_view key);
// A non-negative JSON integer, else nothing.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);
// Any JSON integer within signed 64 bits, else nothing.
std::optional<std::int64_t> int_arg(const Json& args, std::string_view key);

// ---- paths --------------------------------------------------------------------------------------------------

// How the final component is taken: a link itself (delete, rename, list entries) or what it leads to
// (reads and writes of a file's content).
enum class LinkMode { Keep, Follow };

struct ResolvedPath {
  std::filesystem::path resolved;   // joined to the work root, as resolve_user_path gives it
  std::filesystem::path canonical;  // folders (and with LinkMode::Follow the final link) resolved
};

class PathResolver {
 public:
  explicit PathResolver(const FileToolServices& services) : services_(&services) {}
  std::filesystem::path work_root() const;
  // Refuses a NUL byte, joins a relative path to the work root, resolves links and "..", and asks the guard.
  [[nodiscard]] std::expected<ResolvedPath, std::string> resolve(std::string_view path, PathAccess access,
                                                                 LinkMode links = LinkMode::Follow) const;

 private:
  const FileToolServices* services_;
};

// The system's description of an error code, as the texts around it quote it.
std::string error_text(const std::error_code& ec);
// Lower-cased (ASCII letters only).
std::string ascii_lower(std::string_view text);
bool ends_with_ci(std::string_view text, std::string_view suffix);

// ---- lines --------------------------------------------------------------------------------------------------

// Split at line feeds; a carriage return right before one is dropped; a final line break adds no line.
std::vector<std::string_view> split_lines(std::string_view text);
// Split at line feeds only, keeping the carriage returns.
std::vector<std::string_view> split_lf(std::string_view text);
// The number of lines split_lines finds, counted without making them.
std::size_t line_count(std::string_view text);
// split_lines(text)[first, end) found in one pass, without the lines before or after: a file of a hundred
// million short lines is never held as a list of them.
std::vector<std::string_view> lines_between(std::string_view text, std::size_t first, std::size_t end);
// "{n right-aligned} | {line}" for lines[first, end), numbered first+1..end, width the digits of `end`.
std::string numbered_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end);
// The same for a window of lines that starts at line `first` (0-based) of its text.
std::string numbered_window(const std::vector<std::string_view>& window, std::size_t first);
std::string numbered_lines(const std::vector<std::string>& lines, std::size_t first, std::size_t end);
// A leading byte-order mark dropped, CRLF and lone CR made LF.
std::string normalize_newlines(std::string_view text);

// The largest file a tool reads whole into memory.
inline constexpr std::uint64_t kReadMaxFileBytes = std::uint64_t{512} << 20;

// The whole of a regular file (at most kReadMaxFileBytes); errors keep their code so callers can word them
// by kind. Pipes and devices are refused rather than read.
[[nodiscard]] std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path);

}  // namespace velkor::file_tools
