#pragma once
// The server side of one accepted HTTP connection, and the WebSocket stream it may turn into: the reads,
// writes and handshakes of Boost.Beast are instantiated once, in served_connection.cpp, for every server of
// the program, and this header holds none of Beast. The coroutines are asio's; what a server decides
// (limits, time-outs, which requests it answers, when it cuts a connection) stays with the server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ws_frames.hpp"

namespace velkor::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as read so far: the head once it is read, the body too once that is.
struct ServedRequest {
  std::string method;
  std::string target;  // as sent
  HeaderList headers;
  std::string body;
  unsigned version = 11;
  bool keep_alive = false;

  // The value of the first header of that name (case-insensitive); null when there is none.
  const std::string* header(std::string_view name) const;
  // The target before "?".
  std::string_view path() const;
};

struct ServedResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

enum class ReadOutcome {
  Done,
  // More than the body limit in force: declared by the head, or sent.
  TooLarge,
  // The peer went, sent what is not HTTP, exceeded the header limit or the time limit, or the read was
  // cancelled.
  Failed,
};

// The close codes the servers end a stream with.
enum class CloseCode : std::uint16_t { Normal = 1000, GoingAway = 1001, PolicyError = 1008 };

class WebSocketStream;
class LocalStream;

class ServedConnection {
 public:
  explicit ServedConnection(boost::asio::ip::tcp::socket socket);
  // A connection within the process (local_stream.hpp), read and written on its executor.
  explicit ServedConnection(LocalStream stream);
  ServedConnection(ServedConnection&&) noexcept;
  ServedConnection& operator=(ServedConnection&&) noexcept;
  ~ServedConnection();

  boost::asio::any_io_executor get_executor();

  // Starts the next request and reads its head: at most `header_limit` bytes of it, the body then held to
  // `body_limit` (a Content-Length above it is TooLarge already here). `time_limit` bounds the reading of
  // the head and of the body that follows.
  boost::asio::awaitable<ReadOutcome> read_head(std::size_t header_limit, std::size_t body_limit,
                                                std::chrono::seconds time_limit);
  // After the head: the length it declares, and a lower body limit (one above that of read_head has no
  // effect: the declared length was checked against that one).
  std::optional<std::uint64_t> declared_length() const;
  void limit_body(std::size_t body_limit);
  boost::asio::awaitable<ReadOutcome> read_body();
  // The request being read, as far as it was read (to answer a refusal with its headers).
  ServedRequest current() const;
  // The whole request once read_body is Done; the connection keeps it for an upgrade.
  ServedRequest take();
  // Whether the request taken asks for a WebSocket.
  bool websocket_upgrade() const;

  // Writes a response with its Content-Length; false when it could not be written.
  boost::asio::awaitable<bool> write(const ServedResponse& response, unsigned version, bool keep_alive);

  // Bounds the operations that follow (a write), or lifts the bound.
  void expires_after(std::chrono::seconds limit);
  void expires_never();
  // Ends the operation in progress (from the connection's executor).
  void cancel();
  // Ends sending, then the socket.
  void close();

 private:
  friend class WebSocketStream;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One frame to write: a text's payload is written as it is, never copied per stream.
struct OutgoingFrame {
  WsOpcode opcode = WsOpcode::Text;
  std::string_view payload;
};

// Beast answers the upgrade; from there the stream's frames are written and read here, so that a server
// can write many frames in one gather write and share one payload among its peers.
class WebSocketStream {
 public:
  // The stream over the connection whose request taken last is the upgrade request.
  explicit WebSocketStream(ServedConnection&& connection);
  WebSocketStream(WebSocketStream&&) noexcept;
  ~WebSocketStream();

  boost::asio::any_io_executor get_executor();

  // Answers the upgrade request with `headers` added to the handshake's response, within `handshake_limit`;
  // no idle time-out and no pings of its own after it.
  boost::asio::awaitable<bool> accept(HeaderList headers, std::chrono::seconds handshake_limit);
  // Writes `frames` in order, each a final frame of its own, in one gather write; false when they could not
  // all be written. One write at a time; the payloads must live until it completes.
  boost::asio::awaitable<bool> write_frames(std::span<const OutgoingFrame> frames);
  // The next ping or close the peer sends, its data being read and dropped; nothing once the stream ended
  // (the peer went, a protocol fault, a cancel) and after the close. Called in a loop until it answers
  // nothing: a close() meanwhile leaves the reading to that loop.
  boost::asio::awaitable<std::optional<ClientControl>> read_control();
  // The closing handshake with `code`: the close frame, then the peer's, waiting at most `bound` for both.
  boost::asio::awaitable<void> close(CloseCode code, std::chrono::seconds bound);
  // The answer to the close the peer sent (its code echoed), written within `bound`.
  boost::asio::awaitable<void> answer_close(std::chrono::seconds bound);
  // Cancels the operations in progress on the socket and a close's wait (from the stream's executor).
  void cancel();
  // Shuts the socket both ways and closes it, without a closing handshake.
  void cut();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::net
