#pragma once
// What the windows' own scheme answers. Pages live at velkor://app/<path>; the content-security policy
// is fixed here and each HTML page gets it with the digests of the frontend's scripts and of its own
// inline scripts added, and a fresh nonce for each of its <style> elements. The `preview` scheme's
// answers are src/preview_protocol's.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/window/asset_table.hpp"

namespace velkor::shell::window {

inline constexpr std::string_view kAppScheme = "velkor";
inline constexpr std::string_view kAppOrigin = "velkor://app";
// The phone server's default port: the policy always admits its loopback origin for plugin frames.
inline constexpr std::uint16_t kDefaultPhonePort = 18772;

struct AppResponse {
  int status = 200;
  std::string mime;
  std::string body;
  // The Content-Security-Policy header; only HTML pages carry one.
  std::optional<std::string> csp;
};

// The policy as configured, before the per-page additions. `phone_ports` are the ports the phone server
// uses besides its default one (the configured one, the one held for it to fall back to, the one it
// bound): frames, images and requests may reach http://127.0.0.1 on each, and on no other port.
std::string base_content_security_policy(std::span<const std::uint16_t> phone_ports = {});

// The policy of one page: `script-src` gains the global and the page's digests, `style-src` one nonce
// source per nonce.
std::string page_content_security_policy(std::span<const std::string_view> script_hashes,
                                         std::span<const std::string_view> page_hashes,
                                         std::span<const std::string> style_nonces,
                                         std::span<const std::uint16_t> phone_ports = {});

// Gives a fresh random nonce (Base64 text).
using NonceSource = std::function<std::string()>;
std::string random_nonce();

// The request path (without query) as the scheme request hands it over: percent-escapes decoded, one
// trailing "/" removed, "" and "/" meaning "/index.html". Nothing when the escapes are malformed.
std::optional<std::string> normalise_request_path(std::string_view raw_path);

// The answer for a request path of the app origin.
AppResponse serve_app_request(const AssetTable& table, std::string_view raw_path,
                              const NonceSource& nonce = random_nonce,
                              std::span<const std::uint16_t> phone_ports = {});

// Whether the URI is a page of the app origin (velkor://app/...).
bool is_app_page(std::string_view uri);

// How a window's top frame came to be asked to load a URI.
enum class NavigationCause { Program, LinkClicked, FormSubmitted, Other };

// Whether a window may load `uri`. A page of the app origin always; anything else only when the program
// (or an automation session driving it) asked for it: a link or form in a page never takes a window that
// can call commands away from its own pages (web links leave through the page's link gate instead).
bool allows_navigation(std::string_view uri, NavigationCause cause);

// Whether the URI is an in-memory file one of the app's own pages made (blob:velkor://app/...): a link to
// one is saved as a download (a theme's export), never opened.
bool is_app_blob(std::string_view uri);

// The name a download is saved under in the downloads folder: the suggested name's last path part, without
// control characters or leading dots and blanks (no hidden file, no way out of the folder); "download"
// when nothing is left.
std::string download_file_name(std::string_view suggested);

}  // namespace velkor::shell::window
