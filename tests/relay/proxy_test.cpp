// Reaching the relay through an HTTP proxy: the proxy variables and NO_PROXY as the relay client reads
// them, a hand-made CONNECT through Debian's tinyproxy on loopback (200, and 407 falling through to a direct
// connection), a reply that arrives in pieces, and the checks of the opening request.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mock_relay.hpp"
#include "relay/connection.hpp"
#include "relay/service.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"

namespace velkor::relay {
namespace {

using namespace std::chrono_literals;

// Both spellings of each variable. SetUp clears all eight, so a proxy configured on the machine
// that runs the tests cannot change a result.
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// A listening socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
  // sin_port stays 0, which makes bind pick a free port. Once listen has run, the kernel completes
  // incoming connections into the backlog even before anyone calls accept.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    // The chosen port is known only after bind, so it is read back from the socket, in network
    // byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// tinyproxy in the foreground on its own port, logging connections to a file; with `basic_auth` it asks
// every client for credentials (407).
class TinyProxy {
 public:
  // The log and configuration names depend on `basic_auth`, so an open and a guarded instance can
  // share one folder, as the credentials test does.
  TinyProxy(const velkor::testing::TempDir& dir, bool basic_auth) : log_(dir / (basic_auth ? "auth.log" : "open.log")) {
    port_ = Listener().port;  // freed at once; tinyproxy binds it next
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogLevel Connect\nLogFile \"" + log_.string() + "\"\n";
    // The client's CONNECT carries no Proxy-Authorization header (the last test checks its exact
    // text), so this instance answers it with 407.
    if (basic_auth) conf += "BasicAuth someone secret\n";
    auto path = dir.write(basic_auth ? "auth.conf" : "open.conf", conf);
    SpawnOptions options{.program = "tinyproxy", .args = {"-d", "-c", path.string()}};
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    auto child = spawn(options);
    if (!child) throw std::runtime_error("tinyproxy did not start (run scripts/install-deps.sh): " + child.error().to_string());
    child_.emplace(std::move(*child));
    // A successful spawn says only that the program was launched. Connecting until it works shows
    // that the port is bound, so callers can use port() as soon as the constructor returns.
    if (!velkor::testing::wait_until([&] { return accepts(); }, 20s)) throw std::runtime_error("tinyproxy is not listening");
  }
  ~TinyProxy() {
    if (child_) (void)child_->terminate_group(2000ms);
  }
  std::uint16_t port() const { return port_; }
  // A log that cannot be read counts as empty, which lets a test start polling before the file
  // exists.
  std::string log() const { return read_text_file(log_).value_or(""); }

 private:
  // Sends nothing: a completed TCP handshake is the whole answer, and the socket is closed either
  // way.
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

class RelayProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nullopt leaves the variable unset, which differs from setting it to an empty string;
    // BypassList relies on that difference.
    for (const char* name : kProxyVariables) env_.set(name, std::nullopt);
    ASSERT_TRUE(runtime_.start());
  }
  // The service goes first, because its loops run on runtime_ and it holds pool_. Tests that never
  // call start_service leave service_ null.
  void TearDown() override {
    if (service_) service_->stop();
    runtime_.stop();
    pool_->stop();
  }
  // Empty when the operation gives no result within 30 s and also when the proxy refuses the
  // tunnel. The socket is closed before the return, so the value only says that a tunnel was
  // opened and must not be used as a descriptor.
  std::optional<int> via(std::uint16_t proxy_port, std::uint16_t target_port) {
    auto op = connect_via_proxy("127.0.0.1", proxy_port, "127.0.0.1", target_port, DialOptions{});
    auto fd = runtime_.block_on(std::move(op), 30s);
    if (!fd || !*fd) return std::nullopt;
    ::close(**fd);
    return **fd;
  }
  // The configuration is saved before spawn() because the service is given only the file's path.
  // Proxy variables must be set before this call too, since the loops may dial as soon as they
  // start.
  void start_service(const testing::MockRelay& relay) {
    RelayClientConfig config{.enabled = true, .url = relay.url(), .device_id = "desktop-p", .token = relay.token(),
                             .caller_token = "", .public_url = ""};
    ASSERT_TRUE(save_config(config, dir_ / "relay_client.json"));
    service_ = std::make_shared<RelayService>(RelayServiceDeps{.runtime = &runtime_, .pool = pool_,
                                                               .config_path = dir_ / "relay_client.json",
                                                               .handle_task = {}, .local_port = {}, .dial = {},
                                                               .tunnel = {}, .clock = &system_clock()});
    service_->spawn();
  }

