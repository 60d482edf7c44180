#pragma once
// The client side of a WebSocket, plain or over TLS, on a socket its caller connected (directly or through
// a proxy): Boost.Beast's handshakes, reads and writes instantiated once per kind of stream
// (client_websocket_plain.cpp, client_websocket_tls.cpp), and none of Beast in this header.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velkor::net {

struct ClientWebSocketOptions {
  bool tls = false;
  // The server's name: the TLS server name and the name its certificate must carry.
  std::string host;
  // The Host header ("name:port" unless the port is the scheme's).
  std::string host_header;
  std::string target = "/";
  // Added to the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // A message longer than this ends the stream with an error.
  std::size_t message_limit = std::size_t{1} << 20;
  // A client masks every frame through this buffer, 4 KiB unless set here: a larger frame takes several
  // writes.
  std::size_t write_buffer = 0;
  // Whether a message may go out as several frames.
  bool auto_fragment = true;
  // Bounds the TLS and WebSocket handshakes together.
  std::chrono::milliseconds handshake_limit{15000};
};

struct HandshakeFailure {
  enum class Kind {
    Declined,    // the server answered the upgrade with another status (`status`)
    TimedOut,    // the handshakes did not end within their limit
    Tls,         // the TLS handshake failed (`message`)
    ServerName,  // the TLS server name could not be set
    Other,       // `message`
  };
  Kind kind = Kind::Other;
  int status = 0;
  std::string message;  // what failed, in the library's words
};

struct ReceivedMessage {
  enum class Kind { Text, Binary, Closed, Eof, Error };
  Kind kind = Kind::Eof;
  std::string data;  // the message, or the error's text (Eof and Error)
};

// A message read where it lies in the stream's buffer: `data` stays valid until the next read, and
// `capacity` bytes from its start may be read (the padding asked for lies behind it), for a parser that
// reads past the end of what it parses.
struct MessageInPlace {
  ReceivedMessage::Kind kind = ReceivedMessage::Kind::Eof;
  std::string_view data;
  std::size_t capacity = 0;
  std::string error;  // Eof and Error
};

class ClientWebSocket {
 public:
  struct Impl;
  explicit ClientWebSocket(std::unique_ptr<Impl> impl);
  ~ClientWebSocket();
  ClientWebSocket(const ClientWebSocket&) = delete;
  ClientWebSocket& operator=(const ClientWebSocket&) = delete;

  // The handshakes over `socket`; no idle time-out and no pings of the stream's own after them (the
  // caller's loops keep their own limits).
  static boost::asio::awaitable<std::expected<std::unique_ptr<ClientWebSocket>, HandshakeFailure>> open(
      boost::asio::ip::tcp::socket socket, ClientWebSocketOptions options);

  // One read and one write may be outstanding at a time, both on the socket's executor. read() copies the
  // message out; read_in_place() leaves it in the stream's buffer until the next read.
  boost::asio::awaitable<ReceivedMessage> read();
  boost::asio::awaitable<MessageInPlace> read_in_place(std::size_t padding);
  boost::asio::awaitable<std::error_code> write_text(std::string text);
  // Called, inside a read, for every ping and pong the server sends (the read answers pings itself and
  // goes on waiting for a message): a peer that only pings is still heard.
  void on_control(std::function<void()> heard);
  // Closes the socket at once, without a closing handshake: outstanding operations end with an error.
  void close_now();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::net
