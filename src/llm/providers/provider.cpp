/*
 * Turns a provider's settings into request details: the credential header, the base address and
 * the time-out. The credential from resolve_auth comes first and the extra headers follow it. For
 * the time-out, is_local_endpoint takes the host out of the address and compares it with local
 * names and address blocks, without a DNS query, and effective_timeout_secs raises short limits
 * for such hosts. The functions share no mutable state.
 */
#include "llm/providers/provider.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "config/provider_config.hpp"
#include "text/unicode.hpp"
#include "utils/ascii.hpp"

namespace velkor::llm {

std::optional<std::pair<std::string, std::string>> resolve_auth(std::string_view header, std::string_view prefix,
                                                                std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return std::nullopt;
  if (header.empty()) return std::pair{std::string("authorization"), "Bearer " + std::string(trimmed)};
  return std::pair{std::string(header), std::string(prefix) + std::string(trimmed)};
}

HeaderPairs credential_and_extra_headers(std::string_view header, std::string_view prefix, std::string_view key,
                                         const HeaderPairs& extra) {
  HeaderPairs out;
  if (auto auth = resolve_auth(header, prefix, key)) out.push_back(std::move(*auth));
  for (const auto& [name, value] : extra) {
    // HTTP header names ignore case, so an extra "Authorization" is dropped beside "authorization"
    // rather than sent as a second credential.
    if (!header.empty() && ascii::iequals(name, header)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

std::string Provider::base_url_for(const config::ProviderConfig& segment) const {
  return segment.base_url.empty() ? std::string(default_base_url()) : segment.base_url;
}

namespace {

// The host of a URL (or of a bare "host:port/path"), without brackets, lower-cased; never resolved.
std::string host_of_endpoint(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    if (const auto again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  }
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    // Cutting at the first colon removes the port, which is why an IPv6 address has to come in
    // brackets.
    host = rest.substr(0, rest.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return ascii::lower(host);
}

bool in_v4_block(std::uint32_t addr, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

}  // namespace

bool is_local_endpoint(std::string_view base_url, std::optional<ProviderKind> kind) {
  if (kind && *kind == ProviderKind::Local) return true;
  const std::string_view trimmed = text::trim(base_url);
  if (trimmed.empty()) return false;
  const std::string host = host_of_endpoint(trimmed);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;

  in_addr v4{};
  // inet_pton takes only a complete dotted quad, so a name like "10.example.com" does not pass for
  // a private address.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return in_v4_block(a, 0x0A000000, 8) || in_v4_block(a, 0x7F000000, 8) || in_v4_block(a, 0xAC100000, 12) ||
           in_v4_block(a, 0xC0A80000, 16) || in_v4_block(a, 0xA9FE0000, 16) || a == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static constexpr std::array<unsigned char, 16> kAny{};
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(&v6, kAny.data(), 16) == 0 || std::memcmp(&v6, kLoopback.data(), 16) == 0;
  }
  return false;
}

std::uint64_t effective_timeout_secs(std::string_view base_url, std::optional<ProviderKind> kind,
                                     std::uint64_t configured_secs) {
  // A local limit of 120 becomes 900, and so does 0; 1200 stays, and a remote endpoint keeps its
  // 120.
  if (is_local_endpoint(base_url, kind) && configured_secs <= kLocalTimeoutFloorSecs) return kLocalTimeoutFloorSecs;
  return configured_secs;
}

}  // namespace velkor::llm
