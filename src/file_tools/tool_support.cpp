#include "file_tools/tool_support.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;

namespace {
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_arg(const Json& args, std::string_view key) { return string_arg(args, key).value_or(""); }

bool flag_arg(const Json& args, std::string_view key) { return bool_arg(args, key).value_or(false); }

std::optional<bool> bool_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

fs::path PathResolver::work_root() const {
  const std::string project = services_->project_dir ? services_->project_dir() : std::string();
  return velkor::work_root(project);
}

std::expected<ResolvedPath, std::string> PathResolver::resolve(std::string_view path, PathAccess access,
                                                               LinkMode links) const {
  if (path.find('\0') != std::string_view::npos) return std::unexpected("path contains a NUL byte");
  if (unexpanded_shell_form(path)) {
    return std::unexpected(fmt::format("'{}' is not a full path: the file tools expand only ~ and $HOME (the home "
                                       "folder); write the path out in full",
                                       path));
  }
  const std::string project = services_->project_dir ? services_->project_dir() : std::string();
  ResolvedPath out;
  out.resolved = resolve_user_path(path, project);
  std::error_code ec;
  const fs::path normal = out.resolved.lexically_normal();
  // The folders are resolved always; the last component only when its content is meant, so that a
  // delete or rename acts on a link itself and never on what it points to.
  fs::path name = normal.filename();
  fs::path parent = normal.parent_path();
  if (name.empty() || name == "." || name == "..") {
    out.canonical = fs::weakly_canonical(normal, ec);
    if (ec) out.canonical = normal;
  } else {
    fs::path dir = fs::weakly_canonical(parent, ec);
    if (ec) dir = parent;
    out.canonical = dir / name;
    if (links == LinkMode::Follow && fs::is_symlink(fs::symlink_status(out.canonical, ec))) {
      fs::path target = fs::weakly_canonical(out.canonical, ec);
      if (!ec) out.canonical = std::move(target);
    }
  }
  if (services_->guard) {
    if (auto verdict = services_->guard(out.canonical, access); !verdict) return std::unexpected(verdict.error());
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  auto lines = split_lf(text);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

std::vector<std::string_view> lines_between(std::string_view text, std::size_t first, std::size_t end) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t skipped = 0; skipped < first && start < text.size(); ++skipped) {
    const std::size_t nl = text.find('\n', start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  for (std::size_t i = first; i < end && start < text.size(); ++i) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return lines;
}

namespace {
// Lines [first, end) of `lines`, whose element 0 is line `base` (0-based) of the text, numbered base+1 on.
template <typename Lines>
std::string numbered(const Lines& lines, std::size_t base, std::size_t first, std::size_t end) {
  const std::size_t width = std::to_string(base + end).size();
  std::string out;
  for (std::size_t i = first; i < end && i < lines.size(); ++i) {
    if (i != first) out += '\n';
    const std::string number = std::to_string(base + i + 1);
    if (number.size() < width) out.append(width - number.size(), ' ');
    out += number;
    out += " | ";
    out += lines[i];
  }
  return out;
}
}  // namespace

std::string numbered_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end) {
  return numbered(lines, 0, first, end);
}
std::string numbered_lines(const std::vector<std::string>& lines, std::size_t first, std::size_t end) {
  return numbered(lines, 0, first, end);
}
std::string numbered_window(const std::vector<std::string_view>& window, std::size_t first) {
  return numbered(window, first, 0, window.size());
}

std::string normalize_newlines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<std::string, std::error_code> read_bytes(const fs::path& path) {
  return read_regular_file(path, kReadMaxFileBytes);
}

}  // namespace velkor::file_tools
