#pragma once
// The files the phone server serves without a token: the phone page and its assets (read from
// frontend/dist at request time, the copy embedded in the program as fall-back), the files of installed
// plugin apps, and the shared resources of plugin pages (tokens.css, base.css, theme.css, bridge.js).
//
// Plugin files are served with a sandbox policy: a plugin page gets an opaque origin, so it reads neither
// the phone page's stored token nor its storage, and talks to its host only through the bridge.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mobile/http.hpp"

namespace velkor::mobile {

inline constexpr std::string_view kPageCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
    "connect-src 'self' ws: wss: http: https:; worker-src 'self' blob:; font-src 'self' data:";
inline constexpr std::string_view kPluginCsp =
    "sandbox allow-scripts; default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self'; font-src 'self' data:";
// The plugin policy for a page requested under `host` (the request's Host header). A sandboxed page has an
// opaque origin, which some engines (WebKit) never match with 'self': a loopback host with a port is named
// beside each 'self', so the page can load its own scripts and styles. Any other host gets the plain policy.
std::string plugin_csp(std::optional<std::string_view> host);

struct EmbeddedAsset {
  std::string bytes;
  std::string content_type;
};

struct ThemeView {
  std::string base = "dark";
  std::map<std::string, std::string> overrides;
};

struct FileServing {
  std::filesystem::path workspace_root;  // the phone page lives in frontend/dist below it
  std::filesystem::path apps_root;       // one folder per plugin id
  // The program's embedded copy of a frontend file by relative path; nothing when absent.
  std::function<std::optional<EmbeddedAsset>(std::string_view)> embedded;
  // The relay's device id ("" when none): the page's asset references are rewritten under /d/<id>/.
  std::function<std::string()> relay_device_id;
  std::function<ThemeView()> theme;
};

std::string mime_for(std::string_view path);
// Whether an id names a plugin: two or more "."-separated segments of a-z, 0-9 and "-", starting with a letter.
bool valid_plugin_id(std::string_view id);
// Whether a path inside a plugin's folder names the plugin's own data rather than one of its files: its
// key-value store at the top of the folder, or the unreadable store kept aside beside it.
bool plugin_private_file(std::string_view rel);

Response serve_asset_with_rel(const FileServing& files, std::string_view rel);
// The fallback route: a "/d/<device>/" prefix is dropped first.
Response serve_asset_fallback(const FileServing& files, const Request& request);
// GET /plugins/<id>/<file>. A file goes with the entity tag of its content and must be revalidated before
// a cache uses it; a request whose If-None-Match names that tag is answered 304 without the body.
Response serve_plugin(const FileServing& files, const Request& request);
// The strong entity tag of a file's content (quoted): the size and a stable 64-bit hash.
std::string content_tag(std::string_view bytes);
// Whether an If-None-Match value (a comma-separated list of tags, or "*") names `tag`, by the weak
// comparison (a "W/" mark on either side is not compared).
bool tag_matches(std::string_view if_none_match, std::string_view tag);
std::string theme_css(const ThemeView& theme);
// tokens.css, base.css, theme.css and bridge.js below /plugins-shared/.
Response serve_plugins_shared(const FileServing& files, std::string_view name);

}  // namespace velkor::mobile
