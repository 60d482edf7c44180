// Requests through a real HTTP proxy (tinyproxy) on loopback.

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"

namespace velkor::net {
namespace {

using namespace std::chrono_literals;

// Sets up a proxy and a target server for each test. The server's answer tells the route taken:
// the Via header the proxy added, or the word direct when there was none, so tests need only look
// at the response body.
class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velkor::testing::TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh (a missing peer fails the run)";
    // Built here and not with the fixture, so that a missing program fails the assertion above
    // before anything tries to start it.
    proxy_.emplace(dir_);
    ASSERT_TRUE(proxy_->ready()) << "tinyproxy did not start listening on " << proxy_->url();
    // Answers the Via header a proxy adds, so a test sees which way the request came.
    server_.route("GET", "/where", [](const velkor::testing::ReceivedRequest& req,
                                      velkor::testing::HttpResponder& out) {
      out.respond(200, {}, req.header("Via").value_or("direct"));
    });
  }

  // Declared before the proxy, which is built on it: members are destroyed in reverse order, so
  // the proxy goes first and the directory after it.
  velkor::testing::TempDir dir_;
  std::optional<velkor::testing::TinyProxy> proxy_;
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
    // One client serves all the cases and the options come with each send, so a proxied request
    // must not decide the route of the direct one after it.
    auto response = client_.send({.url = server_.url("/where")}, options);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().to_string();
    // Compares both ways: a proxied answer must name tinyproxy and an excluded one must not.
    EXPECT_EQ(response->body.find("tinyproxy") != std::string::npos, c.via_proxy) << c.name << ": " << response->body;
  }
}

TEST_F(HttpProxyTest, ProxyFromTheEnvironmentAndItsLookupAreUsed) {
  // The variables are unset first, so settings of the machine running the test cannot choose the
  // proxy.
  velkor::testing::ScopedEnv env;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
    env.set(v, std::nullopt);
  // Written without a scheme, as such variables often are, and with a name instead of an address,
  // so that connecting needs a lookup the resolver can record.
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
  // The target server itself is up, so a silent fallback to a direct connection would have
  // succeeded; the failure shows that none was made.
  EXPECT_EQ(failed.error().kind(), HttpErrorKind::Connect) << failed.error().to_string();

  // The dead proxy stays configured and only the exclusion is added, so the success below comes
  // from passing it by.
  options.proxy->no_proxy = "127.0.0.1";
  auto direct = client_.send({.url = server_.url("/where")}, options);
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_EQ(direct->body, "direct");
}

// The variables reach a request only when the caller leaves the proxy to them; a proxy the caller names
// (here one that excludes loopback) still wins over them.
TEST_F(HttpProxyTest, VariablesAreReadOnlyWhenTheCallerLeavesThemTheChoice) {
  velkor::testing::ScopedEnv env;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"}) {
    env.set(v, std::nullopt);
  }
  // Set for every case below, including the one that must ignore it.
  env.set("http_proxy", proxy_->url());
  struct Case {
    const char* name;
    bool from_environment;
    std::optional<ProxySetting> proxy;
    bool via_proxy;
  };
  const Case cases[] = {
      {"caller's choice: none", false, std::nullopt, false},
      {"left to the variables", true, std::nullopt, true},
      {"named proxy wins", true, ProxySetting{proxy_->url(), "127.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    HttpOptions options;
    options.proxy_from_environment = c.from_environment;
    options.proxy = c.proxy;
    auto response = client_.send({.url = server_.url("/where")}, options);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().to_string();
    EXPECT_EQ(response->body.find("tinyproxy") != std::string::npos, c.via_proxy) << c.name << ": " << response->body;
  }
}

}  // namespace
}  // namespace velkor::net
