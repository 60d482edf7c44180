// The WebSocket stream over TLS of ClientWebSocket: the TLS handshake with the system's trust store and the
// server's name checked, the WebSocket handshake, and Beast's reads and writes on the stream.

#include "net/client_websocket_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velkor::net::client_websocket_detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
// Asio's own TLS stream (held by pointer, so Beast's movable wrapper adds nothing): with Beast's wrapper clang
// finds two equal async_teardown candidates in Boost 1.81 and cannot build the fuzz targets.
using TlsWs = beast::websocket::stream<ssl::stream<beast::tcp_stream>>;

boost::asio::awaitable<OpenedStream> open_tls(boost::asio::ip::tcp::socket socket, ClientWebSocketOptions options) {
  beast::websocket::response_type response;
  beast::error_code ec;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the server's own name.
  context->set_default_verify_paths(ec);
  context->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *context);
  ws->next_layer().set_verify_callback(ssl::host_name_verification(options.host));
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), options.host.c_str())) {
    co_return std::unexpected(
        HandshakeFailure{.kind = HandshakeFailure::Kind::ServerName, .message = "cannot set the TLS server name"});
  }
  configure(*ws, options);
  beast::get_lowest_layer(*ws).expires_after(options.handshake_limit);
  auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (tec == beast::error::timeout) {
    co_return std::unexpected(HandshakeFailure{.kind = HandshakeFailure::Kind::TimedOut, .message = tec.message()});
  }
  if (tec) co_return std::unexpected(HandshakeFailure{.kind = HandshakeFailure::Kind::Tls, .message = tec.message()});
  auto [hec] = co_await ws->async_handshake(response, options.host_header, options.target, kTuple);
  if (hec) co_return std::unexpected(upgrade_failure(hec, response));
  beast::get_lowest_layer(*ws).expires_never();
  co_return std::make_unique<Stream<TlsWs, std::unique_ptr<ssl::context>>>(std::move(context), std::move(ws));
}

}  // namespace velkor::net::client_websocket_detail
