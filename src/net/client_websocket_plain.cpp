// The plain WebSocket stream of ClientWebSocket: its handshake, and Beast's reads and writes on it.

#include "net/client_websocket_stream.hpp"

namespace velkor::net::client_websocket_detail {

namespace beast = boost::beast;
using PlainWs = beast::websocket::stream<beast::tcp_stream>;

boost::asio::awaitable<OpenedStream> open_plain(boost::asio::ip::tcp::socket socket, ClientWebSocketOptions options) {
  beast::websocket::response_type response;
  auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
  configure(*ws, options);
  // configure() turned the WebSocket's own handshake time-out off, so this deadline on the TCP
  // stream is the one that ends a silent handshake; upgrade_failure() reports it as TimedOut.
  beast::get_lowest_layer(*ws).expires_after(options.handshake_limit);
  auto [hec] = co_await ws->async_handshake(response, options.host_header, options.target, kTuple);
  if (hec) co_return std::unexpected(upgrade_failure(hec, response));
  // The deadline would otherwise stay set and cut off later reads and writes.
  beast::get_lowest_layer(*ws).expires_never();
  co_return std::make_unique<Stream<PlainWs>>(std::monostate{}, std::move(ws));
}

}  // namespace velkor::net::client_websocket_detail
