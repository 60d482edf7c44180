#pragma once
// Redirects followed by hand, for every outbound request of the web tools: the client never follows one on
// its own, each hop's target passes the private-address guard again, and the connection of each hop is
// pinned to the addresses the guard checked, so neither a redirect nor a second answer of the name server
// can lead a request into the local network.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_tools/address_guard.hpp"

namespace velkor::net {
struct HttpHeader;
}

namespace velkor::web {

inline constexpr int kMaxRedirectHops = 5;

// One hop to send: the method, the URL and the checked addresses the connection must use.
struct Hop {
  std::string method;
  std::string url;
  std::vector<std::string> pinned_addresses;
  // Whether the hop goes to the scheme, host and port the walk started at. Credentials given for that
  // origin are sent there alone: a redirect to another one must not carry them along.
  bool first_origin = true;
};

// A request header that carries credentials for the origin it is sent to ("Authorization", "Cookie"; the
// name compared without regard to case): a sender leaves it off a hop that is not `first_origin`.
bool is_credential_header(std::string_view name);

// What a hop answered, as far as the walk needs it: a Location to follow, or nothing for a final answer.
struct HopAnswer {
  int status = 0;
  std::optional<std::string> location;
};

// Sends one hop; the error is the failure text that ends the walk.
using HopSender = std::function<std::expected<HopAnswer, std::string>(const Hop& hop)>;

struct RedirectPolicy {
  GuardOptions guard;
  HostResolver resolver;
  std::string_view log_tag;  // "[http_request]"
};

// A header value made only of visible ASCII and tabs: what the tools show or follow.
bool is_readable_header_value(std::string_view value);

// The Location a 3xx answer asks to follow: present and made of visible ASCII and tabs only. Otherwise the
// answer is final.
std::optional<std::string> redirect_location(int status, const std::vector<net::HttpHeader>& headers);

// Checks `url`, sends it, and follows up to kMaxRedirectHops redirects (a 303 turns the method into GET).
// The final hop's answer, or the failure text: the guard's refusal of the first URL or of a hop,
// "too many redirects (>5)", "invalid redirect Location '{location}': {error}", or the sender's text.
[[nodiscard]] std::expected<HopAnswer, std::string> walk_redirects(std::string method, std::string url,
                                                                   const RedirectPolicy& policy,
                                                                   const HopSender& send);

}  // namespace velkor::web
