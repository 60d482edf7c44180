// The request heads the egress proxy reads from the browser: where each goes, and the head a plain request
// is forwarded with (origin form, the hop-by-hop headers left out, one answer per connection, so a second
// request on a kept-alive browser connection cannot go to another host past the check).

#include "net/egress_proxy.hpp"

#include <gtest/gtest.h>

namespace velkor::net {
namespace {

TEST(EgressRequest, HeadsAreReadAsTheyWillGoOrRefused) {
  const struct {
    std::string head;
    bool tunnel;
    std::string host;  // empty: refused
    std::uint16_t port;
    std::string forward;
  } cases[] = {
      {"CONNECT Public.Test:443 HTTP/1.1\r\nHost: public.test:443\r\n\r\n", true, "public.test", 443, ""},
      {"CONNECT [2001:DB8::1]:8443 HTTP/1.1\r\n\r\n", true, "2001:db8::1", 8443, ""},
      {"GET http://a.test:8080/p?q=1#frag HTTP/1.1\r\nHost: a.test:8080\r\nProxy-Connection: keep-alive\r\n"
       "Connection: keep-alive\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n",
       false, "a.test", 8080, "GET /p?q=1 HTTP/1.1\r\nHost: a.test:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"GET HTTP://a.test?x HTTP/1.0\r\n\r\n", false, "a.test", 80, "GET /?x HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"GET http://a.test/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false, "a.test", 80,
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      // Hop-by-hop: every Proxy-* header and every header a Connection line names (in any case, any
      // spacing, on any of several lines) stay here; an upgrade alone goes on.
      {"GET http://a.test/ HTTP/1.1\r\nProxy-X: 1\r\nPROXY-Token: t\r\nX-Keep: k\r\n\r\n", false, "a.test", 80,
       "GET / HTTP/1.1\r\nX-Keep: k\r\nConnection: close\r\n\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nConnection: close, X-Hop ,te\r\nX-Hop: secret\r\nTE: trailers\r\n"
       "connection: X-Other\r\nX-other: 2\r\nX-Keep: k\r\n\r\n",
       false, "a.test", 80, "GET / HTTP/1.1\r\nX-Keep: k\r\nConnection: close\r\n\r\n"},
      {"GET http://a.test/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade, X-Hop\r\nUpgrade: websocket\r\n"
       "X-Hop: 1\r\n\r\n",
       false, "a.test", 80, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      // Refused: no port on a tunnel, credentials, a bare line feed (another server could read a second
      // request there), schemes other than http://, odd hosts and ports, folded headers.
      {"CONNECT a.test HTTP/1.1\r\n\r\n", true, "", 0, ""},
      {"GET http://u:p@a.test/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
      {"GET http://a.test/ HTTP/1.1\r\nX: 1\nGET http://10.0.0.1/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
      {"GET https://a.test/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
      {"GET /relative HTTP/1.1\r\n\r\n", false, "", 0, ""},
      {"GET http://a_b%2e.test/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
      {"CONNECT a.test:0 HTTP/1.1\r\n\r\n", true, "", 0, ""},
      {"CONNECT a.test:65536 HTTP/1.1\r\n\r\n", true, "", 0, ""},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", true, "", 0, ""},
      {"GET http://a.test/ HTTP/1.1\r\nX: 1\r\n folded\r\n\r\n", false, "", 0, ""},
      {"GET http://a.test/ HTTP/2\r\n\r\n", false, "", 0, ""},
      {"GET http://a.test/ HTTP/1.1\r\n", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_proxy_request(c.head);
    if (c.host.empty()) {
      EXPECT_FALSE(r.has_value()) << c.head;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.head << ": " << r.error();
    EXPECT_EQ(r->tunnel, c.tunnel) << c.head;
    EXPECT_EQ(r->host, c.host) << c.head;
    EXPECT_EQ(r->port, c.port) << c.head;
    EXPECT_EQ(r->forward_head, c.forward) << c.head;
  }
}

}  // namespace
}  // namespace velkor::net
