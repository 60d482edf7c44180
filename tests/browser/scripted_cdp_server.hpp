#pragma once
// A WebSocket peer on 127.0.0.1 that plays a script, standing in for a browser's DevTools endpoint where a
// real one cannot be made to misbehave on demand.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "utils/json.hpp"

namespace velkor::browser::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

// Accepts one WebSocket on 127.0.0.1 and plays `script` on it in a thread of its own. A script ends when it
// returns or its peer goes (a failed read throws).
class ScriptedCdpServer {
 public:
  explicit ScriptedCdpServer(std::function<void(Ws&)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      Ws ws(std::move(socket));
      {
        std::lock_guard lock(mutex_);
        native_ = ws.next_layer().native_handle();
      }
      ws.accept(ec);
      if (ec) return;
      try {
        script(ws);
      } catch (const std::exception&) {
        // The client went away: the script is over.
      }
      std::lock_guard lock(mutex_);
      native_ = -1;
    });
  }
  ~ScriptedCdpServer() {
    stopping_ = true;
    {
      // A script still waiting for its client is woken: the connection ends here, whoever still holds it.
      std::lock_guard lock(mutex_);
      if (native_ >= 0) ::shutdown(native_, SHUT_RDWR);
    }
    // An accept still waiting is woken by a connection of our own.
    beast::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/devtools/browser/scripted", port_); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  int native_ = -1;
  std::thread thread_;
};

inline Json read_request(Ws& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return Json::parse(beast::buffers_to_string(buffer.data()));
}

inline void send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}

inline void reply(Ws& ws, const Json& request, Json result) {
  send_text(ws, dump_compact(Json{{"id", request["id"]}, {"result", std::move(result)}}));
}

// Reads until the client goes.
inline void drain(Ws& ws) {
  for (;;) (void)read_request(ws);
}

// Answers every command with an empty result (Browser.getVersion with a headed user agent) until the
// client goes.
inline void answer_everything(Ws& ws) {
  for (;;) {
    const Json r = read_request(ws);
    if (r.value("method", "") == "Browser.getVersion") {
      reply(ws, r, {{"product", "Chrome/150"}, {"userAgent", "Mozilla/5.0 Chrome/150"}});
    } else if (r.value("method", "") == "Target.getTargets") {
      reply(ws, r, {{"targetInfos", Json::array()}});
    } else {
      reply(ws, r, Json::object());
    }
  }
}

}  // namespace velkor::browser::test
