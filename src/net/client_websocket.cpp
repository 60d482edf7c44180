/*
 * Passes reads, writes and control callbacks to the stream behind impl_, which open() picks once
 * by options.tls; nothing after that depends on the kind. Both reads end in the same read_into()
 * and differ in whose buffer it fills.
 */
#include "net/client_websocket.hpp"

#include "net/client_websocket_impl.hpp"

namespace velkor::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ClientWebSocket::ClientWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete: the header only declares it, and unique_ptr needs the
// whole type to delete it.
ClientWebSocket::~ClientWebSocket() = default;

asio::awaitable<std::expected<std::unique_ptr<ClientWebSocket>, HandshakeFailure>> ClientWebSocket::open(
    tcp::socket socket, ClientWebSocketOptions options) {
  client_websocket_detail::OpenedStream opened;
  if (options.tls) {
    auto op = client_websocket_detail::open_tls(std::move(socket), std::move(options));
    opened = co_await std::move(op);
  } else {
    auto op = client_websocket_detail::open_plain(std::move(socket), std::move(options));
    opened = co_await std::move(op);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::make_unique<ClientWebSocket>(std::move(*opened));
}

asio::awaitable<MessageInPlace> ClientWebSocket::read_in_place(std::size_t padding) {
  co_return co_await impl_->read_into(impl_->in, padding);
}

asio::awaitable<ReceivedMessage> ClientWebSocket::read() {
  // A buffer of its own, gone with the message: the stream holds no memory between reads.
  boost::beast::flat_buffer buffer;
  MessageInPlace got = co_await impl_->read_into(buffer, 0);
  // Closed is not caught here: it goes on below and returns with empty data, its error text
  // dropped.
  if (got.kind == ReceivedMessage::Kind::Eof || got.kind == ReceivedMessage::Kind::Error) {
    co_return ReceivedMessage{got.kind, std::move(got.error)};
  }
  // Copied because got.data points into the local buffer, which ends with this coroutine.
  co_return ReceivedMessage{got.kind, std::string(got.data)};
}

asio::awaitable<std::error_code> ClientWebSocket::write_text(std::string text) {
  auto op = impl_->write_text(std::move(text));
  co_return co_await std::move(op);
}

void ClientWebSocket::on_control(std::function<void()> heard) { impl_->on_control(std::move(heard)); }

void ClientWebSocket::close_now() {
  // Errors are dropped, so a call on a socket already closed does no harm.
  boost::system::error_code ignored;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket().close(ignored);
}

}  // namespace velkor::net
