// A request head the managed browser (and so any page) sends to the egress proxy: any bytes give a
// request or a refusal, never a crash. A request names a host that is a plain name or an IP literal and a
// port, and a plain request's forwarded head is in origin form, keeps the server connection alive (an
// HTTP/1.0 one asks to close it; an upgrade keeps its own) and carries no other hop-by-hop header: none of
// the proxy's own, none a Connection line of the browser's named (an upgrade aside, which goes on with the
// Connection line it needs).

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/egress_proxy.hpp"
#include "utils/ascii.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view head = fuzz::as_text(data, size);
  const auto request = net::parse_proxy_request(head);
  if (!request) return 0;
  FUZZ_CHECK(!request->host.empty() && request->port != 0, "a request without a host or port");
  FUZZ_CHECK(request->host.find_first_of("/@ \r\n") == std::string::npos, "a host that is not one");
  if (request->tunnel) {
    FUZZ_CHECK(request->forward_head.empty(), "a tunnel with a head to forward");
    return 0;
  }
  const std::string& out = request->forward_head;
  FUZZ_CHECK(!out.empty() && out.find(' ') != std::string::npos && out[out.find(' ') + 1] == '/', "not origin form");
  // The proxy's own Connection line, the last of the head (a header whose name merely ends in
  // "Connection" is not it).
  const bool closing = out.ends_with("\r\nConnection: close\r\n\r\n");
  const bool upgrading = out.ends_with("\r\nConnection: Upgrade\r\n\r\n");
  FUZZ_CHECK(upgrading == request->upgrade, "an upgrade not asked for, or lost");
  FUZZ_CHECK(closing == (!upgrading && out.substr(0, out.find("\r\n")).ends_with(" HTTP/1.0")),
             "an HTTP/1.1 server connection closed, or an HTTP/1.0 one kept");
  const std::string lowered = ascii::lower(out);
  FUZZ_CHECK(lowered.find("\r\nproxy-") == std::string::npos, "a proxy header forwarded");
  FUZZ_CHECK(lowered.find("\r\n\r\n") + 4 == lowered.size(), "a head with more than one blank line");
  // The names the browser's Connection lines listed, read from the input.
  std::vector<std::string> named;
  const std::string lowered_head = ascii::lower(head);
  for (std::string_view in = lowered_head; !in.empty();) {
    const auto end = in.find("\r\n");
    const std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 2);
    if (!line.starts_with("connection:")) continue;
    // Items between commas, white space around each dropped (a name with white space inside names no header).
    std::string_view items = line.substr(11);
    while (true) {
      const auto comma = items.find(',');
      std::string_view item = items.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      items.remove_prefix(comma + 1);
    }
  }
  // Every forwarded header but the proxy's own Connection line.
  std::string_view headers = std::string_view(lowered).substr(lowered.find("\r\n") + 2);
  headers.remove_suffix(closing || upgrading ? headers.size() - headers.rfind("connection: ") : 2);
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string name(headers.substr(0, headers.find(':')));
    headers.remove_prefix(end + 2);
    FUZZ_CHECK(!net::hop_by_hop_header(name), "a hop-by-hop header forwarded");
    FUZZ_CHECK(name == "upgrade" || std::ranges::find(named, name) == named.end(),
               "a header the Connection line named forwarded");
  }
  return 0;
}
