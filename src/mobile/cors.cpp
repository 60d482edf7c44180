/*
 * Decides which web origins may read the phone server's answers, and which Host names the server
 * accepts. The two questions are answered separately: cors_headers asks origin_allowed and turns
 * the result into response headers, while host_allowed judges the Host header alone. Both work by
 * cutting a host out of text and comparing it with the relay's hosts or with local addresses, and
 * dotted_ipv4 serves both. The functions keep no state, so each result depends only on the
 * arguments.
 */
#include "mobile/cors.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <arpa/inet.h>

#include "utils/ascii.hpp"

namespace velkor::mobile {

namespace {

std::string_view trim_ws(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// What follows "://" (when present) up to the first "/".
std::string_view authority_of(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  return text.substr(0, text.find('/'));
}

std::optional<std::array<int, 4>> dotted_ipv4(std::string_view host) {
  std::array<int, 4> parts{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    const auto piece = i < 3 ? host.substr(0, dot) : host;
    // The missing-dot test must come before the remove_prefix below, which relies on a real dot
    // position.
    if (piece.empty() || piece.size() > 3 || (i < 3 && dot == std::string_view::npos)) return std::nullopt;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // The result needs no check: one to three digits are certain here, so the value is at most 999
    // and fits.
    std::from_chars(piece.data(), piece.data() + piece.size(), parts[static_cast<std::size_t>(i)]);
    if (parts[static_cast<std::size_t>(i)] > 255) return std::nullopt;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  return parts;
}

// The hosts the phone page itself counts as a direct connection: loopback, the private and link-local
// ranges, and the shared range 100.64.0.0/10 that overlay networks (Tailscale) give the desktop. A page
// opened there falls back to the relay when that link drops, and reads the relay's answers cross-origin.
bool local_network_host(std::string_view host) {
  // Compares exact lower-case text, so the caller folds case first. IPv6 loopback is listed both
  // ways because split_origin keeps brackets when they are present.
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]") return true;
  auto ip = dotted_ipv4(host);
  if (!ip) return false;
  const auto [a, b, c, d] = *ip;
  (void)c;
  (void)d;
  // The second octet bounds the partial ranges: 172.16 to 172.31 pass and 172.32 does not; 100.64
  // to 100.127 pass, which is what a /10 starting at 100.64 covers.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
         (a == 100 && b >= 64 && b <= 127);
}

bool dev_origin(std::string_view origin) {
  for (std::string_view base : {std::string_view("http://localhost"), std::string_view("http://127.0.0.1")}) {
    if (!origin.starts_with(base)) continue;
    auto rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) continue;
    rest.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "5173/" parses as 5173 but is refused for the slash left over.
    if (ec == std::errc() && end == rest.data() + rest.size() && port <= 65535) return true;
  }
  return false;
}

// The origin is copied into a response header, where a CR or LF would begin a new line. The
// unsigned cast keeps bytes from 0x80 up from counting as negative and so as control characters.
bool safe_to_echo(std::string_view origin) {
  return std::none_of(origin.begin(), origin.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

std::optional<std::string> origin_host_of(std::string_view text) {
  text = trim_ws(text);
  if (text.empty()) return std::nullopt;
  const auto authority = authority_of(text);
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    if (auto close = authority.find(']'); close != std::string_view::npos) {
      return std::string(authority.substr(0, close + 1));
    }
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<std::pair<std::string, std::uint16_t>> split_origin(std::string_view text) {
  text = trim_ws(text);
  if (text.empty()) return std::nullopt;
  const auto authority = authority_of(text);
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[' && authority.find(']') != std::string_view::npos) {
    const auto close = authority.find(']');
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    while (!port.empty() && port.front() == ':') port.remove_prefix(1);
  } else {
    // The last colon separates the port, so an IPv6 address without brackets still splits:
    // "::1:8080" gives "::1" and 8080.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The range check must come before the cast to 16 bits, which would otherwise turn 65536 into 0.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

// Tries three grounds in turn. A relay host matches by name alone, whatever the scheme or port; a
// local address must also carry the server's own port; development origins count only when the
// inputs allow them.
bool origin_allowed(std::string_view origin, const CorsInputs& inputs) {
  std::vector<std::string> relay_hosts;
  for (const auto* url : {&inputs.relay_public_url, &inputs.relay_url}) {
    // An unset URL yields no host and adds nothing to the list. Two URLs on the same host add it
    // once.
    if (auto host = origin_host_of(*url);
        host && std::find(relay_hosts.begin(), relay_hosts.end(), *host) == relay_hosts.end()) {
      relay_hosts.push_back(std::move(*host));
    }
  }
  if (!relay_hosts.empty()) {
    if (auto host = origin_host_of(origin);
        host && std::find(relay_hosts.begin(), relay_hosts.end(), *host) != relay_hosts.end()) {
      return true;
    }
  }
  if (auto split = split_origin(origin); split && split->second == inputs.server_port) {
    if (local_network_host(ascii::lower(split->first))) return true;
  }
  return inputs.allow_dev_origins && dev_origin(origin);
}

std::vector<std::pair<std::string, std::string>> cors_headers(const std::optional<std::string>& origin,
                                                              const CorsInputs& inputs) {
  std::vector<std::pair<std::string, std::string>> out;
  // A refused origin gets no Allow-Origin header, which makes the browser withhold the answer from
  // the page; the request itself is still served.
  if (origin && origin_allowed(*origin, inputs) && safe_to_echo(*origin)) {
    out.emplace_back("Access-Control-Allow-Origin", *origin);
    // The header above names one particular origin, so a cache must not reuse this answer for a
    // request from another.
    out.emplace_back("Vary", "Origin");
  }
  out.emplace_back("Access-Control-Allow-Methods", std::string(kCorsAllowMethods));
  out.emplace_back("Access-Control-Allow-Headers", std::string(kCorsAllowHeaders));
  return out;
}

namespace {

// Checks only the shape, one to five digits; the number plays no part in the decision about the
// host.
bool port_text(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "name" (lower case, a final dot dropped) of "name[:port]"; nothing when the text is not of that shape.
std::optional<std::string> host_name_of(std::string_view host) {
  host = trim_ws(host);
  if (host.empty()) return std::nullopt;
  std::string_view name;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !port_text(rest.substr(1)))) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails here: "::1" splits into an empty name and the port
    // text ":1", which is not all digits.
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos && !port_text(host.substr(colon + 1))) return std::nullopt;
  }
  std::string out = ascii::lower(name);
  // "desktop.local." and "desktop.local" name the same host, so both must compare equal in
  // host_allowed.
  if (out.size() > 1 && out.back() == '.' && out.front() != '[') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

bool ipv6_literal(std::string_view bracketed) {
  if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  // inet_pton reads a C string, so the text between the brackets is copied to get a terminating
  // zero.
  std::string inner(bracketed.substr(1, bracketed.size() - 2));
  in6_addr addr{};
  return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
}

}  // namespace

bool host_allowed(const std::optional<std::string>& host_header, const HostInputs& inputs) {
  if (!host_header) return true;
  const auto name = host_name_of(*host_header);
  if (!name) return false;
  // A numeric address involves no DNS lookup, so it cannot be a name that was pointed at this
  // machine.
  if (dotted_ipv4(*name) || ipv6_literal(*name) || *name == "localhost") return true;
  // Without this check an empty machine name would make ".local" an accepted host.
  if (!inputs.machine_name.empty()) {
    const std::string machine = ascii::lower(inputs.machine_name);
    if (*name == machine || *name == machine + ".local") return true;
  }
  return std::any_of(inputs.relay_hosts.begin(), inputs.relay_hosts.end(), [&](const std::string& relay) {
    // origin_host_of keeps the case of the URL, while the name compared here is already in lower
    // case.
    return !relay.empty() && ascii::lower(relay) == *name;
  });
}

}  // namespace velkor::mobile
