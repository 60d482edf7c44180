#pragma once
// Loopback clients for the phone server tests: one HTTP exchange per call and a WebSocket session, both on
// Beast, both bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::mobile::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// One request to 127.0.0.1:port; throws on a transport failure.
Reply fetch(std::uint16_t port, std::string method, std::string target, HeaderList headers = {},
            std::string body = {});
// The same request sent by Debian's curl (the target as it stands, dot segments and escapes included;
// an empty header value sent as an empty header; no Content-Type unless one is given). Throws when curl
// gets no answer.
Reply curl(std::uint16_t port, std::string method, std::string target, HeaderList headers = {},
           std::string body = {});

// One HTTP/1.1 connection kept open between requests, as a browser keeps it.
class HttpConnection {
 public:
  // A `receive_buffer` (bytes) makes the socket's buffer that small, as for WsClient.
  explicit HttpConnection(std::uint16_t port, int receive_buffer = 0);
  ~HttpConnection();
  std::uint16_t local_port() const;
  void send(const std::string& method, const std::string& target, const HeaderList& headers = {});
  // Bytes as they stand, such as half a request.
  void send_raw(const std::string& bytes);
  // The next answer; nothing when the server ended the connection or `limit` passed.
  std::optional<Reply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the server ended the connection within `limit` (bytes still arriving are read and dropped).
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  // Opens ws://127.0.0.1:port<target>; the upgrade's status is in handshake_status() (101 when open).
  // A `receive_buffer` (bytes) makes the socket's buffer that small, so a phone that reads nothing holds
  // up the server's sends early.
  WsClient(std::uint16_t port, std::string target, HeaderList headers = {}, int receive_buffer = 0);
  // The client's own port of the connection.
  std::uint16_t local_port() const;
  ~WsClient();
  int handshake_status() const;
  // The Sec-WebSocket-Protocol the server chose.
  std::optional<std::string> subprotocol() const;
  // The next text frame; nothing when the server ended the connection or `limit` passed.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the server ended the connection within `limit` (frames still arriving are read and dropped).
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The code of the server's close frame, once read or closed_by_server saw one; none when it was cut.
  std::optional<unsigned> close_code() const;
  void send_text(const std::string& text);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes the kernel still holds unsent on the TCP connection from local_port to remote_port on
// 127.0.0.1 (/proc/net/tcp's tx_queue); nothing when there is no such connection.
std::optional<std::size_t> unsent_bytes(std::uint16_t local_port, std::uint16_t remote_port);
// The state of that connection's end at local_port (/proc/net/tcp's st: kTcpEstablished while open, another
// once that end has closed); nothing when the kernel no longer has it.
inline constexpr int kTcpEstablished = 1;
std::optional<int> tcp_state(std::uint16_t local_port, std::uint16_t remote_port);

// The pairing-password hash as older versions stored it: the salt, ":", the SHA-256 of salt ":" password
// in lowercase hexadecimal.
std::string legacy_hash(const std::string& salt, const std::string& password);

}  // namespace velkor::mobile::test
