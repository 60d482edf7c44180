/*
 * Runs a script against one loopback WebSocket client on a separate thread, using blocking calls,
 * so the io_context is never run. The constructor binds the port and starts the thread, which
 * accepts, shakes hands and lends the script its stream. The destructor uses the stop flag and the
 * descriptor kept under the mutex to unblock that thread, then joins it.
 */
#include "scripted_cdp_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <thread>

namespace velkor::browser::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Ws::Impl {
  explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
};

std::string Ws::read() {
  beast::flat_buffer buffer;
  impl_.ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

void Ws::send_text(const std::string& text) {
  impl_.ws.text(true);
  impl_.ws.write(asio::buffer(text));
}

void Ws::send_binary(const std::string& bytes) {
  impl_.ws.binary(true);
  impl_.ws.write(asio::buffer(bytes));
}

void Ws::close() { impl_.ws.close(websocket::close_code::normal); }

void Ws::drop() { impl_.ws.next_layer().close(); }

struct ScriptedCdpServer::Impl {
  // Port 0 lets the system pick a free port; listening starts here, so a client can connect before
  // the thread reaches accept.
  Impl() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  int native = -1;
  std::thread thread;
};

ScriptedCdpServer::ScriptedCdpServer(std::function<void(Ws&)> script) : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get(), script = std::move(script)] {
    tcp::socket socket(impl->io);
    beast::error_code ec;
    impl->acceptor.accept(socket, ec);
    // With stopping set, the accepted connection may be the destructor's own, so no script runs.
    if (ec || impl->stopping) return;
    Ws::Impl peer(std::move(socket));
    {
      std::lock_guard lock(impl->mutex);
      impl->native = peer.ws.next_layer().native_handle();
    }
    peer.ws.accept(ec);
    if (ec) return;
    try {
      Ws ws(peer);
      script(ws);
    } catch (const std::exception&) {
      // The client went away: the script is over.
    }
    // Cleared while peer still owns the socket, so the destructor cannot then shut down a reused
    // descriptor number.
    std::lock_guard lock(impl->mutex);
    impl->native = -1;
  });
}

ScriptedCdpServer::~ScriptedCdpServer() {
  impl_->stopping = true;
  {
    // A script still waiting for its client is woken: the connection ends here, whoever still holds it.
    std::lock_guard lock(impl_->mutex);
    // Shutdown wakes a blocked read but leaves closing the descriptor to the thread's socket.
    if (impl_->native >= 0) ::shutdown(impl_->native, SHUT_RDWR);
  }
  // An accept still waiting is woken by a connection of our own.
  beast::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->thread.join();
}

}  // namespace velkor::browser::test
