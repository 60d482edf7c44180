// Redirects followed by hand: whatever status and Location headers the hops answer, the walk ends within
// its hop limit, every hop it sends passed the guard (loopback and private addresses stay refused), and
// each hop's connection is pinned to the addresses the guard checked.
//
// Input: records of a status byte and a Location up to the next line feed, one per hop answer. Host
// names resolve to an address chosen by their length, private ones among them.

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "web_tools/redirect_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  struct Answer {
    int status;
    std::vector<net::HttpHeader> headers;
  };
  std::vector<Answer> answers;
  constexpr int kStatuses[] = {200, 301, 302, 303, 307, 308, 300, 304, 404, 399};
  while (!input.empty() && answers.size() < 12) {
    const int status = kStatuses[fuzz::take_choice(input) % std::size(kStatuses)];
    const std::size_t end = input.find('\n');
    answers.push_back({status, {{"Location", std::string(input.substr(0, end))}}});
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::string addresses[] = {"93.184.216.34", "10.0.0.1", "2606:2800:220:1::1", "127.0.0.1", "169.254.169.254"};
  web::RedirectPolicy policy;
  policy.log_tag = "[fuzz]";
  policy.resolver = [&](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{addresses[host.size() % std::size(addresses)]};
  };
  std::size_t sent = 0;
  const web::HopSender send = [&](const web::Hop& hop) -> std::expected<web::HopAnswer, std::string> {
    FUZZ_CHECK(sent <= static_cast<std::size_t>(web::kMaxRedirectHops), "more hops than the limit");
    const auto parts = net::parse_url(hop.url);
    FUZZ_CHECK(parts.has_value(), "a hop to a URL that does not parse");
    FUZZ_CHECK(!web::is_restricted_address(parts->host, policy.guard), "a hop to a restricted IP literal");
    for (const auto& address : hop.pinned_addresses)
      FUZZ_CHECK(!web::is_restricted_address(address, policy.guard), "a hop pinned to a restricted address");
    if (sent >= answers.size()) return web::HopAnswer{200, std::nullopt};
    const Answer& a = answers[sent++];
    return web::HopAnswer{a.status, web::redirect_location(a.status, a.headers)};
  };
  const auto walked = web::walk_redirects("GET", "http://example.test/start", policy, send);
  if (!walked) FUZZ_CHECK(!walked.error().empty(), "a failure without text");
  return 0;
}
