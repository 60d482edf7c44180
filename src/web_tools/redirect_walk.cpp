/*
 * Runs the redirect loop of a request whose sending is left to a callback. Each round sends to a
 * URL that check_ssrf has passed, with the addresses it returned, and either ends with the answer
 * or resolves and checks the next URL. The predicates decide which headers are tied to an origin
 * and which Location values may be followed.
 */
#include "web_tools/redirect_walk.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"

namespace velkor::web {

bool is_credential_header(std::string_view name) {
  return ascii::iequals(name, "authorization") || ascii::iequals(name, "cookie");
}

bool is_readable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string> redirect_location(int status, const std::vector<net::HttpHeader>& headers) {
  if (status < 300 || status > 399) return std::nullopt;
  const auto location = net::find_header(headers, "location");
  if (!location) return std::nullopt;
  if (!is_readable_header_value(*location)) return std::nullopt;
  return std::string(*location);
}

std::expected<HopAnswer, std::string> walk_redirects(std::string method, std::string url,
                                                     const RedirectPolicy& policy, const HopSender& send) {
  auto target = check_ssrf(url, policy.guard, policy.resolver);
  if (!target) return std::unexpected(target.error());
  // Kept because url is overwritten at each hop: first_origin compares with the start, so a walk
  // that comes back there counts as the first origin again.
  const std::string first_url = url;
  bool first_origin = true;
  for (int hops = 0;; ++hops) {
    auto answer = send(Hop{.method = method, .url = url, .pinned_addresses = target->addresses, .first_origin = first_origin});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->location) return answer;
    // Tested after sending, so the first request and five redirects go out, six sends in all; a
    // Location in the sixth answer is the failure.
    if (hops == kMaxRedirectHops) return std::unexpected(std::string("too many redirects (>5)"));
    auto next = net::resolve_url(url, *answer->location);
    if (!next) {
      return std::unexpected(fmt::format("invalid redirect Location '{}': {}", *answer->location, next.error()));
    }
    // The new addresses must replace the old ones before the next send, which pins its connection
    // to them.
    target = check_ssrf(*next, policy.guard, policy.resolver);
    if (!target) return std::unexpected(target.error());
    VLOG_INFO("{} redirect {} (status {})", policy.log_tag, net::display_url(*next), answer->status);
    if (answer->status == 303) method = "GET";
    first_origin = net::same_origin(first_url, *next);
    url = std::move(*next);
  }
}

}  // namespace velkor::web
