// A request head the managed browser (and so any page) sends to the egress proxy: any bytes give a
// request or a refusal, never a crash. A request names a host that is a plain name or an IP literal and a
// port, and a plain request's forwarded head is in origin form, ends the connection after one answer (or
// keeps an upgrade) and carries none of the proxy's own headers.

#include <string>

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
  FUZZ_CHECK(out.ends_with("Connection: close\r\n\r\n") || out.ends_with("Connection: Upgrade\r\n\r\n"),
             "a kept-alive connection");
  const std::string lowered = ascii::lower(out);
  FUZZ_CHECK(lowered.find("\r\nproxy-") == std::string::npos, "a proxy header forwarded");
  FUZZ_CHECK(lowered.find("\r\n\r\n") + 4 == lowered.size(), "a head with more than one blank line");
  return 0;
}
