#pragma once
// The private-address guard of the web tools. A URL passes only when every address its host stands for is a
// global one: the program's own servers, the local network and cloud metadata endpoints are out of reach of
// a page or an API call the model asks for. The addresses that passed are handed on and pinned for the
// connection, so a second, different answer of the name server cannot redirect it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::web {

struct GuardOptions {
  // Private ranges (10/8, 172.16/12, 192.168/16, 100.64/10, 198.18/15, fc00::/7, fec0::/10).
  bool allow_private = false;
  // 127/8 and ::1.
  bool allow_loopback = false;
};

// Looks a host up: its addresses in the resolver's order (text form), or the resolver's error text.
using HostResolver =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host, long port)>;

// The system resolver (getaddrinfo).
HostResolver system_resolver();

struct CheckedTarget {
  std::string host;  // lower case, an IPv6 literal without brackets
  long port = 0;
  // What the connection may use: empty for an IP literal, else every address the name resolved to.
  std::vector<std::string> addresses;
};

// Nothing wrong: the target to connect to. Otherwise the refusal text for the model:
//   "invalid URL: {parser error}", "unsupported scheme '{scheme}' (only http/https)", "URL missing host",
//   "SSRF blocked: {address} is a restricted address (allow_private={flag})",
//   "DNS resolution failed for '{host}': {error}",
//   "SSRF blocked: {host} resolves to restricted address {address} (allow_private={flag})".
[[nodiscard]] std::expected<CheckedTarget, std::string> check_ssrf(std::string_view url, const GuardOptions& options,
                                                                   const HostResolver& resolver);

// Whether one address (IPv4 or IPv6 text form) is out of reach under `options`. False for a text that is not
// an address.
bool is_restricted_address(std::string_view address, const GuardOptions& options);

// How far an address reaches: the open internet; this machine (127/8, ::1); the local network (the private
// ranges of GuardOptions::allow_private); never to be reached (link local and cloud metadata 169.254/16,
// fe80::/10, "this network", documentation and multicast ranges). None for a text that is not an address.
enum class AddressReach : std::uint8_t { Global, Loopback, Private, Never };
std::optional<AddressReach> address_reach(std::string_view address);

// Whether an error text of the web tools is one of check_ssrf's refusals of an address (all begin with
// "SSRF blocked: "), as opposed to a fault of the network.
bool is_address_refusal(std::string_view error);

}  // namespace velkor::web
