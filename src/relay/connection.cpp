#define VLOG_TARGET "velkor::relay"
#include "relay/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <charconv>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "net/client_websocket.hpp"
#include "net/proxy.hpp"
#include "relay/config.hpp"
#include "utils/utf8.hpp"

namespace velkor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace connection_detail {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};

const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return nullptr;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A socket option failure in the words of the Setup kind.
std::optional<std::string> set_keepalive(int fd) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return render(TextCode::RelayKeepaliveFailed, {"set_keepalive", std::error_code(errno, std::system_category()).message()});
  }
  int idle = static_cast<int>(kKeepaliveIdle.count());
  int interval = static_cast<int>(kKeepaliveInterval.count());
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    return render(TextCode::RelayKeepaliveFailed,
                  {"set_tcp_keepalive", std::error_code(errno, std::system_category()).message()});
  }
  return std::nullopt;
}

// Resolves and connects to each address in turn within `limit`; the socket or the last error.
asio::awaitable<std::expected<tcp::socket, std::error_code>> dial(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(limit);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return std::unexpected(std::error_code(rec));
  if (results.empty()) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  auto [cec, endpoint] = co_await stream.async_connect(results, kTuple);
  (void)endpoint;
  if (cec) co_return std::unexpected(std::error_code(cec));
  stream.expires_never();
  co_return stream.release_socket();
}

// The upgrade's failure in the relay's words: the relay's status when it answered with one.
ConnectError upgrade_error(const net::HandshakeFailure& failure) {
  using Kind = net::HandshakeFailure::Kind;
  switch (failure.kind) {
    case Kind::Declined: return ConnectError::websocket(fmt::format("HTTP error: {}", failure.status), failure.status);
    case Kind::TimedOut:
      return ConnectError::websocket(render(TextCode::RelayDialTimedOut, {std::to_string(kDialLimit.count())}));
    case Kind::Tls: return ConnectError::websocket("TLS error: " + failure.message);
    case Kind::ServerName: return ConnectError::websocket("TLS: cannot set the server name");
    case Kind::Other: break;
  }
  return ConnectError::websocket(failure.message);
}

}  // namespace connection_detail

using connection_detail::parse_port;
using connection_detail::env_text;
using connection_detail::dial;
using connection_detail::kProxyVariables;
using connection_detail::set_keepalive;
using connection_detail::upgrade_error;

// ---- opening request -----------------------------------------------------------------------------------

std::optional<ProxyAddr> parse_proxy_addr(std::string_view value) {
  std::string_view text = trim_white_space(value);
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon != 0) {
    return ProxyAddr{std::string(text.substr(0, colon)), parse_port(text.substr(colon + 1)).value_or(kDefaultProxyPort)};
  }
  return ProxyAddr{std::string(text), kDefaultProxyPort};
}

bool should_bypass_proxy(std::string_view host) {
  const char* list = env_text("NO_PROXY");
  if (list == nullptr) list = env_text("no_proxy");
  if (list == nullptr) return false;
  return net::no_proxy_matches(host, list);
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::unexpected(std::string("URL scheme not supported"));
  }
  const auto path_at = url.find_first_of("/?");
  std::string_view authority = url.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? std::string_view() : url.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("user information in URL"));
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(std::string("invalid port"));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port || port_text.starts_with('+')) return std::unexpected(std::string("invalid port"));
    out.port = *port;
  } else {
    out.port = out.tls ? 443 : 80;
  }
  // Bytes a request line cannot carry (a device id with a space, say) are percent-encoded, as URL parsers do.
  std::string target = rest.empty() ? "/" : std::string(rest);
  if (target.starts_with('?')) target.insert(0, "/");
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) {
      out.target += fmt::format("%{:02X}", b);
    } else {
      out.target += c;
    }
  }
  return out;
}

std::expected<WsUrl, std::string> ws_request(std::string_view url, std::string_view token) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(render(TextCode::RelayRequestNotMade, {parsed.error()}));
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7f) return std::unexpected(render(TextCode::RelayTokenNotHeader));
  }
  return parsed;
}

// ---- TCP, through a proxy or direct ----------------------------------------------------------------------

