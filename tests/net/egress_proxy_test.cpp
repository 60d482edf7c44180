// The request heads the egress proxy reads from the browser: where each goes, and the head a plain request
// is forwarded with (origin form, the hop-by-hop headers left out, one answer per connection, so a second
// request on a kept-alive browser connection cannot go to another host past the check); and its listeners,
// each with its own judge, held together to one bound of connections.

#include "net/egress_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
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

// A loopback client of the proxy: connects, sends, and reads the answer's first line within a bound.
class ProxyClient {
 public:
  explicit ProxyClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  ~ProxyClient() { ::close(fd_); }
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;
  bool connected() const { return connected_; }
  void send(std::string_view text) const { (void)::write(fd_, text.data(), text.size()); }
  // The first line of what came back, empty when nothing came within `bound_ms`.
  std::string first_line(int bound_ms) const {
    std::string got;
    char buffer[256];
    pollfd p{fd_, POLLIN, 0};
    while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, bound_ms) == 1) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Each listener holds its connections to its own judge; the proxy holds no more connections at once than
// its bound, of all its listeners, and takes the next as soon as one it holds ends.
TEST(EgressProxyListeners, EachListenerJudgesItsOwnAndAllAreHeldToOneBound) {
  // The server both tunnels lead to: a listening socket on loopback, never read.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server, 64), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string tunnel = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", ntohs(at.sin_port));
  // It closes each connection once its client has: a tunnel ends when both ends have.
  std::thread closer([server] {
    for (;;) {
      const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::thread([peer] {
        char buffer[256];
        while (::read(peer, buffer, sizeof buffer) > 0) {
        }
        ::close(peer);
      }).detach();
    }
  });

  EgressRules rules;
  rules.resolve = [](const std::string&, long) { return std::vector<std::string>{}; };
  rules.judge = [](const std::string&, std::uint16_t, const std::string&) { return std::optional<std::string>("shut"); };
  rules.max_connections = 4;
  auto proxy = EgressProxy::start(std::move(rules));
  ASSERT_TRUE(proxy) << proxy.error();
  auto open = (*proxy)->listen([](const std::string&, std::uint16_t, const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(open) << open.error();

  {
    const ProxyClient refused((*proxy)->port());
    refused.send(tunnel);
    EXPECT_EQ(refused.first_line(10000), "HTTP/1.1 403 Forbidden");
  }
  std::vector<std::unique_ptr<ProxyClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<ProxyClient>(*open));
    held.back()->send(tunnel);
    EXPECT_EQ(held.back()->first_line(10000), "HTTP/1.1 200 Connection Established") << i;
  }
  EXPECT_EQ((*proxy)->connections(), 4U);
  // Past the bound a connection waits in the system's queue, on either listener, and is not answered.
  const ProxyClient waiting(*open);
  ASSERT_TRUE(waiting.connected());
  waiting.send(tunnel);
  EXPECT_EQ(waiting.first_line(300), "");
  EXPECT_EQ((*proxy)->connections(), 4U);
  // One ends: the waiting one is taken.
  held.pop_back();
  EXPECT_EQ(waiting.first_line(10000), "HTTP/1.1 200 Connection Established");
  (*proxy)->stop();
  ::shutdown(server, SHUT_RDWR);
  closer.join();
  ::close(server);
}

}  // namespace
}  // namespace velkor::net
