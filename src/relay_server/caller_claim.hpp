#pragma once
// What a phone's request to the relay's public side says: which device it is for and which caller token it
// shows, and the head that device's phone server is given, with the relay's own credentials taken out (a
// device never sees a caller token, its own or another device's).
//
// The device, first found: the path's "/d/<id>/" (the phone page's files), the X-Tunnel-Device header (its
// calls), the query's "device" or "device_id" (a page opened from a link), else the one caller cookie the
// browser holds. The caller token, first found: the X-Relay-Caller-Token header, the device's cookie
// "velkor_caller_<id>", the query's "caller_token" (a link scanned from the desktop's code; a page opened
// so is sent on without it, the cookie set).

#include <optional>
#include <string>
#include <string_view>

#include "net/http_framing.hpp"

namespace velkor::relay_server {

inline constexpr std::string_view kCallerHeader = "X-Relay-Caller-Token";
inline constexpr std::string_view kDeviceHeader = "X-Tunnel-Device";
inline constexpr std::string_view kCallerCookiePrefix = "velkor_caller_";
inline constexpr std::string_view kCallerQuery = "caller_token";

struct CallerClaim {
  enum class From { None, Header, Cookie, Query };
  std::optional<std::string> device;
  std::optional<std::string> token;
  From from = From::None;
  // Whether the request carries a caller cookie for the device named (to be cleared when refused).
  bool cookie_for_device = false;
};

CallerClaim read_claim(const net::HttpHead& head);

// The head with every caller cookie, the caller header and the caller query parameter removed.
net::HttpHead forwarded_head(net::HttpHead head);

// A query parameter of `target`, percent-decoded ("+" as a space); the first of that name. Nothing when it
// is missing or its escapes are malformed.
std::optional<std::string> query_value(std::string_view target, std::string_view key);
// `target` without every parameter of that name (the query dropped when nothing is left of it).
std::string without_query_key(std::string_view target, std::string_view key);
// A member of an application/x-www-form-urlencoded body, as query_value reads it.
std::optional<std::string> form_value(std::string_view body, std::string_view key);

// Whether the request is a browser opening a page (not a script's call): the page it gets is HTML.
bool is_navigation(const net::HttpHead& head);

// The Set-Cookie values that keep a caller token in the browser for a year, and that forget it.
std::string caller_cookie(std::string_view device, std::string_view token, bool secure);
std::string forget_caller_cookie(std::string_view device, bool secure);

}  // namespace velkor::relay_server
