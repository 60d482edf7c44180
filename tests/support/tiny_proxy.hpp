#pragma once
// Debian's tinyproxy on a loopback port of its own, in the foreground with its own configuration, stopped
// (with its process group) on destruction. It adds a "Via" header naming itself to every request it
// forwards, so the server at the other end sees which way a request came.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::testing {

class TinyProxy {
 public:
  // The program on the search path; nothing when it is not installed.
  static std::optional<std::filesystem::path> program();

  // Writes its configuration into `dir` and waits (bounded) until it takes connections; see ready().
  explicit TinyProxy(const TempDir& dir);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool ready() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::optional<Child> child_;
};

// Sets the proxy variable `variable` to `proxy_url` and NO_PROXY to `no_proxy` in `env`, with every other
// proxy variable (either letter case) unset, so a row of a test sees only what it names.
void set_only_proxy_variable(ScopedEnv& env, const std::string& variable, const std::string& proxy_url,
                             const std::optional<std::string>& no_proxy);

// The two rows of a request that is to follow the proxy variables: sent through the proxy, and sent
// direct because NO_PROXY lists the loopback host.
struct ProxyRow {
  std::string name;
  std::optional<std::string> no_proxy;
  bool via_proxy;
};
std::vector<ProxyRow> proxied_and_loopback_excluded();

struct ReceivedRequest;
// Fails the test for each of `requests` from index `from` on that did not come the way `row` says
// (tinyproxy names itself in the Via header it adds).
void expect_routes(const std::vector<ReceivedRequest>& requests, std::size_t from, const ProxyRow& row);

class HttpServer;
// Starts a tinyproxy of its own and runs `send` once for each row of proxied_and_loopback_excluded(), with
// only http_proxy naming that proxy and NO_PROXY as the row says; then checks that `server` received
// `requests_per_row` requests during the row and that each came the way the row says. A missing or silent
// tinyproxy fails the test.
void expect_each_row_routed(const HttpServer& server, std::size_t requests_per_row,
                            const std::function<void(const ProxyRow& row)>& send);

}  // namespace velkor::testing
