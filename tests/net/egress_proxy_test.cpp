// The request heads the egress proxy reads from the browser: where each goes, and the head a plain request
// is forwarded with (origin form, the hop-by-hop headers left out, the server connection kept alive unless
// the browser spoke HTTP/1.0); and its listeners,
// each with its own judge, held together to one bound of connections.

#include "net/egress_proxy.hpp"
#include "net/http_framing.hpp"
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
       false, "a.test", 8080, "GET /p?q=1 HTTP/1.1\r\nHost: a.test:8080\r\nAccept: */*\r\n\r\n"},
      {"GET HTTP://a.test?x HTTP/1.0\r\n\r\n", false, "a.test", 80, "GET /?x HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"GET http://a.test/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false, "a.test", 80,
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      // Hop-by-hop: every Proxy-* header and every header a Connection line names (in any case, any
      // spacing, on any of several lines) stay here; an upgrade alone goes on.
      {"GET http://a.test/ HTTP/1.1\r\nProxy-X: 1\r\nPROXY-Token: t\r\nX-Keep: k\r\n\r\n", false, "a.test", 80,
       "GET / HTTP/1.1\r\nX-Keep: k\r\n\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nConnection: close, X-Hop ,te\r\nX-Hop: secret\r\nTE: trailers\r\n"
       "connection: X-Other\r\nX-other: 2\r\nX-Keep: k\r\n\r\n",
       false, "a.test", 80, "GET / HTTP/1.1\r\nX-Keep: k\r\n\r\n"},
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
  // What one read brings within `bound_ms`: empty when nothing came or the connection ended.
  std::string read_some(int bound_ms) const {
    char buffer[16384];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, bound_ms) != 1) return {};
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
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

// A socket listening on loopback at a port the system picks (into `port`); -1 when none could be made.
int listening_on_loopback(std::uint16_t& port) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(server, 64) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ::close(server);
    return -1;
  }
  port = ntohs(at.sin_port);
  return server;
}

// Each listener holds its connections to its own judge; the proxy holds no more connections at once than
// its bound, of all its listeners, and takes the next as soon as one it holds ends.
TEST(EgressProxyListeners, EachListenerJudgesItsOwnAndAllAreHeldToOneBound) {
  // The server both tunnels lead to: a listening socket on loopback, never read.
  std::uint16_t port = 0;
  const int server = listening_on_loopback(port);
  ASSERT_GE(server, 0);
  const std::string tunnel = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", port);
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

// A browser's kept-alive connection to the proxy: each request sent, each answer read whole by its framing.
class KeptClient {
 public:
  explicit KeptClient(std::uint16_t port) : client_(port) {}
  struct Answer {
    int status = 0;  // 0: none came, or it was cut short
    std::string body;
    bool closes = false;  // the proxy ends the connection after it
  };
  Answer get(const std::string& url, std::string_view method = "GET") {
    client_.send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n", method, url));
    HttpFramer framer(HttpFramer::Side::Response, 65536, std::nullopt);
    if (method == "HEAD") framer.expect_no_body();
    Answer answer;
    std::string pending;
    while (!framer.done()) {
      const bool had_head = framer.head_done();
      auto taken = pending.empty() ? std::expected<std::size_t, FramingError>(0) : framer.feed(pending);
      if (!taken) return {};
      if (*taken > 0) {
        if (had_head) answer.body += pending.substr(0, *taken);
        pending.erase(0, *taken);
        continue;
      }
      const std::string more = client_.read_some(10000);
      if (more.empty()) {
        if (!framer.end_of_stream() || !framer.done()) return {};
        answer.body += pending;
        break;
      }
      pending += more;
    }
    answer.status = framer.head().status;
    const std::string* connection = framer.head().field("Connection");
    answer.closes = connection && *connection == "close";
    return answer;
  }
  // Whether the proxy closed the connection (within the bound).
  bool closed(int bound_ms) const { return client_.read_some(bound_ms).empty(); }

 private:
  ProxyClient client_;
};

// Rules that send "site.test" and "other.test" to loopback and refuse "refused.test" (on loopback too).
EgressRules kept_rules() {
  EgressRules rules;
  rules.resolve = [](const std::string&, long) { return std::vector<std::string>{"127.0.0.1"}; };
  rules.judge = [](const std::string& host, std::uint16_t, const std::string&) -> std::optional<std::string> {
    if (host == "refused.test") return "shut";
    return std::nullopt;
  };
  return rules;
}

// Plain requests on one kept browser connection reuse one server connection per host, port and judged
// address, whatever framing the answers have; another host gets a connection of its own; an answer that
// runs to the server's close ends both connections; a kept connection the server closed while idle is
// replaced without a failure; a refused host stays refused on a kept connection.
TEST(EgressProxyKeepAlive, ServerConnectionsAreReusedPerJudgedHostAndNeverAcross) {
  testing::HttpServer site;
  site.reply("GET", "/length", 200, "twelve bytes", {{"Content-Type", "text/plain"}});
  site.route("GET", "/chunked", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    out.begin_chunked(200, {});
    out.chunk("in ");
    out.chunk("chunks");
    out.finish();
  });
  site.reply("GET", "/empty", 204, "");
  site.reply("HEAD", "/length", 200, "");
  site.route("GET", "/to-close", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    out.raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
    out.drop();
  });
  site.route("GET", "/then-idle-close", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    out.respond(200, {}, "bye");
    out.drop();
  });
  auto proxy = EgressProxy::start(kept_rules());
  ASSERT_TRUE(proxy) << proxy.error();
  const auto url = [&](std::string_view host, std::string_view path) {
    return fmt::format("http://{}:{}{}", host, site.port(), path);
  };

  KeptClient browser((*proxy)->port());
  const struct {
    std::string path;
    std::string method;
    std::string body;
  } answers[] = {{"/length", "GET", "twelve bytes"}, {"/chunked", "GET", "3\r\nin \r\n6\r\nchunks\r\n0\r\n\r\n"},
                 {"/empty", "GET", ""}, {"/length", "HEAD", ""}, {"/length", "GET", "twelve bytes"}};
  for (const auto& a : answers) {
    const auto got = browser.get(url("site.test", a.path), a.method);
    EXPECT_EQ(got.status, a.path == "/empty" ? 204 : 200) << a.method << " " << a.path;
    EXPECT_EQ(got.body, a.body) << a.method << " " << a.path;
    EXPECT_FALSE(got.closes) << a.path;
  }
  EXPECT_EQ(site.connections_accepted(), 1U);
  // Another host on the same address and port: a connection of its own, then kept for it.
  EXPECT_EQ(browser.get(url("other.test", "/length")).body, "twelve bytes");
  EXPECT_EQ(site.connections_accepted(), 2U);
  EXPECT_EQ(browser.get(url("site.test", "/length")).body, "twelve bytes");
  EXPECT_EQ(browser.get(url("other.test", "/length")).body, "twelve bytes");
  EXPECT_EQ(site.connections_accepted(), 2U);

  // The server closes the connection it kept after answering: the next request goes on a new one.
  EXPECT_EQ(browser.get(url("site.test", "/then-idle-close")).body, "bye");
  const auto after = browser.get(url("site.test", "/length"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "twelve bytes");
  EXPECT_EQ(site.connections_accepted(), 3U);

  // An answer without length ends by close: the browser is told, its connection ends, nothing is kept.
  const auto by_close = browser.get(url("site.test", "/to-close"));
  EXPECT_EQ(by_close.status, 200);
  EXPECT_EQ(by_close.body, "until the end");
  EXPECT_TRUE(by_close.closes);
  EXPECT_TRUE(browser.closed(10000));
  KeptClient next((*proxy)->port());
  EXPECT_EQ(next.get(url("site.test", "/length")).body, "twelve bytes");
  EXPECT_EQ(site.connections_accepted(), 4U);

  // A refused host on a kept connection: no answer, the connection ends, the server sees nothing.
  const std::size_t seen = site.requests().size();
  EXPECT_EQ(next.get(url("refused.test", "/length")).status, 0);
  EXPECT_TRUE(next.closed(10000));
  EXPECT_EQ(site.requests().size(), seen);
  (*proxy)->stop();
}

