/*
 * Builds the answers for the phone page, for installed plugins' files and for the resources plugin
 * pages share. Each route turns the request path into a relative name, refuses names that climb
 * out of their folder, and only then reads the bytes and sets type, cache and policy headers. The
 * phone page comes from disk or else from the embedded copy, plugin files come from disk only, and
 * shared resources come from an embedded table apart from the generated theme. Everything variable
 * arrives through FileServing, whose callbacks may be unset.
 */
#include "mobile/files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "mobile/plugins_shared_files.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"

namespace velkor::mobile {

namespace {

// A prefix test, because mime_for adds a charset after the type.
bool is_html(std::string_view type) { return type.starts_with("text/html"); }

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Checks the byte structure: the lead byte gives the length, and each byte after it must have the
// form 10xxxxxx. E2 82 AC, for example, counts as one three-byte character.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test keeps the loop below from reading past the end when the text stops inside a
    // character.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

Response not_found() {
  Json body = Json::object();
  body["error"] = "not found";
  body["hint"] = render(TextCode::PhoneAssetsNotBuilt);
  return Response::json(404, body);
}

// Copies the stretches between hits and never searches inserted text again, so `to` may contain
// `from`. `from` must not be empty, or the position would not advance.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at).append(to);
    at = hit + from.size();
  }
  out.append(text, at);
  return out;
}

