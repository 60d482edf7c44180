#pragma once
// Inside the client WebSocket (client_websocket.cpp and its two stream units, never included elsewhere): the
// stream behind a ClientWebSocket, and the handshakes that make one of each kind. None of Beast's WebSocket
// here: the unit that forwards to the stream does not parse it.

#include "net/client_websocket.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace velkor::net {

struct ClientWebSocket::Impl {
  virtual ~Impl() = default;
  // A message read into `buffer` (see read_in_place()).
  virtual boost::asio::awaitable<MessageInPlace> read_into(boost::beast::flat_buffer& buffer, std::size_t padding) = 0;
  virtual boost::asio::awaitable<std::error_code> write_text(std::string text) = 0;
  virtual void on_control(std::function<void()> heard) = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // read_in_place()'s buffer, kept between reads.
  boost::beast::flat_buffer in;
};

namespace client_websocket_detail {

using OpenedStream = std::expected<std::unique_ptr<ClientWebSocket::Impl>, HandshakeFailure>;

// The handshakes of each kind of stream, in the unit that instantiates it.
boost::asio::awaitable<OpenedStream> open_plain(boost::asio::ip::tcp::socket socket, ClientWebSocketOptions options);
boost::asio::awaitable<OpenedStream> open_tls(boost::asio::ip::tcp::socket socket, ClientWebSocketOptions options);

}  // namespace client_websocket_detail
}  // namespace velkor::net
