#pragma once
// The one way the relay client opens a WebSocket to its relay: the opening request with the device's bearer
// token, the TCP connection through an HTTP proxy of the environment (a hand-made CONNECT) or direct, TCP
// keepalive, TLS with the system's verification of the relay's name, and the upgrade, all within bounds.
// Beast stays in connection.cpp; callers get a RelayWs whose operations run on the strand it was opened on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/state.hpp"

namespace velkor::relay {

inline constexpr std::chrono::seconds kProxyConnectLimit{8};
inline constexpr std::chrono::seconds kDialLimit{15};
inline constexpr std::chrono::seconds kKeepaliveIdle{30};
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr std::uint16_t kDefaultProxyPort = 8080;
// A proxy's reply header larger than this is no answer to a CONNECT.
inline constexpr std::size_t kProxyReplyLimit = 16 * 1024;

struct ProxyAddr {
  std::string host;
  std::uint16_t port = kDefaultProxyPort;
  bool operator==(const ProxyAddr&) const = default;
};

// One proxy variable's value as host and port (8080 when missing or unreadable); nothing when empty.
std::optional<ProxyAddr> parse_proxy_addr(std::string_view value);
// Whether NO_PROXY (else no_proxy, when NO_PROXY is unset) names `host`, by the HTTP layer's rules.
bool should_bypass_proxy(std::string_view host);

// A ws:// or wss:// URL taken apart.
struct WsUrl {
  bool tls = false;
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};
[[nodiscard]] std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// The checks of the opening request: the URL and the bearer token as a header value. The error is the
// Setup text (RelayRequestNotMade, RelayTokenNotHeader).
[[nodiscard]] std::expected<WsUrl, std::string> ws_request(std::string_view url, std::string_view token);

// The largest message read from the relay: a tunnel's data frame carries at most a read's worth in base64
// and commands are small, so anything far larger is a fault (or an attack) and ends the connection.
inline constexpr std::size_t kRelayMessageLimit = std::size_t{1} << 20;

struct DialOptions {
  std::chrono::milliseconds proxy_connect = kProxyConnectLimit;
  std::chrono::milliseconds dial = kDialLimit;
};

// What one read of the connection gave.
struct WsRead {
  enum class Kind { Text, Binary, Closed, Eof, Error };
  Kind kind = Kind::Eof;
  std::string data;  // the message, or the error's text
};

class RelayWs {
 public:
  struct Impl;
  explicit RelayWs(std::unique_ptr<Impl> impl);
  ~RelayWs();
  RelayWs(const RelayWs&) = delete;
  RelayWs& operator=(const RelayWs&) = delete;

  // One read and one write may be outstanding at a time, both on the strand the connection was opened on.
  boost::asio::awaitable<WsRead> read();
  boost::asio::awaitable<std::error_code> write_text(std::string text);
  // Told of each ping or pong of the relay, which read() answers and passes over.
  void on_control(std::function<void()> heard);
  // Closes the socket at once, without a closing handshake: outstanding operations end with an error.
  void close_now();

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP connection to host:port through the first working proxy of the environment, or direct.
// The file descriptor of a connected socket, owned by the caller; or the error of the direct attempt.
boost::asio::awaitable<std::expected<int, std::error_code>> connect_tcp_with_proxy(std::string host,
                                                                                  std::uint16_t port,
                                                                                  DialOptions options = {});
// Through one proxy: connect within the proxy limit, send the CONNECT request and accept a 200 reply.
// The descriptor of the tunnelled socket, or nothing.
boost::asio::awaitable<std::optional<int>> connect_via_proxy(std::string proxy_host, std::uint16_t proxy_port,
                                                            std::string target_host, std::uint16_t target_port,
                                                            DialOptions options = {});

// The whole procedure. Must be awaited on a strand; the connection's operations run on it.
boost::asio::awaitable<std::expected<std::unique_ptr<RelayWs>, ConnectError>> connect_ws_with_keepalive(
    std::string url, std::string token, DialOptions options = {});

}  // namespace velkor::relay