// No more server connections are kept than the bound (the oldest goes), and a kept one is closed once its
// idle bound passes.
TEST(EgressProxyKeepAlive, KeptConnectionsAreBoundInNumberAndIdleTime) {
  testing::HttpServer site;
  site.reply("GET", "/length", 200, "twelve bytes");
  auto few = kept_rules();
  few.max_idle = 1;
  auto proxy = EgressProxy::start(std::move(few));
  ASSERT_TRUE(proxy) << proxy.error();
  KeptClient browser((*proxy)->port());
  for (const char* host : {"site.test", "other.test", "site.test"}) {
    EXPECT_EQ(browser.get(fmt::format("http://{}:{}/length", host, site.port())).body, "twelve bytes") << host;
  }
  EXPECT_EQ(site.connections_accepted(), 3U);
  (*proxy)->stop();

  // A server that answers one request, then waits for the proxy to close the connection.
  std::uint16_t port = 0;
  const int server = listening_on_loopback(port);
  ASSERT_GE(server, 0);
  std::atomic<bool> closed_by_proxy{false};
  std::thread answering([&] {
    const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::string got;
    char buffer[4096];
    pollfd p{peer, POLLIN, 0};
    while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::write(peer, kAnswer.data(), kAnswer.size());
    closed_by_proxy = ::poll(&p, 1, 20000) == 1 && ::read(peer, buffer, sizeof buffer) == 0;
    ::close(peer);
  });
  auto brief = kept_rules();
  brief.idle_bound = std::chrono::milliseconds(200);
  auto short_lived = EgressProxy::start(std::move(brief));
  ASSERT_TRUE(short_lived) << short_lived.error();
  KeptClient kept((*short_lived)->port());
  EXPECT_EQ(kept.get(fmt::format("http://site.test:{}/", port)).body, "ok");
  answering.join();
  EXPECT_TRUE(closed_by_proxy.load());
  (*short_lived)->stop();
  ::close(server);
}

}  // namespace
}  // namespace velkor::net
