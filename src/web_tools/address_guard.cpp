/*
 * Decides whether a URL may be fetched by sorting the addresses behind it into four reaches and
 * testing those against the caller's options. check_ssrf parses the URL, then judges a literal
 * address directly or asks the given resolver for the addresses of a name, and a single restricted
 * answer refuses the whole target. classify_v4 is the base of the judgement, because classify_v6
 * hands it the IPv4 address embedded in mapped, compatible, NAT64 and 6to4 forms. Resolved
 * addresses that pass are returned in the text form inet_ntop writes.
 */
#include "web_tools/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "net/url.hpp"

namespace velkor::web {

namespace {

// Loopback and Private can each be opened by an option of GuardOptions, Never by none.
enum class Reach : std::uint8_t { Global, Loopback, Private, Never };

using V4 = std::uint32_t;

constexpr bool in_v4(V4 a, V4 net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); }
// The parts are unsigned because 240 << 24 would not fit a signed int.
constexpr V4 v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Expects the address in host byte order, as v4 and v4_at build it.
Reach classify_v4(V4 a) {
  struct Range {
    V4 net;
    int bits;
    Reach reach;
  };
  // Every range that is not globally reachable (the special-purpose registry), with what may open it.
  static constexpr Range kRanges[] = {
      {v4(127, 0, 0, 0), 8, Reach::Loopback},   {v4(10, 0, 0, 0), 8, Reach::Private},
      {v4(172, 16, 0, 0), 12, Reach::Private},  {v4(192, 168, 0, 0), 16, Reach::Private},
      {v4(100, 64, 0, 0), 10, Reach::Private},  {v4(198, 18, 0, 0), 15, Reach::Private},
      {v4(0, 0, 0, 0), 8, Reach::Never},        {v4(169, 254, 0, 0), 16, Reach::Never},
      {v4(192, 0, 0, 0), 24, Reach::Never},     {v4(192, 0, 2, 0), 24, Reach::Never},
      {v4(198, 51, 100, 0), 24, Reach::Never},  {v4(203, 0, 113, 0), 24, Reach::Never},
      {v4(192, 88, 99, 0), 24, Reach::Never},   {v4(224, 0, 0, 0), 4, Reach::Never},
      {v4(240, 0, 0, 0), 4, Reach::Never},
  };
  // The ranges do not overlap, so the order of the table does not affect the result.
  for (const auto& r : kRanges) {
    if (in_v4(a, r.net, r.bits)) return r.reach;
  }
  return Reach::Global;
}

// Reads four bytes in network order, so `at` may be 12 at most.
V4 v4_at(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  return (V4{b[at]} << 24) | (V4{b[at + 1]} << 16) | (V4{b[at + 2]} << 8) | V4{b[at + 3]};
}

bool prefix_is(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> bytes) {
  std::size_t i = 0;
  for (auto x : bytes) {
    if (b[i++] != x) return false;
  }
  return true;
}

Reach classify_v6(const std::array<std::uint8_t, 16>& b) {
  const bool first80_zero = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, deprecated): the IPv4 address decides.
  if (first80_zero && b[10] == 0xff && b[11] == 0xff) return classify_v4(v4_at(b, 12));
  if (first80_zero && b[10] == 0 && b[11] == 0) {
    const V4 tail = v4_at(b, 12);
    if (tail == 0) return Reach::Never;     // ::
    if (tail == 1) return Reach::Loopback;  // ::1
    return classify_v4(tail);
  }
  // NAT64 (64:ff9b::/96 and the local-use 64:ff9b:1::/48) and 6to4 (2002::/16) carry an IPv4 address the
  // gateway will connect to.
  if (prefix_is(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return classify_v4(v4_at(b, 12));
  if (prefix_is(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return Reach::Never;
  if (prefix_is(b, {0x20, 0x02})) {
    const Reach inner = classify_v4(v4_at(b, 2));
    if (inner != Reach::Global) return inner;
  }
  if ((b[0] & 0xfe) == 0xfc) return Reach::Private;                      // fc00::/7 unique local
  // The mask keeps the top two bits of the second byte: 0xc0 to 0xff is site local, 0x80 to 0xbf
  // link local.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return Reach::Private;      // fec0::/10 site local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Reach::Never;        // fe80::/10 link local
  if (b[0] == 0xff) return Reach::Never;                                 // multicast
  if (prefix_is(b, {0x20, 0x01, 0x0d, 0xb8})) return Reach::Never;       // documentation
  if (prefix_is(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0})) return Reach::Never;  // discard-only
  if (prefix_is(b, {0x20, 0x01, 0x00, 0x00})) return Reach::Never;       // Teredo tunnels an address too
  return Reach::Global;
}

// The address in its standard text form and how far it reaches; nothing for a text that is not one.
std::optional<std::pair<std::string, Reach>> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  // inet_pton takes only the full dotted form. A short one such as "127.1" is no address here, so
  // check_ssrf sends it to the resolver as a name and judges the answer.
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    // s_addr is in network byte order and classify_v4 works in host order.
    return std::pair{std::string(buf), classify_v4(ntohl(a4.s_addr))};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::array<std::uint8_t, 16> bytes{};
    // An in6_addr is already 16 bytes in network order, the order in which classify_v6 indexes
    // them.
    std::memcpy(bytes.data(), &a6, 16);
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return std::pair{std::string(buf), classify_v6(bytes)};
  }
  return std::nullopt;
}

bool restricted(Reach reach, const GuardOptions& options) {
  switch (reach) {
    case Reach::Global: return false;
    case Reach::Loopback: return !options.allow_loopback;
    case Reach::Private: return !options.allow_private;
    case Reach::Never: return true;
  }
  // Reached only by a value outside the enumeration, which counts as restricted.
  return true;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

bool is_restricted_address(std::string_view address, const GuardOptions& options) {
  auto parsed = parse_address(address);
  // A text that does not parse gives false here, so a caller that must refuse it has to check for
  // that itself, as check_ssrf does.
  return parsed && restricted(parsed->second, options);
}

std::optional<AddressReach> address_reach(std::string_view address) {
  auto parsed = parse_address(address);
  if (!parsed) return std::nullopt;
  switch (parsed->second) {
    case Reach::Global: return AddressReach::Global;
    case Reach::Loopback: return AddressReach::Loopback;
    case Reach::Private: return AddressReach::Private;
    case Reach::Never: return AddressReach::Never;
  }
  return AddressReach::Never;
}

// The prefix has to stay equal to the start of both refusals that check_ssrf formats.
bool is_address_refusal(std::string_view error) { return error.starts_with("SSRF blocked: "); }

HostResolver system_resolver() {
  return [](const std::string& host, long port) -> std::expected<std::vector<std::string>, std::string> {
    addrinfo hints{};
    // Both families are asked for, so the IPv6 answers of a name are judged along with the IPv4
    // ones.
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return std::unexpected(std::string(::gai_strerror(rc)));
    }
    // Takes the list over only after success and frees it on every way out.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<std::string> out;
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* where = ai->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      if (::inet_ntop(ai->ai_family, where, buf, sizeof buf) == nullptr) continue;
      // Keeps the first occurrence, so the resolver's order survives.
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    return out;
  };
}

std::expected<CheckedTarget, std::string> check_ssrf(std::string_view url, const GuardOptions& options,
                                                     const HostResolver& resolver) {
  auto parts = net::parse_url(url);
  if (!parts) return std::unexpected("invalid URL: " + parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(fmt::format("unsupported scheme '{}' (only http/https)", parts->scheme));
  }
  if (parts->host.empty()) return std::unexpected(std::string("URL missing host"));
  CheckedTarget target{.host = parts->host, .port = parts->port, .addresses = {}};
  // A literal needs no lookup, and its target goes back with an empty address list.
  if (auto literal = parse_address(target.host)) {
    if (restricted(literal->second, options)) {
      return std::unexpected(fmt::format("SSRF blocked: {} is a restricted address (allow_private={})",
                                         literal->first, flag(options.allow_private)));
    }
    return target;
  }
  auto addresses = resolver(target.host, target.port);
  if (!addresses) return std::unexpected(fmt::format("DNS resolution failed for '{}': {}", target.host, addresses.error()));
  if (addresses->empty()) {
    return std::unexpected(fmt::format("DNS resolution failed for '{}': no addresses", target.host));
  }
  for (const auto& a : *addresses) {
    auto parsed = parse_address(a);
    // An answer that is not an address cannot be judged, so it is not used.
    if (!parsed || restricted(parsed->second, options)) {
      return std::unexpected(fmt::format("SSRF blocked: {} resolves to restricted address {} (allow_private={})",
                                         target.host, parsed ? parsed->first : a, flag(options.allow_private)));
    }
    // The normalised text is stored, not the resolver's own spelling.
    target.addresses.push_back(parsed->first);
  }
  return target;
}

}  // namespace velkor::web