asio::awaitable<std::optional<int>> connect_via_proxy(std::string proxy_host, std::uint16_t proxy_port,
                                                      std::string target_host, std::uint16_t target_port,
                                                      DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto dialled = co_await dial(proxy_host, proxy_port, options.proxy_connect);
  if (!dialled) co_return std::nullopt;
  // The whole exchange shares the proxy's limit: a proxy that accepts and then says nothing is no proxy.
  beast::tcp_stream stream(std::move(*dialled));
  stream.expires_after(options.proxy_connect);
  const std::string request = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\nProxy-Connection: keep-alive\r\n\r\n",
                                          target_host, target_port, target_host, target_port);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), connection_detail::kTuple);
  (void)wn;
  if (wec) co_return std::nullopt;
  std::string reply;
  char chunk[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (reply.size() > kProxyReplyLimit) co_return std::nullopt;
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), connection_detail::kTuple);
    if (rec) co_return std::nullopt;
    reply.append(chunk, n);
  }
  if (reply.size() < 12 || !(reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200"))) co_return std::nullopt;
  stream.expires_never();
  (void)ex;
  co_return stream.release_socket().release();
}

asio::awaitable<std::expected<int, std::error_code>> connect_tcp_with_proxy(std::string host, std::uint16_t port,
                                                                            DialOptions options) {
  if (!should_bypass_proxy(host)) {
    for (const char* name : kProxyVariables) {
      const char* value = env_text(name);
      if (value == nullptr) continue;
      auto addr = parse_proxy_addr(value);
      if (!addr) continue;
      auto via = connect_via_proxy(addr->host, addr->port, host, port, options);
      if (auto fd = co_await std::move(via)) co_return *fd;
    }
  }
  auto direct = dial(host, port, options.dial);
  auto socket = co_await std::move(direct);
  if (!socket) co_return std::unexpected(socket.error());
  co_return socket->release();
}

// ---- the WebSocket ---------------------------------------------------------------------------------------

struct RelayWs::Impl {
  std::unique_ptr<net::ClientWebSocket> ws;
};

RelayWs::RelayWs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayWs::~RelayWs() = default;

asio::awaitable<WsRead> RelayWs::read() {
  auto got = co_await impl_->ws->read();
  using Kind = net::ReceivedMessage::Kind;
  switch (got.kind) {
    case Kind::Text: co_return WsRead{WsRead::Kind::Text, std::move(got.data)};
    case Kind::Binary: co_return WsRead{WsRead::Kind::Binary, std::move(got.data)};
    case Kind::Closed: co_return WsRead{WsRead::Kind::Closed, {}};
    case Kind::Eof: co_return WsRead{WsRead::Kind::Eof, {}};
    case Kind::Error: break;
  }
  co_return WsRead{WsRead::Kind::Error, std::move(got.data)};
}

asio::awaitable<std::error_code> RelayWs::write_text(std::string text) {
  auto op = impl_->ws->write_text(std::move(text));
  co_return co_await std::move(op);
}

void RelayWs::on_control(std::function<void()> heard) { impl_->ws->on_control(std::move(heard)); }

void RelayWs::close_now() { impl_->ws->close_now(); }

asio::awaitable<std::expected<std::unique_ptr<RelayWs>, ConnectError>> connect_ws_with_keepalive(std::string url,
                                                                                               std::string token,
                                                                                               DialOptions options) {
  auto request = ws_request(url, token);
  if (!request) co_return std::unexpected(ConnectError::setup(request.error()));
  if (request->host.empty()) co_return std::unexpected(ConnectError::setup(render(TextCode::RelayUrlNoHost)));
  // The device token never travels in clear: plain ws:// only to this machine.
  if (!node_url_is_safe(url)) {
    co_return std::unexpected(ConnectError::setup(render(TextCode::RelayUnsafeNode)));
  }
  auto ex = co_await asio::this_coro::executor;
  auto tcp_op = connect_tcp_with_proxy(request->host, request->port, options);
  auto fd = co_await std::move(tcp_op);
  if (!fd) co_return std::unexpected(ConnectError::websocket(fd.error().message()));
  tcp::socket socket(ex);
  beast::error_code ec;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  const bool v6 = ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.ss_family == AF_INET6;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return std::unexpected(ConnectError::setup(render(TextCode::RelaySocketNotTaken, {ec.message()})));
  }
  if (auto failed = set_keepalive(socket.native_handle())) co_return std::unexpected(ConnectError::setup(*failed));
  (void)socket.set_option(tcp::no_delay(true), ec);

  const std::string host_header = request->port == (request->tls ? 443 : 80)
                                      ? request->host
                                      : fmt::format("{}:{}", request->host.find(':') != std::string::npos
                                                                 ? "[" + request->host + "]"
                                                                 : request->host,
                                                    request->port);
  net::ClientWebSocketOptions ws_options{.tls = request->tls,
                                         .host = request->host,
                                         .host_header = host_header,
                                         .target = request->target,
                                         .headers = {{"Authorization", "Bearer " + token}},
                                         .message_limit = kRelayMessageLimit,
                                         // The default 4 KiB would split a tunnel frame into six writes.
                                         .write_buffer = 64 * 1024,
                                         .handshake_limit = options.dial};
  auto opening = net::ClientWebSocket::open(std::move(socket), std::move(ws_options));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(upgrade_error(opened.error()));
  auto impl = std::make_unique<RelayWs::Impl>();
  impl->ws = std::move(*opened);
  co_return std::make_unique<RelayWs>(std::move(impl));
}

}  // namespace velkor::relay
