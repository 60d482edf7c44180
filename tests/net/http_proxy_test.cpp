// Requests through a real HTTP proxy (tinyproxy) on loopback.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::net {
namespace {

using namespace std::chrono_literals;
using velkor::testing::unused_loopback_port;

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// tinyproxy in the foreground with its own configuration, stopped (with its process group) on destruction.
class TinyProxy {
 public:
  static std::optional<std::filesystem::path> program() { return find_program("tinyproxy"); }

  explicit TinyProxy(const velkor::testing::TempDir& dir) : port_(unused_loopback_port()) {
    auto conf = dir.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                "Allow 127.0.0.1\nLogLevel Error\n");
    SpawnOptions options{.program = program()->string(), .args = {"-d", "-c", conf.string()}};
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    auto child = spawn(options);
    if (!child) throw std::runtime_error("tinyproxy did not start: " + child.error().to_string());
    child_.emplace(std::move(*child));
    for (int i = 0; i < 400 && !accepts_connections(port_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~TinyProxy() {
    if (child_) (void)child_->terminate_group(2000ms);
  }
  bool ready() const { return accepts_connections(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::optional<Child> child_;
};

class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh (a missing peer fails the run)";
    proxy_.emplace(dir_);
    ASSERT_TRUE(proxy_->ready()) << "tinyproxy did not start listening on " << proxy_->url();
    // Answers the Via header a proxy adds, so a test sees which way the request came.
    server_.route("GET", "/where", [](const velkor::testing::ReceivedRequest& req,
                                      velkor::testing::HttpResponder& out) {
      out.respond(200, {}, req.header("Via").value_or("direct"));
    });
  }

  velkor::testing::TempDir dir_;
  std::optional<TinyProxy> proxy_;
  velkor::testing::HttpServer server_;
  HttpClient client_;
};

TEST_F(HttpProxyTest, RequestsGoThroughTheProxyUnlessExcluded) {
  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    bool via_proxy;
  };
  const Case cases[] = {
      {"no exclusions", std::nullopt, true},
      {"other hosts excluded", "example.com,10.0.0.0/8", true},
      {"loopback excluded", "localhost,127.0.0.1", false},
      {"loopback range excluded", "127.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    HttpOptions options;
    options.proxy = ProxySetting{proxy_->url(), c.no_proxy};
    auto response = client_.send({.url = server_.url("/where")}, options);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().to_string();
    EXPECT_EQ(response->body.find("tinyproxy") != std::string::npos, c.via_proxy) << c.name << ": " << response->body;
  }
}

TEST_F(HttpProxyTest, ProxyFromTheEnvironmentAndItsLookupAreUsed) {
  velkor::testing::ScopedEnv env;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
    env.set(v, std::nullopt);
  env.set("HTTP_PROXY", "localhost:" + std::to_string(proxy_->port()));
  auto url = detect_proxy_url();
  ASSERT_TRUE(url.has_value());
  HttpOptions options;
  options.proxy = build_client_proxy(*url);
  options.resolver = DiagResolver::new_arc();
  ASSERT_TRUE(options.proxy.has_value());
  auto response = client_.send({.url = server_.url("/where")}, options);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_NE(response->body.find("tinyproxy"), std::string::npos);
  // What was looked up is the proxy's name: that is where the connection went.
  auto last = options.resolver->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->host, "localhost");
}

TEST_F(HttpProxyTest, DeadProxyIsAConnectErrorUnlessTheHostIsExcluded) {
  const velkor::testing::RefusingPort refusing;
  HttpOptions options;
  options.proxy = ProxySetting{"http://127.0.0.1:" + std::to_string(refusing.port()), std::nullopt};
  auto failed = client_.send({.url = server_.url("/where")}, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), HttpErrorKind::Connect) << failed.error().to_string();

  options.proxy->no_proxy = "127.0.0.1";
  auto direct = client_.send({.url = server_.url("/where")}, options);
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_EQ(direct->body, "direct");
}

}  // namespace
}  // namespace velkor::net
