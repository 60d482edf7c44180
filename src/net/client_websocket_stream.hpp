#pragma once
// Inside the client WebSocket (its two stream units only): Beast's handshake settings, reads and writes written
// once for both kinds of stream. The plain stream (client_websocket_plain.cpp) and the TLS one
// (client_websocket_tls.cpp) are each instantiated in a unit of their own, so the two build side by side.

#include "net/client_websocket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

namespace velkor::net::client_websocket_detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline ReceivedMessage::Kind kind_of(const boost::beast::error_code& ec, bool text) {
  namespace websocket = boost::beast::websocket;
  using Kind = ReceivedMessage::Kind;
  if (ec == websocket::error::closed) return Kind::Closed;
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == boost::asio::ssl::error::stream_truncated) {
    return Kind::Eof;
  }
  if (ec) return Kind::Error;
  return text ? Kind::Text : Kind::Binary;
}

inline void configure(auto& ws, const ClientWebSocketOptions& options) {
  namespace websocket = boost::beast::websocket;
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

inline HandshakeFailure upgrade_failure(const boost::beast::error_code& ec,
                                        const boost::beast::websocket::response_type& response) {
  // A time-out first: the response is still its default (200) when nothing came, no decline.
  if (ec == boost::beast::error::timeout) {
    return HandshakeFailure{.kind = HandshakeFailure::Kind::TimedOut, .message = ec.message()};
  }
  if (ec == boost::beast::websocket::error::upgrade_declined ||
      (response.result_int() != 0 && response.result_int() != 101)) {
    return HandshakeFailure{.kind = HandshakeFailure::Kind::Declined,
                            .status = static_cast<int>(response.result_int()),
                            .message = ec.message()};
  }
  return HandshakeFailure{.kind = HandshakeFailure::Kind::Other, .message = ec.message()};
}

// A stream of type Ws (a Beast WebSocket stream over a tcp_stream, directly or through TLS) behind the
// interface, with what it needs kept alive beside it (Keep: the TLS stream's context).
template <typename Ws, typename Keep = std::monostate>
struct Stream final : ClientWebSocket::Impl {
  Stream(Keep kept, std::unique_ptr<Ws> stream) : keep(std::move(kept)), ws(std::move(stream)) {}

  boost::asio::awaitable<MessageInPlace> read_into(boost::beast::flat_buffer& buffer, std::size_t padding) override {
    buffer.consume(buffer.size());
    // One huge message should not pin its memory for the connection's life.
    if (buffer.capacity() > (std::size_t{4} << 20)) buffer = boost::beast::flat_buffer();
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    (void)n;
    MessageInPlace out;
    out.kind = kind_of(ec, ws->got_text());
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

  boost::asio::awaitable<std::error_code> write_text(std::string text) override {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(boost::asio::buffer(text), kTuple);
    (void)n;
    co_return std::error_code(ec);
  }

  void on_control(std::function<void()> heard) override {
    ws->control_callback([heard = std::move(heard)](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind != boost::beast::websocket::frame_type::close) heard();
    });
  }

  boost::asio::ip::tcp::socket& socket() override { return boost::beast::get_lowest_layer(*ws).socket(); }

  // Declared before the stream, so destroyed after it.
  Keep keep;
  std::unique_ptr<Ws> ws;
};

}  // namespace velkor::net::client_websocket_detail