std::string_view trimmed_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view without_weak_mark(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

// The quotes are part of the tag, as HTTP requires. Content of 255 bytes gives "ff-" followed by
// sixteen hex digits.
std::string content_tag(std::string_view bytes) {
  return fmt::format("\"{:x}-{:016x}\"", bytes.size(), siphash13(bytes));
}

// Goes through the list one comma at a time; this suits tags from content_tag, which contain no
// comma. With the tag "b-2", the list W/"a-1", W/"b-2" matches on its second member.
bool tag_matches(std::string_view if_none_match, std::string_view tag) {
  const std::string_view wanted = without_weak_mark(tag);
  for (std::string_view rest = if_none_match;;) {
    const auto comma = rest.find(',');
    const std::string_view member = trimmed_blanks(rest.substr(0, comma));
    // An empty tag must not match, since an empty header or two commas in a row produce an empty
    // member.
    if (member == "*" || (!wanted.empty() && without_weak_mark(member) == wanted)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string mime_for(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is taken as the extension, so a file named just "css" is sent as
  // a style sheet. The comparison is case-sensitive: "PNG" falls through to the general binary
  // type.
  const auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json" || ext == "map" || ext == "webmanifest") return "application/json; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// The id becomes a folder name in serve_plugin, so slashes and empty segments must fail, which
// also rules out "..". "dev.notes" passes, "notes" has too few segments and "dev..notes" has an
// empty one. Only the id's first character has to be a letter; "dev.2" is valid.
bool valid_plugin_id(std::string_view id) {
  if (id.empty() || !(id.front() >= 'a' && id.front() <= 'z')) return false;
  std::size_t segments = 0;
  while (true) {
    const auto dot = id.find('.');
    const auto seg = id.substr(0, dot);
    if (seg.empty()) return false;
    if (!std::all_of(seg.begin(), seg.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
      return false;
    }
    ++segments;
    if (dot == std::string_view::npos) break;
    id.remove_prefix(dot + 1);
  }
  return segments >= 2;
}

bool plugin_private_file(std::string_view rel) {
  // serve_plugin lets "." pieces through, so "./kv.json" has to be normalised before it is
  // compared. A file such as "sub/kv.json" is not at the top of the folder and does not count.
  const std::filesystem::path normal = std::filesystem::path(rel).lexically_normal();
  return normal == "kv.json" || normal == "kv.json.broken";
}

Response serve_asset_with_rel(const FileServing& files, std::string_view rel_in) {
  while (!rel_in.empty() && rel_in.front() == '/') rel_in.remove_prefix(1);
  std::string rel = rel_in.empty() ? std::string("mobile.html") : std::string(rel_in);
  // Every piece is checked before the name is joined to the folder. Leading slashes are already
  // gone, which matters because joining an absolute path would discard the folder on the left.
  for (std::string_view rest = rel; !rest.empty();) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (piece == ".." || piece.find('\\') != std::string_view::npos) return not_found();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string bytes;
  std::string type;
  // The disk copy wins, so a freshly built page shows without rebuilding the program.
  if (auto read = read_file_bytes(files.workspace_root / "frontend" / "dist" / rel); read) {
    bytes = std::move(*read);
    type = mime_for(rel);
  } else if (auto embedded = files.embedded ? files.embedded(rel) : std::nullopt; embedded) {
    bytes = std::move(embedded->bytes);
    type = std::move(embedded->content_type);
  } else {
    return not_found();
  }
  // Makes the page's relative references work below the device prefix: with device "abc",
  // "./assets/a.js" becomes "/d/abc/assets/a.js". serve_asset_fallback drops that prefix again
  // when the browser asks for the file. Without a device id the page goes out unchanged.
  if (rel == "mobile.html" && is_html(type) && valid_utf8(bytes) && files.relay_device_id) {
    const std::string device = files.relay_device_id();
    if (!device.empty()) bytes = replace_all(std::move(bytes), "\"./", "\"/d/" + device + "/");
  }
  Response r;
  r.status = 200;
  // The type may come from the embedded callback, so it is checked before it goes into a header.
  r.set("Content-Type", valid_header_value(type) && !type.empty() ? type : "application/octet-stream");
  // Files below assets/ may be kept for a year without asking again, so changed content there
  // needs a new file name. Everything else, the page included, is revalidated.
  r.set("Cache-Control", rel.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  if (is_html(type)) r.set("Content-Security-Policy", std::string(kPageCsp));
  r.body = std::move(bytes);
  return r;
}

Response serve_asset_fallback(const FileServing& files, const Request& request) {
  std::string_view path = request.path;
  if (path.starts_with("/d/")) {
    auto rest = path.substr(3);
    const auto slash = rest.find('/');
    // "/d/abc" without a further slash becomes "/", which serves mobile.html; "/d/abc/assets/a.js"
    // becomes "/assets/a.js".
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return serve_asset_with_rel(files, path);
}

std::string plugin_csp(std::optional<std::string_view> host) {
  std::string policy(kPluginCsp);
  if (!host) return policy;
  const std::string_view h = *host;
  std::string_view port;
  for (std::string_view name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (h.starts_with(name)) port = h.substr(name.size());
  }
  // Since the name before it matched exactly, requiring digits here means no space or semicolon
  // from the request's Host can reach the policy and add to it.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return policy;
  const std::string self = "'self' http://" + std::string(h);
  std::string out;
  for (std::string_view rest = policy;;) {
    const auto at = rest.find("'self'");
    if (at == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, at);
    out += self;
    // Six is the length of 'self' with its quotes. The search goes on in the original policy, so
    // the 'self' just inserted is not found again.
    rest.remove_prefix(at + 6);
  }
  return out;
}

// The path must begin with the prefix, which is cut off by length without a check. Decoding comes
// before all the checks, so "%2e%2e" is seen as "..".
Response serve_plugin(const FileServing& files, const Request& request) {
  constexpr std::string_view kPrefix = "/plugins/";
  auto decoded = percent_decode(std::string_view(request.path).substr(kPrefix.size()), false);
  if (!decoded) return Response::text(400, "Invalid URL: malformed percent-encoding");
  std::string_view rest = *decoded;
  const auto slash = rest.find('/');
  const auto id = rest.substr(0, slash);
  std::string file = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  if (!valid_plugin_id(id)) return Response::text(400, "invalid plugin id");
  if (file.empty()) file = "index.html";
  // A leading slash would make the joined path absolute and drop the plugin's folder.
  bool bad = file.front() == '/';
  for (std::string_view pieces = file; !bad;) {
    const auto at = pieces.find('/');
    const auto piece = pieces.substr(0, at);
    // A zero byte would end the name early once it is passed to the system as a C string, so the
    // file opened would differ from the one checked.
    bad = piece.empty() || piece == ".." || piece.find('\\') != std::string_view::npos ||
          piece.find('\0') != std::string_view::npos;
    if (at == std::string_view::npos) break;
    pieces.remove_prefix(at + 1);
  }
  if (bad) return Response::text(400, "path traversal rejected");
  // The plugin's key-value store is its private data, not one of its pages.
  if (plugin_private_file(file)) return Response::text(404, "plugin asset not found");
  auto bytes = read_file_bytes(files.apps_root / std::string(id) / file);
  if (!bytes) return Response::text(404, "plugin asset not found");
  Response r;
  r.status = 200;
  const auto type = mime_for(file);
  r.set("Content-Type", type);
  // Every file is asked for again before it is used from a cache, and the tag of its content answers
  // "unchanged" cheaply: an upgraded plugin runs its new scripts at once, never the old ones for a while.
  const std::string tag = content_tag(*bytes);
  r.set("Cache-Control", "no-cache");
  r.set("ETag", tag);
  // Every plugin file gets the sandbox: one that is not HTML can still be opened as a page of its own.
  const auto host = request.header("host");
  r.set("Content-Security-Policy", plugin_csp(host ? std::optional<std::string_view>(*host) : std::nullopt));
  r.set("X-Content-Type-Options", "nosniff");
  // Comes after the headers are set, so a 304 carries the same tag, cache rule and policy as a
  // full answer. The file has been read and hashed by then; what is saved is sending it.
  if (const auto cached = request.header("if-none-match"); cached && tag_matches(*cached, tag)) {
    r.status = 304;
    return r;
  }
  r.body = std::move(*bytes);
  return r;
}

// Each override becomes one declaration under :root. The base name appears only in the CSS
// comment, and without overrides the rule is empty.
std::string theme_css(const ThemeView& theme) {
  std::string out = "/* base: " + theme.base + " */\n:root {\n";
  for (const auto& [name, value] : theme.overrides) out += "  " + name + ": " + value + ";\n";
  out += "}\n";
  return out;
}

Response serve_plugins_shared(const FileServing& files, std::string_view name) {
  Response r;
  r.status = 200;
  r.set("Cache-Control", "no-cache");
  // The theme is generated on each request, so a change shows at the next load. Without a theme
  // callback the default view applies: base "dark" and no overrides.
  if (name == "theme.css") {
    r.set("Content-Type", "text/css; charset=utf-8");
    r.body = theme_css(files.theme ? files.theme() : ThemeView{});
    return r;
  }
  // The name is only a key into the embedded table; no disk path is built from it.
  auto bytes = assets::kEmbeddedFiles.find(name);
  if (!bytes) return Response::text(404, "not found");
  r.set("Content-Type", name.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
  r.body = std::string(*bytes);
  return r;
}

}  // namespace velkor::mobile
