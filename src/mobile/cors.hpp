#pragma once
// The phone server's cross-origin policy: which web origins a browser may let read its answers (the relay's
// addresses, loopback and private-network pages on the server's own port, and, in development builds
// only, local development pages on any port). It never refuses a request; the routes check the token.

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

// The headers to set on an answer (replacing any of the same name).
std::vector<std::pair<std::string, std::string>> cors_headers(const std::optional<std::string>& origin,
                                                              const CorsInputs& inputs);

}  // namespace velkor::mobile
