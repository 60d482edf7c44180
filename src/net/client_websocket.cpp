#include "net/client_websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

namespace velkor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's own TLS stream (held by pointer, so Beast's movable wrapper adds nothing): with Beast's wrapper clang
// finds two equal async_teardown candidates in Boost 1.81 and cannot build the fuzz targets.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

template <typename Ws>
asio::awaitable<ReceivedMessage> read_from(Ws& ws) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  (void)n;
  using Kind = ReceivedMessage::Kind;
  if (ec == websocket::error::closed) co_return ReceivedMessage{Kind::Closed, {}};
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    co_return ReceivedMessage{Kind::Eof, {}};
  }
  if (ec) co_return ReceivedMessage{Kind::Error, ec.message()};
  co_return ReceivedMessage{ws.got_text() ? Kind::Text : Kind::Binary, beast::buffers_to_string(buffer.data())};
}

template <typename Ws>
asio::awaitable<std::error_code> write_to(Ws& ws, std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  (void)n;
  co_return std::error_code(ec);
}

void configure(auto& ws, const ClientWebSocketOptions& options) {
  // The caller's idle and write limits apply; the stream's would close the connection behind its back.
  ws.set_option(websocket::stream_base::timeout{.handshake_timeout = websocket::stream_base::none(),
                                                .idle_timeout = websocket::stream_base::none(),
                                                .keep_alive_pings = false});
  ws.write_buffer_bytes(options.write_buffer);
  ws.read_message_max(options.message_limit);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}

HandshakeFailure upgrade_failure(const beast::error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined || (response.result_int() != 0 && response.result_int() != 101)) {
    return HandshakeFailure{.kind = HandshakeFailure::Kind::Declined, .status = static_cast<int>(response.result_int())};
  }
  if (ec == beast::error::timeout) return HandshakeFailure{.kind = HandshakeFailure::Kind::TimedOut};
  return HandshakeFailure{.kind = HandshakeFailure::Kind::Other, .message = ec.message()};
}

}  // namespace

struct ClientWebSocket::Impl {
  std::unique_ptr<ssl::context> tls_context;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  tcp::socket& socket() {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return beast::get_lowest_layer(**plain).socket();
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsWs>>(ws)).socket();
  }
};

ClientWebSocket::ClientWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientWebSocket::~ClientWebSocket() = default;

asio::awaitable<std::expected<std::unique_ptr<ClientWebSocket>, HandshakeFailure>> ClientWebSocket::open(
    tcp::socket socket, ClientWebSocketOptions options) {
  auto impl = std::make_unique<Impl>();
  websocket::response_type response;
  if (!options.tls) {
    auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
    configure(*ws, options);
    beast::get_lowest_layer(*ws).expires_after(options.handshake_limit);
    auto [hec] = co_await ws->async_handshake(response, options.host_header, options.target, kTuple);
    if (hec) co_return std::unexpected(upgrade_failure(hec, response));
    beast::get_lowest_layer(*ws).expires_never();
    impl->ws = std::move(ws);
  } else {
    beast::error_code ec;
    impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the server's own name.
    impl->tls_context->set_default_verify_paths(ec);
    impl->tls_context->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *impl->tls_context);
    ws->next_layer().set_verify_callback(ssl::host_name_verification(options.host));
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), options.host.c_str())) {
      co_return std::unexpected(HandshakeFailure{.kind = HandshakeFailure::Kind::ServerName});
    }
    configure(*ws, options);
    beast::get_lowest_layer(*ws).expires_after(options.handshake_limit);
    auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tec == beast::error::timeout) co_return std::unexpected(HandshakeFailure{.kind = HandshakeFailure::Kind::TimedOut});
    if (tec) co_return std::unexpected(HandshakeFailure{.kind = HandshakeFailure::Kind::Tls, .message = tec.message()});
    auto [hec] = co_await ws->async_handshake(response, options.host_header, options.target, kTuple);
    if (hec) co_return std::unexpected(upgrade_failure(hec, response));
    beast::get_lowest_layer(*ws).expires_never();
    impl->ws = std::move(ws);
  }
  co_return std::make_unique<ClientWebSocket>(std::move(impl));
}

asio::awaitable<ReceivedMessage> ClientWebSocket::read() {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await read_from(**plain);
  co_return co_await read_from(*std::get<std::unique_ptr<TlsWs>>(impl_->ws));
}

asio::awaitable<std::error_code> ClientWebSocket::write_text(std::string text) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    auto op = write_to(**plain, std::move(text));
    co_return co_await std::move(op);
  }
  auto op = write_to(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), std::move(text));
  co_return co_await std::move(op);
}

void ClientWebSocket::close_now() {
  beast::error_code ignored;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket().close(ignored);
}

}  // namespace velkor::net
