#pragma once
// A WebSocket peer on 127.0.0.1 that plays a script, standing in for a browser's DevTools endpoint where a
// real one cannot be made to misbehave on demand. The WebSocket itself lives in scripted_cdp_server.cpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "utils/json.hpp"

namespace velkor::browser::test {

// The accepted WebSocket a script plays on. Its calls block; a read or write on a connection that went
// throws.
class Ws {
 public:
  struct Impl;
  explicit Ws(Impl& impl) : impl_(impl) {}
  // The next message.
  std::string read();
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The closing handshake with the normal close code.
  void close();
  // Closes the socket without a close frame: the connection just goes.
  void drop();

 private:
  Impl& impl_;
};

// Accepts one WebSocket on 127.0.0.1 and plays `script` on it in a thread of its own. A script ends when it
// returns or its peer goes (a failed read throws).
class ScriptedCdpServer {
 public:
  explicit ScriptedCdpServer(std::function<void(Ws&)> script);
  ~ScriptedCdpServer();
  ScriptedCdpServer(const ScriptedCdpServer&) = delete;
  ScriptedCdpServer& operator=(const ScriptedCdpServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/devtools/browser/scripted", port_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

inline Json read_request(Ws& ws) { return Json::parse(ws.read()); }

inline void send_text(Ws& ws, const std::string& text) { ws.send_text(text); }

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
