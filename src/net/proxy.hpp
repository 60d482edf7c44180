#pragma once
// Proxy settings from the conventional environment variables, in the form the HTTP layer takes.

#include <optional>
#include <string>
#include <string_view>

namespace velkor::net {

// A proxy for every request (HTTP and HTTPS), with the hosts that bypass it.
struct ProxySetting {
  std::string url;
  // A NO_PROXY list: comma-separated host names, domains (".example.com" or "example.com" covers its
  // subdomains), IP addresses or CIDR ranges, or "*" for all.
  std::optional<std::string> no_proxy;
  bool operator==(const ProxySetting&) const = default;
};

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set (to valid UTF-8), trimmed;
// "http://" is put in front when it names no scheme. An empty value means no proxy: the later variables
// are not consulted. Logs the URL, without user name and password, at INFO.
std::optional<std::string> detect_proxy_url();

// The setting for `proxy_url` with the first of NO_PROXY, no_proxy that is set attached when not empty;
// none when the URL is not one the HTTP layer can use as a proxy (http, https, socks4(a), socks5(h)).
std::optional<ProxySetting> build_client_proxy(std::string_view proxy_url);

// Whether `host` (a name or an address, IPv6 with or without brackets) bypasses the proxy under `no_proxy`.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

// `url` with any user name and password left out, also from the schemeless "user:password@host:port".
std::string without_credentials(std::string_view url);

// Only the scheme, host and port of a proxy URL, for log lines: a password may hold '/', '#' or '?', so the
// user part is cut at the last '@' rather than at the first of those.
std::string proxy_origin(std::string_view url);

}  // namespace velkor::net
