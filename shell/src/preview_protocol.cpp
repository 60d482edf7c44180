#include "src/preview_protocol.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/preview_overlay.hpp"
#include "utils/ascii.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::preview {

namespace fs = std::filesystem;

namespace {

// A previewed page is a document of its own, never of the program: an opaque origin (no
// allow-same-origin, so it reads neither the window's storage nor other previews), and no requests of
// its own (connect-src 'none'), so a script in it cannot fetch files and send them anywhere. Pictures,
// styles, scripts and media of its folder and of the web still load.
constexpr std::string_view kPagePolicy =
    "sandbox allow-scripts allow-pointer-lock allow-modals allow-forms; "
    "default-src * preview: 'unsafe-inline' 'unsafe-eval' data: blob:; img-src * preview: data: blob:; "
    "media-src * preview: data: blob:; font-src * preview: data:; connect-src 'none'";

// The window's own pages read files of the scheme (the file preview plays audio and video from what it
// read: the web view's media player takes no custom scheme); no other origin does, a previewed page least.
constexpr std::string_view kReaderOrigin = "velkor://app";

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};
constexpr TypeRow kTypes[] = {
    {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},   {"log", "text/plain; charset=utf-8"},
    {"json", "application/json"},          {"xml", "application/xml"},
    {"pdf", "application/pdf"},            {"png", "image/png"},
    {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},                  {"webp", "image/webp"},
    {"bmp", "image/bmp"},                  {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},               {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},                  {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},                {"mp4", "video/mp4"},
    {"webm", "video/webm"},                {"mov", "video/quicktime"},
    {"woff", "font/woff"},                 {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},                   {"otf", "font/otf"},
    {"wasm", "application/wasm"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The extension of the last path segment: after its last full stop, none for a name whose only full stop
// is its first character.
std::string_view extension_of(std::string_view name) {
  if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool unreserved(unsigned char c) {
  return ascii::is_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Whether `resolved` is `folder` itself or lies below it (both already resolved).
bool inside(const fs::path& resolved, const fs::path& folder) {
  auto r = resolved.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++r) {
    if (f->empty()) continue;  // the empty last part of a folder written with a trailing slash
    if (r == resolved.end() || *r != *f) return false;
  }
  return true;
}

fs::path resolve(const fs::path& p, std::error_code& ec) {
  const fs::path absolute = p.is_absolute() ? p : fs::current_path(ec) / p;
  if (ec) return {};
  return fs::weakly_canonical(absolute, ec);
}

PreviewResponse forbidden() { return error_response(403, "路径不在预览授权的文件夹内"); }

}  // namespace

std::string random_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

PreviewGrants::PreviewGrants(fs::path home, TokenSource tokens) : tokens_(std::move(tokens)) {
  std::error_code ec;
  home_ = home.empty() ? fs::path() : fs::weakly_canonical(home, ec);
  if (ec) home_ = std::move(home);
}

std::expected<std::string, std::string> PreviewGrants::grant(std::string_view file_path) {
  if (file_path.empty()) return std::unexpected(std::string("缺少文件路径"));
  std::error_code ec;
  const fs::path absolute = resolve(fs::path(std::string(file_path)).lexically_normal(), ec);
  if (ec || !absolute.has_parent_path() || absolute.parent_path() == absolute) {
    return std::unexpected("无法预览此路径：" + std::string(file_path));
  }
  const fs::path folder = absolute.parent_path();
  if (in_hidden_home_entry(absolute, home_)) {
    return std::unexpected("隐藏文件夹中的文件不能预览：" + std::string(file_path));
  }
  auto table = table_.lock();
  std::string token;
  for (const auto& [t, granted] : table->by_token) {
    if (granted == folder) token = t;
  }
  if (token.empty()) {
    token = tokens_();
    if (table->order.size() >= kMaxGrants) {
      table->by_token.erase(table->order.front());
      table->order.erase(table->order.begin());
    }
    table->by_token.emplace(token, folder);
    table->order.push_back(token);
  }
  return preview_address(token, absolute.string());
}

std::optional<fs::path> PreviewGrants::folder(std::string_view token) const {
  auto table = const_cast<Locked<Table>&>(table_).lock();
  const auto it = table->by_token.find(token);
  if (it == table->by_token.end()) return std::nullopt;
  return it->second;
}

std::string preview_address(std::string_view token, std::string_view path) {
  std::string out = fmt::format("{}://localhost/{}/", kScheme, token);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '/' && i > 0) {
      out += '/';
    } else if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view content_type_for(std::string_view file_name) {
  const std::string_view ext = extension_of(file_name);
  if (ext.empty() || !is_valid_utf8(ext)) return kOctetStream;
  for (const auto& row : kTypes) {
    if (ascii::iequals(row.ext, ext)) return row.type;
  }
  return kOctetStream;
}

bool in_hidden_home_entry(const fs::path& resolved, const fs::path& home) {
  if (home.empty() || home == home.root_path() || !inside(resolved, home)) return false;
  const fs::path below = resolved.lexically_relative(home);
  for (const auto& part : below) {
    const std::string name = part.string();
    if (name.size() > 1 && name.front() == '.' && name != "..") return true;
  }
  return false;
}

PreviewResponse error_response(int status, std::string_view message) {
  try {
    return PreviewResponse{status,
                           {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                           std::string(message)};
  } catch (...) {
    return PreviewResponse{status, {}, {}};
  }
}

std::string inject_annotation_overlay(std::string_view body) {
  constexpr std::string_view kClose = "</body>";
  const std::string_view script = annotation_overlay_script();
  std::size_t at = body.size();
  if (body.size() >= kClose.size()) {
    for (std::size_t p = body.size() - kClose.size() + 1; p-- > 0;) {
      if (ascii::iequals(body.substr(p, kClose.size()), kClose)) {
        at = p;
        break;
      }
    }
  }
  std::string out;
  out.reserve(body.size() + script.size());
  out.append(body.substr(0, at));
  out.append(script);
  out.append(body.substr(at));
  return out;
}

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  header = trim_white_space(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    digits = trim_white_space(digits);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (!ascii::is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const std::string_view from = trim_white_space(header.substr(0, dash));
  const std::string_view to = trim_white_space(header.substr(dash + 1));
  if (from.empty()) {  // the last n bytes
    const auto n = number(to);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  const auto first = number(from);
  if (!first) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (!to.empty()) {
    last = number(to);
    if (!last || *last < *first) return std::nullopt;
  }
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return ByteRange{*first, std::min(last.value_or(size - 1), size - 1)};
}

PreviewResponse serve(const PreviewGrants& grants, std::string_view raw_path, std::string_view range) {
  try {
    if (const auto q = raw_path.find('?'); q != std::string_view::npos) raw_path = raw_path.substr(0, q);
    while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
    const auto slash = raw_path.find('/');
    const std::string_view token = raw_path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : raw_path.substr(slash + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string path = sanitize_utf8(percent_decode(rest));
    if (path.empty()) return error_response(400, "缺少文件路径");
    const auto folder = grants.folder(token);
    if (!folder) return forbidden();

    std::error_code ec;
    const fs::path resolved = resolve(fs::path(path), ec);
    if (ec) return error_response(404, "无法读取文件: " + os_error(ec.value()));
    if (!inside(resolved, *folder) || in_hidden_home_entry(resolved, grants.home())) return forbidden();

    // The resolved path has no links left; one put in its place since is not followed, and a pipe or a
    // device is not waited on.
    UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return error_response(404, "无法读取文件: " + os_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return error_response(404, "无法读取文件: " + os_error(errno));
    if (!S_ISREG(st.st_mode)) return error_response(400, "路径不是文件");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes) {
      return error_response(413, "文件超过预览大小上限（64 MB）");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string_view type = content_type_for(path);
    const std::string_view ext = extension_of(path);
    const bool page = type.starts_with("text/html") || ascii::iequals(ext, "html") || ascii::iequals(ext, "htm");
    PreviewResponse response{200,
                             {{"Content-Type", std::string(type)},
                              {"Content-Security-Policy", std::string(kPagePolicy)},
                              {"Cache-Control", "no-store"},
                              {"Access-Control-Allow-Origin", std::string(kReaderOrigin)}},
                             {}};
    // A part is read alone, so a player seeking through a video reads what it asks for, not the file.
    ByteRange part{0, size == 0 ? 0 : size - 1};
    bool partial = false;
    if (!page && !range.empty()) {
      bool unsatisfiable = false;
      if (const auto asked = parse_range(range, size, unsatisfiable)) {
        part = *asked;
        partial = true;
      } else if (unsatisfiable) {
        auto refused = error_response(416, "请求的范围超出文件大小");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return refused;
      }
    }
    std::string body;
    body.resize(size == 0 ? 0 : static_cast<std::size_t>(part.last - part.first + 1));
    std::size_t got = 0;
    while (got < body.size()) {
      const ssize_t n = ::pread(fd.get(), body.data() + got, body.size() - got,
                                static_cast<off_t>(part.first + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error_response(500, "读取失败: " + os_error(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    if (page) {
      response.body = inject_annotation_overlay(body);
    } else {
      if (partial) {
        response.status = 206;
        response.headers.emplace_back("Content-Range",
                                      fmt::format("bytes {}-{}/{}", part.first, part.first + got - (got > 0), size));
      }
      response.body = std::move(body);
    }
    return response;
  } catch (...) {
    return error_response(500, "响应构建失败");
  }
}

}  // namespace velkor::shell::preview
