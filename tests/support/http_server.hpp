#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of outbound HTTP. Routes answer whole responses, or
// script a response step by step: chunks with pauses between them, stalls, dropped connections, raw bytes.
// Every connection runs on its own thread, so a handler may block (pause) without holding up others.
//
//   HttpServer server;
//   server.route("POST", "/v1/chat", [](const ReceivedRequest& req, HttpResponder& out) {
//     out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
//     out.chunk("data: 1\n\n");
//     out.pause(std::chrono::milliseconds(50));
//     out.chunk("data: 2\n\n");
//     out.finish();
//   });
//   client.send({.url = server.url("/v1/chat"), ...});

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A loopback port nothing listens on right now (bound, then released), below the range the system hands out
// by itself: for servers started by tests that must be told their port. A "connection refused" case takes a
// RefusingPort, which no one can take meanwhile.
std::uint16_t unused_loopback_port();

// Whether a socket listens on 127.0.0.1:`port`, as /proc/net/tcp tells: a state to wait for that opens no
// connection of its own.
bool loopback_port_listening(std::uint16_t port);

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  HeaderList headers;  // in the order received
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpServer;

// The response side of one exchange. Writes report false once the client is gone or the server stops.
class HttpResponder {
 public:
  // A whole response with Content-Length.
  bool respond(int status, const HeaderList& headers, std::string_view body);
  // A chunked response: the head now, then chunk() any number of times, then finish().
  bool begin_chunked(int status, const HeaderList& headers);
  bool chunk(std::string_view data);
  bool finish();
  // Bytes as they are, for responses no well-behaved server would send.
  bool raw(std::string_view bytes);
  // Waits `duration`; returns false early when the server is stopping.
  bool pause(std::chrono::milliseconds duration);
  // Closes the connection now, whatever was sent so far.
  void drop();

  const ReceivedRequest& request() const { return request_; }

 private:
  friend class HttpServer;
  struct Connection;
  HttpResponder(HttpServer& server, Connection& connection, ReceivedRequest request, unsigned version,
                bool keep_alive)
      : server_(server), connection_(connection), request_(std::move(request)), version_(version),
        keep_alive_(keep_alive) {}

  HttpServer& server_;
  Connection& connection_;
  ReceivedRequest request_;
  unsigned version_;
  bool keep_alive_;
  bool complete_ = false;  // a whole response went out: the connection may serve the next request
  bool closed_ = false;
};

using HttpHandler = std::function<void(const ReceivedRequest&, HttpResponder&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  HttpServer();
  // Stops accepting, wakes paused handlers, closes every connection and joins all threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Routes requests by method ("" for any) and path (the query is ignored); a later route for the same
  // method and path replaces the earlier one. Unrouted requests get 404.
  void route(std::string method, std::string path, HttpHandler handler);
  // A route answering a fixed response.
  void reply(std::string method, std::string path, int status, std::string body, HeaderList headers = {});

  // Requests received so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Whether the requests kept for requests() keep their bodies (the default); a server that takes
  // thousands of megabyte bodies keeps them without (the handlers still see every body).
  void keep_bodies(bool keep);

 private:
  friend class HttpResponder;
  void serve(HttpResponder::Connection& connection);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
