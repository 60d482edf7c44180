/*
 * Turns a local file into a preview address and answers the requests made for such addresses.
 * Granting resolves the file, judges it, records its folder under a token and builds the address;
 * serving splits that address, decodes it, finds the folder by token and judges the resolved path
 * again before opening it. The token table is the state both sides share, used under its lock. A
 * grant has to come first, because a request with a token not in the table is refused.
 */
#include "src/preview_protocol.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "src/preview_overlay.hpp"
#include "utils/ascii.hpp"
#include "utils/local_places.hpp"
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

// Extensions are written without the full stop and compared with ASCII case ignored. The text/html
// rows decide more than a header: serve adds the overlay script to what they name.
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

// The value of one hexadecimal digit, or -1 for any other character, which percent_decode takes as
// "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example, ENOENT gives "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The extension of the last path segment: after its last full stop, none for a name whose only full stop
// is its first character.
std::string_view extension_of(std::string_view name) {
  // The folders go first, so a full stop in one of them is not taken for an extension:
  // "/site.v2/readme" has none, "/site.v2/a.tar.gz" has "gz".
  if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The slash is not in this set, which is why preview_address handles it separately.
bool unreserved(unsigned char c) {
  return ascii::is_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

using local_places::inside;

// Makes a path absolute and follows its links. The part that does not exist is kept and only
// tidied, so a missing file is no error here; serve meets it when opening. Callers must pass a
// clear ec, since it is tested before the last call even when the path was already absolute.
fs::path resolve(const fs::path& p, std::error_code& ec) {
  const fs::path absolute = p.is_absolute() ? p : fs::current_path(ec) / p;
  if (ec) return {};
  return fs::weakly_canonical(absolute, ec);
}

// One answer for an unknown token, a path outside the granted folder and an unreadable place.
PreviewResponse forbidden() { return error_response(403, render(TextCode::PreviewOutsideGrant)); }

}  // namespace

// 16 bytes become 32 hex digits, and the buffer has one more place for the closing NUL. Hex needs
// no escaping and holds no slash, so the token can stand as a whole address segment.
std::string random_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

PreviewGrants::PreviewGrants(local_places::Places places, TokenSource tokens)
    : program_folders_(std::move(places.program_folders)), tokens_(std::move(tokens)) {
  std::error_code ec;
  // The home is resolved because it is compared with resolved paths; reached through a link, it
  // would otherwise not match as a prefix. If resolving fails, the path is kept as given.
  home_ = places.home.empty() ? fs::path() : fs::weakly_canonical(places.home, ec);
  if (ec) home_ = std::move(places.home);
}

// The program's folders are asked first, so they win over both refusals below.
bool PreviewGrants::readable(const fs::path& resolved) const {
  if (local_places::in_program_folder(resolved, program_folders_)) return true;
  return !in_hidden_home_entry(resolved, home_) && !local_places::in_system_tree(resolved, home_);
}

std::expected<std::string, std::string> PreviewGrants::grant(std::string_view file_path) {
  if (file_path.empty()) return std::unexpected(render(TextCode::PreviewPathMissing));
  std::error_code ec;
  // Parent steps are folded as text before links are followed: "/a/link/../b.html" means
  // "/a/b.html", wherever the link points.
  const fs::path absolute = resolve(fs::path(std::string(file_path)).lexically_normal(), ec);
  // "/page.html" is refused because its folder is the root; "/srv/page.html" passes this test.
  if (ec || !absolute.has_parent_path() || absolute.parent_path() == absolute ||
      absolute.parent_path() == absolute.root_path()) {
    return std::unexpected(render(TextCode::PreviewPathRefused, {file_path}));
  }
  const fs::path folder = absolute.parent_path();
  // Being hidden only picks the message; a hidden path within a program folder is readable and
  // goes on.
  if (!readable(absolute) && in_hidden_home_entry(absolute, home_)) {
    return std::unexpected(render(TextCode::PreviewInHiddenFolder, {file_path}));
  }
  if (!readable(absolute)) return std::unexpected(render(TextCode::PreviewInSystemFolder, {file_path}));
  // Held from the search to the insertion, so two threads granting one folder at the same time get
  // the same token.
  auto table = table_.lock();
  std::string token;
  // The map is keyed by token, so finding a folder takes a scan, bounded by kMaxGrants.
  for (const auto& [t, granted] : table->by_token) {
    if (granted == folder) token = t;
  }
  if (token.empty()) {
    token = tokens_();
    // The 257th folder pushes out the first. Using a grant again does not move it back in the
    // order, so age counts from the first grant, and pages under a dropped token get 403 from then
    // on. The map and the order must change together.
    if (table->order.size() >= kMaxGrants) {
      table->by_token.erase(table->order.front());
      table->order.erase(table->order.begin());
    }
    table->by_token.emplace(token, folder);
    table->order.push_back(token);
  }
  // The address carries the resolved path, not the one the caller wrote.
  return preview_address(token, absolute.string());
}

std::optional<fs::path> PreviewGrants::folder(std::string_view token) const {
  auto table = table_.lock();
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
    // Both digits must lie within the text, so a trailing "%4" is copied unchanged. In "%2541" the
    // first three characters give "%", the index moves past them, and the result is "%41".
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
  return local_places::in_hidden_home_entry(resolved, home);
}

PreviewResponse error_response(int status, std::string_view message) {
  // Building the headers and text may run out of memory; the bare status is then still an answer.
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
    // Runs backwards from the last place the tag would fit, so the first match is the last tag.
    // For "x</body>" (8 characters) p starts at 1 and matches there. A shorter body than the tag
    // skips the search.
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

PreviewResponse serve(const PreviewGrants& grants, std::string_view raw_path) {
  try {
    // The query is cut before decoding, so a question mark in a file name, sent as %3F, stays part
    // of the path.
    if (const auto q = raw_path.find('?'); q != std::string_view::npos) raw_path = raw_path.substr(0, q);
    while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
    const auto slash = raw_path.find('/');
    const std::string_view token = raw_path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : raw_path.substr(slash + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // Leading slashes were dropped before this point, so the path's own first slash survives only
    // as %2F. Decoding any earlier would strip it and leave a relative path.
    const std::string decoded = percent_decode(rest);
    // A NUL would cut the name the system opens short of the name judged here (and typed by its end).
    if (decoded.find('\0') != std::string::npos) return error_response(400, render(TextCode::PreviewPathHasNul));
    const std::string path = sanitize_utf8(decoded);
    if (path.empty()) return error_response(400, render(TextCode::PreviewPathMissing));
    const auto folder = grants.folder(token);
    if (!folder) return forbidden();

    std::error_code ec;
    const fs::path resolved = resolve(fs::path(path), ec);
    if (ec) return error_response(404, render(TextCode::PreviewUnreadable, {os_error(ec.value())}));
    // Both sides are resolved, so a link or a parent step leading out of the folder is judged by
    // where it ends.
    if (!inside(resolved, *folder) || !grants.readable(resolved)) return forbidden();

    // The resolved path has no links left; one put in its place since is not followed, and a pipe or a
    // device is not waited on.
    UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return error_response(404, render(TextCode::PreviewUnreadable, {os_error(errno)}));
    struct stat st{};
    // Asked of the open descriptor rather than the path, so kind and size belong to the very file
    // that is read.
    if (::fstat(fd.get(), &st) != 0) return error_response(404, render(TextCode::PreviewUnreadable, {os_error(errno)}));
    if (!S_ISREG(st.st_mode)) return error_response(400, render(TextCode::PreviewNotAFile));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes) {
      return error_response(413, render(TextCode::PreviewTooLarge));
    }
    std::string body;
    body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated. If the file shrank meanwhile, the loop ends early and the resize below drops the
    // unfilled tail.
    while (got < body.size()) {
      const ssize_t n = ::read(fd.get(), body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error_response(500, render(TextCode::PreviewReadFailed, {os_error(errno)}));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);

    // The requested name decides the type, not the resolved one: a link "page.html" to "data.txt"
    // is served as HTML.
    const std::string_view type = content_type_for(path);
    const std::string_view ext = extension_of(path);
    if (type.starts_with("text/html") || ascii::iequals(ext, "html") || ascii::iequals(ext, "htm")) {
      body = inject_annotation_overlay(body);
    }
    // The policy goes with every file type, not only HTML; no-store makes a reload read the file
    // again.
    return PreviewResponse{200,
                           {{"Content-Type", std::string(type)},
                            {"Content-Security-Policy", std::string(kPagePolicy)},
                            {"Cache-Control", "no-store"},
                            {"Access-Control-Allow-Origin", std::string(kReaderOrigin)}},
                           std::move(body)};
  } catch (...) {
    return error_response(500, render(TextCode::PreviewResponseNotBuilt));
  }
}

}  // namespace velkor::shell::preview