  // Members are destroyed in reverse order: the fixture lets go of service_ before runtime_, to
  // which the service has a raw pointer, and the folder with the configuration goes last.
  velkor::testing::TempDir dir_;
  velkor::testing::ScopedEnv env_;
  Runtime runtime_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 8);
  std::shared_ptr<RelayService> service_;
};

TEST_F(RelayProxyTest, ProxyAddressForms) {
  struct Case {
    const char* value;
    std::optional<ProxyAddr> expected;
  };
  const std::vector<Case> cases = {
      {" http://127.0.0.1:7890/ ", ProxyAddr{"127.0.0.1", 7890}},
      {"10.0.0.2", ProxyAddr{"10.0.0.2", 8080}},
      {"10.0.0.2:+3128", ProxyAddr{"10.0.0.2", 3128}},
      {"10.0.0.2:", ProxyAddr{"10.0.0.2", 8080}},
      {"10.0.0.2:abc", ProxyAddr{"10.0.0.2", 8080}},
      {"10.0.0.2:70000", ProxyAddr{"10.0.0.2", 8080}},
      {"10.0.0.2:-1", ProxyAddr{"10.0.0.2", 8080}},
      {"https://", std::nullopt},
      {"///", std::nullopt},
      {":3128", ProxyAddr{":3128", 8080}},
      {"[::1]:3128", ProxyAddr{"[::1]", 3128}},
      {"socks5://10.0.0.2:1080", ProxyAddr{"socks5://10.0.0.2", 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_addr(c.value), c.expected) << c.value;
}

TEST_F(RelayProxyTest, BypassList) {
  struct Case {
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    const char* host;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"*", std::nullopt, "relay.example", true},
      {".lan", std::nullopt, "lan", true},
      {".lan", std::nullopt, "BOX.lan", true},
      {".lan", std::nullopt, "xlan", false},
      {"", "*", "relay.example", false},
      {std::nullopt, "relay.example", "relay.example", true},
      {std::nullopt, std::nullopt, "relay.example", false},
      {"10.0.0.0/8", std::nullopt, "10.1.2.3", true},
  };
  for (const auto& c : cases) {
    env_.set("NO_PROXY", c.upper);
    env_.set("no_proxy", c.lower);
    EXPECT_EQ(should_bypass_proxy(c.host), c.bypass) << c.upper.value_or("-") << " " << c.lower.value_or("-") << " " << c.host;
  }
}

TEST_F(RelayProxyTest, OpeningRequestChecks) {
  // A space in the query and a tab in the token are both accepted; a tab is legal inside a header
  // value.
  EXPECT_TRUE(ws_request("wss://relay.example/base/ws/device?device_id=a b&c", "tok\tok"));
  // A newline would end the Authorization value and start a header of the token's choosing, so
  // building the request has to fail.
  auto bad_token = ws_request("wss://relay.example", "tok\nInjected: 1");
  ASSERT_FALSE(bad_token);
  EXPECT_TRUE(bad_token.error().starts_with("token 构造失败: ")) << bad_token.error();
  // Only WebSocket schemes are accepted; http is refused although the rest of the URL is well
  // formed.
  auto bad_url = ws_request("http://relay.example", "t");
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().starts_with("WS 请求构造失败: ")) << bad_url.error();
  EXPECT_EQ(parse_ws_url("wss://relay.example")->port, 443);
  EXPECT_EQ(parse_ws_url("ws://relay.example/x")->port, 80);
  // The colons inside the brackets belong to the IPv6 address. The target starts at the first
  // slash after the port and keeps its query.
  EXPECT_EQ(parse_ws_url("ws://[::1]:9000/y?z=1")->target, "/y?z=1");
  // Only the space is escaped, to %20; the "&" stays because it separates parameters.
  EXPECT_EQ(parse_ws_url("ws://127.0.0.1/ws/device?device_id=a b&c")->target, "/ws/device?device_id=a%20b&c");
}

