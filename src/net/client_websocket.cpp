#include "net/client_websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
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

ReceivedMessage::Kind kind_of(const beast::error_code& ec, bool text) {
  using Kind = ReceivedMessage::Kind;
  if (ec == websocket::error::closed) return Kind::Closed;
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return Kind::Eof;
  }
  if (ec) return Kind::Error;
  return text ? Kind::Text : Kind::Binary;
}

template <typename Ws>
asio::awaitable<MessageInPlace> read_into(Ws& ws, beast::flat_buffer& buffer, std::size_t padding) {
  buffer.consume(buffer.size());
  // One huge message should not pin its memory for the connection's life.
  if (buffer.capacity() > (std::size_t{4} << 20)) buffer = beast::flat_buffer();
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  (void)n;
  MessageInPlace out;
  out.kind = kind_of(ec, ws.got_text());
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  const std::size_t room = padding == 0 ? 0 : buffer.prepare(padding).size();
  const auto data = buffer.cdata();
  out.data = std::string_view(static_cast<const char*>(data.data()), data.size());
  out.capacity = data.size() + room;
  co_return out;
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
  if (options.write_buffer != 0) ws.write_buffer_bytes(options.write_buffer);
  ws.auto_fragment(options.auto_fragment);
  ws.read_message_max(options.message_limit);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}

HandshakeFailure upgrade_failure(const beast::error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined || (response.result_int() != 0 && response.result_int() != 101)) {
    return HandshakeFailure{.kind = HandshakeFailure::Kind::Declined,
                            .status = static_cast<int>(response.result_int()),
                            .message = ec.message()};
  }
  if (ec == beast::error::timeout) return HandshakeFailure{.kind = HandshakeFailure::Kind::TimedOut, .message = ec.message()};
  return HandshakeFailure{.kind = HandshakeFailure::Kind::Other, .message = ec.message()};
}

}  // namespace

struct ClientWebSocket::Impl {
  std::unique_ptr<ssl::context> tls_context;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer in;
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
    impl->ws = std::move(ws);
  }
  co_return std::make_unique<ClientWebSocket>(std::move(impl));
}

asio::awaitable<MessageInPlace> ClientWebSocket::read_in_place(std::size_t padding) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    co_return co_await read_into(**plain, impl_->in, padding);
  }
  co_return co_await read_into(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), impl_->in, padding);
}

asio::awaitable<ReceivedMessage> ClientWebSocket::read() {
  // A buffer of its own, gone with the message: the stream holds no memory between reads.
  beast::flat_buffer buffer;
  MessageInPlace got;
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    got = co_await read_into(**plain, buffer, 0);
  } else {
    got = co_await read_into(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), buffer, 0);
  }
  if (got.kind == ReceivedMessage::Kind::Eof || got.kind == ReceivedMessage::Kind::Error) {
    co_return ReceivedMessage{got.kind, std::move(got.error)};
  }
  co_return ReceivedMessage{got.kind, std::string(got.data)};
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
