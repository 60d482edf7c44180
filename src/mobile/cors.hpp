#pragma once
// The phone server's cross-origin policy: which web origins a browser may let read its answers (the relay's
// addresses, loopback, private-network and overlay-network pages on the server's own port, and, in
// development builds only, local development pages on any port). It never refuses a request; the routes
// check the token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::mobile {

inline constexpr std::string_view kCorsAllowMethods = "GET, POST, OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "Content-Type, X-Mobile-Token, X-Relay-Token, X-Tunnel-Device";

#ifdef NDEBUG
inline constexpr bool kDevelopmentBuild = false;
#else
inline constexpr bool kDevelopmentBuild = true;
#endif

// What the policy reads on each decision (from their files, so edits count at once).
struct CorsInputs {
  std::string relay_public_url;
  std::string relay_url;
  std::uint16_t server_port = 0;
  bool allow_dev_origins = kDevelopmentBuild;
};

// The host of an origin or URL: brackets of an IPv6 address kept, no case folding.
std::optional<std::string> origin_host_of(std::string_view text);
// Host and port of an origin; nothing when it has no valid port.
std::optional<std::pair<std::string, std::uint16_t>> split_origin(std::string_view text);
bool origin_allowed(std::string_view origin, const CorsInputs& inputs);

// The Host names the server answers to: an address literal (v4 dotted, v6 in brackets), "localhost", this
// machine's name and its ".local" form, and the relay's hosts; any port. A page that reached the server
// through a DNS name of its own (rebinding) sends that name, and is refused before any route.
struct HostInputs {
  std::string machine_name;
  std::vector<std::string> relay_hosts;  // hosts of the relay's URLs, as origin_host_of gives them
};
// A missing Host header passes (HTTP/1.0 clients send none; every browser sends one).
bool host_allowed(const std::optional<std::string>& host_header, const HostInputs& inputs);

// The headers to set on an answer (replacing any of the same name).
std::vector<std::pair<std::string, std::string>> cors_headers(const std::optional<std::string>& origin,
                                                              const CorsInputs& inputs);

}  // namespace velkor::mobile