TEST_F(RelayProxyTest, ConnectThroughTinyproxyAndPastOneThatWantsCredentials) {
  testing::MockRelay relay;
  TinyProxy open(dir_, false);
  TinyProxy guarded(dir_, true);
  // Each proxy is first tried alone, so a failure in the combined part below is not blamed on the
  // proxies themselves.
  EXPECT_TRUE(via(open.port(), relay.port()));
  EXPECT_FALSE(via(guarded.port(), relay.port()));

  // The guarded proxy first (407), then the working one: the relay is reached through the second.
  env_.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(guarded.port()));
  // This value has no scheme and the one above has, so both written forms pass through the
  // environment here.
  env_.set("http_proxy", "127.0.0.1:" + std::to_string(open.port()));
  start_service(relay);
  ASSERT_EQ(relay.wait_for(testing::of_type("device_connected")).size(), 1u);
  // Being connected does not tell the route, since a direct connection would reach the relay as
  // well; hence the look at the working proxy's log. It is polled because another process writes
  // it.
  EXPECT_TRUE(velkor::testing::wait_until([&] {
    return open.log().find("CONNECT") != std::string::npos;
  }, 20s)) << open.log();
}

TEST_F(RelayProxyTest, OnlyAGuardedProxyFallsThroughToADirectConnection) {
  testing::MockRelay relay;
  // No other proxy is configured, so after the 407 the direct route is the only one left, and the
  // relay is reachable that way on loopback.
  TinyProxy guarded(dir_, true);
  env_.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(guarded.port()));
  start_service(relay);
  ASSERT_EQ(relay.wait_for(testing::of_type("device_connected")).size(), 1u);
}

TEST_F(RelayProxyTest, ReplyInPiecesIsAcceptedAndOtherStatusLinesRefused) {
  struct Case {
    std::vector<std::string> pieces;
    bool accepted;
  };
  // The blank line that ends the reply may be split at any byte, as in the first case, and bytes
  // after it do not spoil the reply. Both HTTP/1.1 and HTTP/1.0 pass with status 200, but "HTTP/2
  // 200" does not.
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 Connection est", "ablished\r\n", "\r", "\n"}, true},
      {{"HTTP/1.0 200 OK\r\n\r\nextra bytes"}, true},
      {{"HTTP/2 200\r\n\r\n"}, false},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, false},
      {{"HTTP/1.1 200 OK\r\n"}, false},  // ends before the blank line
  };
  for (const auto& c : cases) {
    Listener proxy;
    std::thread server([&] {
      const int fd = ::accept(proxy.fd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[1024];
      std::string request;
      // The request may arrive in several reads, so it is gathered up to its blank line before it
      // is compared.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(request, "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\nProxy-Connection: keep-alive\r\n\r\n");
      for (const auto& piece : c.pieces) {
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);  // separate reads on the other side
      }
      ::shutdown(fd, SHUT_WR);
      // The shutdown above gives the client an end of stream, which the unfinished reply in the
      // last case depends on. Reading on until the client closes keeps this side open while the
      // client still works through the reply.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    auto op = connect_via_proxy("127.0.0.1", proxy.port, "relay.example", 443, DialOptions{});
    auto fd = runtime_.block_on(std::move(op), 30s);
    ASSERT_TRUE(fd);
    // A refusal is a successful operation with an empty optional, so the outer result is asserted
    // for every case and only the inner one follows the table.
    EXPECT_EQ(fd->has_value(), c.accepted) << c.pieces.front();
    // The server thread reads until this end is closed, so closing has to come before join(),
    // which would otherwise wait forever.
    if (*fd) ::close(**fd);
    server.join();
  }
}

}  // namespace
}  // namespace velkor::relay
