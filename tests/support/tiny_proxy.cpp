/*
 * Runs a real tinyproxy process for tests and checks whether HTTP requests passed through it. The
 * constructor finds the program, writes a configuration for an unused loopback port, spawns the
 * child and polls the port until it accepts a connection. expect_each_row_routed builds on this:
 * for each row it sets the proxy variables, lets the caller send, and hands the server's newly
 * logged requests to expect_routes, which judges them by their Via header.
 */
#include "support/tiny_proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/wait_until.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::filesystem::path> TinyProxy::program() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "tinyproxy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // With no colon left, the substr above has taken the whole remainder, so the last directory is
    // still tried before the empty view ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

TinyProxy::TinyProxy(const TempDir& dir) : port_(unused_loopback_port()) {
  const auto found = program();
  if (!found) throw std::runtime_error("tinyproxy is not installed: run scripts/install-deps.sh");
  const auto conf = dir.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                    "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                    "Allow 127.0.0.1\nLogLevel Error\n");
  SpawnOptions options{.program = found->string(), .args = {"-d", "-c", conf.string()}};
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  auto child = spawn(options);
  if (!child) throw std::runtime_error("tinyproxy did not start: " + child.error().to_string());
  child_.emplace(std::move(*child));
  (void)wait_until([this] { return accepts_connections(port_); }, 10s);
}

TinyProxy::~TinyProxy() {
  if (child_) (void)child_->terminate_group(2000ms);
}

// Makes a new connection at each call. The constructor discards the outcome of its ten-second
// wait, so a caller learns here whether the proxy came up.
bool TinyProxy::ready() const { return accepts_connections(port_); }

void set_only_proxy_variable(ScopedEnv& env, const std::string& variable, const std::string& proxy_url,
                             const std::optional<std::string>& no_proxy) {
  // Cleared before the two sets below, since `variable` is normally one of these names and would
  // otherwise be erased again.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"}) {
    env.set(v, std::nullopt);
  }
  env.set(variable, proxy_url);
  env.set("NO_PROXY", no_proxy);
}

std::vector<ProxyRow> proxied_and_loopback_excluded() {
  return {{"proxied", std::nullopt, true}, {"loopback excluded", "localhost,127.0.0.1", false}};
}

void expect_routes(const std::vector<ReceivedRequest>& requests, std::size_t from, const ProxyRow& row) {
  for (std::size_t i = from; i < requests.size(); ++i) {
    // A request without a Via header reads as "direct", which does not contain "tinyproxy" and so
    // counts as not proxied.
    const std::string via = requests[i].header("Via").value_or("direct");
    EXPECT_EQ(via.find("tinyproxy") != std::string::npos, row.via_proxy)
        << row.name << ": " << requests[i].target << " came " << via;
  }
}

void expect_each_row_routed(const HttpServer& server, std::size_t requests_per_row,
                            const std::function<void(const ProxyRow& row)>& send) {
  // Checked before construction, because the constructor throws when the program is missing.
  ASSERT_TRUE(TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh";
  TempDir proxy_dir;
  TinyProxy proxy(proxy_dir);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start listening on " << proxy.url();
  for (const ProxyRow& row : proxied_and_loopback_excluded()) {
    ScopedEnv env;
    set_only_proxy_variable(env, "http_proxy", proxy.url(), row.no_proxy);
    // The server's log keeps growing across rows, so this count marks where the row begins: with
    // two requests per row and an empty log at first, the second row checks indexes 2 and 3.
    const std::size_t before = server.requests().size();
    send(row);
    const auto requests = server.requests();
    // Needed before expect_routes, whose loop would pass without checking anything if no request
    // had arrived.
    ASSERT_EQ(requests.size() - before, requests_per_row) << row.name;
    expect_routes(requests, before, row);
  }
}

}  // namespace velkor::testing
