/*
 * Answers the web view's requests for the application's own pages out of an asset table, and
 * decides which addresses count as such pages. A request path is decoded and normalised, looked
 * up, and its asset decompressed; an HTML page also gets fresh style nonces written into its body
 * and a content security policy naming those same nonces. The policy text comes from one table of
 * directives, completed with the phone server's ports and the page's script hashes. Further
 * helpers judge navigations and blob addresses and reduce a suggested download name to a bare file
 * name.
 */
#include "src/window/app_protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

namespace velkor::shell::window {
namespace {

// Stands for the phone server's loopback origins, which serve the plugin frames and their files.
constexpr std::string_view kPhoneOrigins = "<phone>";

// Directives in their order; the first element of each row is the directive's name.
const std::array<std::array<std::string_view, 14>, 9> kPolicy = {{
    {"default-src", "'self'"},
    {"style-src", "'self'", "'unsafe-inline'"},
    {"img-src", "'self'", "asset:", "http://asset.localhost", "data:", "blob:", kPhoneOrigins,
     "https://raw.githubusercontent.com", "https://cdn.jsdelivr.net", "https://velkor.github.io",
     "https://github.com", "https://avatars.githubusercontent.com"},
    {"font-src", "'self'", "data:"},
    {"script-src", "'self'"},
    {"connect-src", "'self'", "ipc:", "http://ipc.localhost", "ws://localhost:5174", "http://localhost:5174",
     kPhoneOrigins, "https://raw.githubusercontent.com", "https://cdn.jsdelivr.net",
     "https://velkor.github.io", "preview:"},
    {"media-src", "'self'", "preview:", "http://preview.localhost", "data:", "blob:"},
    // pdf.js reads documents in workers of the bundle's own script files, off the window's thread. Without
    // this row workers fall under script-src, which names no origin.
    {"worker-src", "'self'"},
    {"frame-src", kPhoneOrigins, "preview:", "http://preview.localhost"},
}};

// http://127.0.0.1 with the default port and each port given, each once.
std::string phone_origins(std::span<const std::uint16_t> ports) {
  // The default port is listed from the start, so it is named even when no ports are given. Given
  // 0, 5000 and 5000, the loop skips the zero and the repeat and adds port 5000 once.
  std::vector<std::uint16_t> seen = {kDefaultPhonePort};
  std::string out = "http://127.0.0.1:" + std::to_string(kDefaultPhonePort);
  for (const auto port : ports) {
    if (port == 0 || std::find(seen.begin(), seen.end(), port) != seen.end()) continue;
    seen.push_back(port);
    out += " http://127.0.0.1:" + std::to_string(port);
  }
  return out;
}

std::string build_policy(std::span<const std::string_view> script_extra, std::span<const std::string> nonces,
                         std::span<const std::uint16_t> phone_ports) {
  const std::string phone = phone_origins(phone_ports);
  std::string out;
  for (const auto& row : kPolicy) {
    if (!out.empty()) out += "; ";
    out += row[0];
    // Rows shorter than the array are padded with empty views, so the first empty entry ends the
    // row.
    for (std::size_t i = 1; i < row.size() && !row[i].empty(); ++i) {
      out += ' ';
      // The marker is swapped for the whole list of phone origins, which may be several sources
      // separated by spaces.
      out += row[i] == kPhoneOrigins ? std::string_view(phone) : row[i];
      // WebKit does not match 'self' against a custom scheme's origin, so the app origin is named beside
      // it; scripts stay admitted by their digests alone.
      if (row[i] == "'self'" && row[0] != "script-src") {
        out += ' ';
        out += kAppOrigin;
      }
    }
    if (row[0] == "script-src") {
      for (auto h : script_extra) {
        if (h.empty()) continue;
        out += ' ';
        out += h;
      }
    } else if (row[0] == "style-src") {
      // Once a nonce stands in style-src, browsers that know nonces ignore 'unsafe-inline' in it;
      // with no nonces, 'unsafe-inline' stays in force.
      for (const auto& n : nonces) out += " 'nonce-" + n + "'";
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "/a.b/c" has no extension while
  // "/a.b/c.html" gives ".html", dot included.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

AppResponse not_found(std::string_view what) {
  return {404, "text/plain; charset=utf-8", "404 Not Found: " + std::string(what), std::nullopt};
}

}  // namespace

std::string base_content_security_policy(std::span<const std::uint16_t> phone_ports) {
  return build_policy({}, {}, phone_ports);
}

std::string page_content_security_policy(std::span<const std::string_view> script_hashes,
                                         std::span<const std::string_view> page_hashes,
                                         std::span<const std::string> style_nonces,
                                         std::span<const std::uint16_t> phone_ports) {
  // The views are gathered without copying their text, which must stay alive until the policy
  // string is built.
  std::vector<std::string_view> all(script_hashes.begin(), script_hashes.end());
  all.insert(all.end(), page_hashes.begin(), page_hashes.end());
  return build_policy(all, style_nonces, phone_ports);
}

std::string random_nonce() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The length macro counts the terminating zero, so 16 bytes need 25 characters here and the
  // array converts to a string as it stands.
  char b64[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

std::optional<std::string> normalise_request_path(std::string_view raw) {
  // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the path as
  // a question mark.
  if (const auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two digits must follow the percent sign: "%41" passes and becomes "A", while "%4" at the end
    // makes the whole path malformed.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The order matters: an empty path first becomes "/", the length test keeps that slash from
  // being removed, and the last step turns it into the index page. "docs/" ends up as "/docs".
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out = "/index.html";
  return out;
}

AppResponse serve_app_request(const AssetTable& table, std::string_view raw_path, const NonceSource& nonce,
                              std::span<const std::uint16_t> phone_ports) {
  const auto path = normalise_request_path(raw_path);
  if (!path) return {400, "text/plain; charset=utf-8", "400 Bad Request: malformed escape in the path", std::nullopt};
  const auto asset = table.find(*path);
  if (!asset) return not_found(*path);
  auto bytes = decompress(*asset);
  if (!bytes) return {500, "text/plain; charset=utf-8", bytes.error().to_string(), std::nullopt};
  AppResponse response{200, std::string(asset->mime), std::move(*bytes), std::nullopt};
  if (extension_of(*path) == ".html") {
    std::vector<std::string> nonces;
    // Each placeholder gets a nonce of its own, recorded for the policy in the same pass. The
    // search resumes behind the inserted text, so a nonce is never scanned for placeholders.
    for (auto at = response.body.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = response.body.find(kStyleNoncePlaceholder, at)) {
      nonces.push_back(nonce());
      response.body.replace(at, kStyleNoncePlaceholder.size(), nonces.back());
      at += nonces.back().size();
    }
    // Built after the loop, because the header has to carry exactly the nonces now in the body.
    response.csp = page_content_security_policy(table.script_hashes(), table.page_hashes(*path), nonces, phone_ports);
  }
  return response;
}

bool is_app_page(std::string_view uri) {
  // The slash right after the origin is required; without that test, a longer host name that
  // merely begins with the origin's text would match. The bare origin with no slash does not count
  // as a page.
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) && uri[kAppOrigin.size()] == '/';
}

bool allows_navigation(std::string_view uri, NavigationCause cause) {
  if (is_app_page(uri)) return true;
  // Addresses outside the application pass for these two causes alone; any other cause is refused.
  return cause == NavigationCause::Program || cause == NavigationCause::Other;
}

bool is_app_blob(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && is_app_page(uri.substr(kBlob.size()));
}

std::string download_file_name(std::string_view suggested) {
  const auto cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (const char c : suggested) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from comparing as negative where
    // char is signed and being dropped with the control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  // Leading dots and blanks go, so "dir/.notes.txt" gives "notes.txt"; a name made of nothing
  // else, such as "..", falls back to "download".
  const auto start = name.find_first_not_of(". \t");
  name = start == std::string::npos ? std::string() : name.substr(start);
  return name.empty() ? std::string("download") : name;
}

}  // namespace velkor::shell::window
