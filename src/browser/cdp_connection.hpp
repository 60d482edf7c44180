#pragma once
// The DevTools Protocol client: one WebSocket to a browser (or the pipe pair of a browser this program
// started), commands matched to replies by id, events fanned out by method and session, flattened target
// sessions for pages.
//
// A connect gives two halves. The CdpConnection handle sends commands; releasing the last handle closes
// the socket (the browser keeps running). The CdpHandler owns the reading side: nothing is read and no
// reply arrives unless its run() is awaited, which lasts until the connection ends. Once it has ended the
// connection is closed: every waiting command fails at once and every later one fails without being sent.
//
// Everything a connection does runs on its own strand, so handles may be used from any executor and any
// number of commands may be in flight at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/cdp_message.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::browser {

class CdpError {
 public:
  enum class Kind : std::uint8_t {
    WebSocket,    // the socket failed, or the handshake was refused
    Io,           // the address could not be resolved or connected
    NoResponse,   // the connection ended before the reply came
    ChannelSend,  // the command could not be handed to the connection: it is closed
    Protocol,     // the browser answered with an error
    Decode,       // a reply that is not what the command answers
    Timeout,      // no reply within the request time-out
    ConnectTimeout,  // the connect or its handshake did not end within the connect's budget
  };

  static CdpError websocket(std::string t) { return {Kind::WebSocket, std::move(t), 0}; }
  static CdpError io(std::string t) { return {Kind::Io, std::move(t), 0}; }
  static CdpError no_response(std::string t) { return {Kind::NoResponse, std::move(t), 0}; }
  static CdpError channel_send(std::string t) { return {Kind::ChannelSend, std::move(t), 0}; }
  static CdpError protocol(const CdpProtocolError& e);
  static CdpError decode(std::string t) { return {Kind::Decode, std::move(t), 0}; }
  static CdpError timeout(std::string method);
  static CdpError connect_timeout(std::string t) { return {Kind::ConnectTimeout, std::move(t), 0}; }

  Kind kind() const { return kind_; }
  // The browser's error code of a Protocol error, else 0.
  std::int64_t code() const { return code_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  bool operator==(const CdpError&) const = default;

 private:
  CdpError(Kind k, std::string t, std::int64_t c) : kind_(k), text_(std::move(t)), code_(c) {}
  Kind kind_;
  std::string text_;
  std::int64_t code_;
};

template <typename T>
using CdpResult = std::expected<T, CdpError>;

// A command that has had no answer for this long fails with a time-out; the connection goes on.
inline constexpr std::chrono::milliseconds kCdpRequestTimeout{30000};
// Connects to an address the browser has just announced, or one the user configured, end at once or not
// at all; the bound only keeps a stalled handshake from holding the caller.
inline constexpr std::chrono::milliseconds kCdpConnectTimeout{30000};
// The largest message read: a message past it ends the connection, whose commands fail. The largest the
// program asks for is a viewport capture, which for a 4K screen of noise that PNG cannot shrink is 33 MB of
// Base64; documents stay below that. The bound keeps a broken or hostile peer from making the program hold
// hundreds of megabytes for one message (and a copy or two more while it is decoded).
inline constexpr std::size_t kCdpMaxMessageBytes = std::size_t{64} << 20;
// Events kept for a subscriber that does not read; the oldest are dropped and counted beyond it.
inline constexpr std::size_t kCdpSubscriptionQueue = 4096;

// The settings every connection of the program is opened with. The client never emulates a viewport,
// creates browser contexts, ignores certificate errors, intercepts requests, disables the cache or enables
// the Runtime domain of a page on its own: pages stay as the browser makes them. Messages it cannot decode
// are logged as warnings and dropped; they never end a connection.
struct HandlerConfig {
  std::chrono::milliseconds request_timeout = kCdpRequestTimeout;
};

struct CdpConnectionState;

// Events of one method ("" = every method) and one session ("" = the browser target) in arrival order.
class CdpSubscription {
 public:
  struct State;
  CdpSubscription(std::shared_ptr<State> state, std::weak_ptr<CdpConnectionState> connection);
  ~CdpSubscription();
  CdpSubscription(const CdpSubscription&) = delete;
  CdpSubscription& operator=(const CdpSubscription&) = delete;

  // The next event; nothing when none came within `timeout` or the connection ended.
  boost::asio::awaitable<std::optional<CdpEvent>> next(std::chrono::milliseconds timeout);
  // Events dropped because the queue was full.
  std::uint64_t missed() const;

 private:
  std::shared_ptr<State> state_;
  std::weak_ptr<CdpConnectionState> connection_;
};

class CdpConnection {
 public:
  explicit CdpConnection(std::shared_ptr<CdpConnectionState> state);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // One command; `session_id` addresses a flattened target session, empty the browser. `timeout` replaces
  // the connection's request time-out for this command.
  boost::asio::awaitable<CdpResult<Json>> send(std::string method, Json params = Json::object(),
                                               std::string session_id = {},
                                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  std::unique_ptr<CdpSubscription> subscribe(std::string method, std::string session_id = {});
  // Events of one method ("" = every method) of any of `sessions`, in the order they came.
  std::unique_ptr<CdpSubscription> subscribe_sessions(std::string method, std::vector<std::string> sessions);

  // True once the reading side has ended (or was never run and was released).
  bool is_closed() const;
  const HandlerConfig& config() const;

 private:
  std::shared_ptr<CdpConnectionState> state_;
};

class CdpHandler {
 public:
  CdpHandler() = default;  // holds no connection
  explicit CdpHandler(std::shared_ptr<CdpConnectionState> state);
  CdpHandler(CdpHandler&&) noexcept;
  CdpHandler& operator=(CdpHandler&&) noexcept;
  // A handler released without running closes its connection.
  ~CdpHandler();

  // Reads until the connection ends: nothing when it was closed (by the browser or by releasing every
  // handle), the error that broke it otherwise. Call once.
  boost::asio::awaitable<std::optional<CdpError>> run();

 private:
  std::shared_ptr<CdpConnectionState> state_;
};

struct CdpConnected {
  std::shared_ptr<CdpConnection> browser;
  CdpHandler handler;
};

// Opens the WebSocket at `url` (ws://host:port/path) within `connect_timeout` (TCP connect and handshake).
boost::asio::awaitable<CdpResult<CdpConnected>> connect_cdp(
    std::string url, HandlerConfig config = {}, std::chrono::milliseconds connect_timeout = kCdpConnectTimeout);

// The connection over the pipe pair of a browser started with --remote-debugging-pipe: `to_browser` is the
// write end of the pipe the browser reads as its descriptor 3, `from_browser` the read end of the one it
// writes as its 4. Nothing else on the machine can open it, as any local process could a debugging port.
CdpResult<CdpConnected> connect_cdp_pipe(const boost::asio::any_io_executor& executor, UniqueFd to_browser,
                                         UniqueFd from_browser, HandlerConfig config = {});

// A page (or any target) reached through a flattened session of a browser connection. Holding one keeps
// the connection open.
class CdpPage {
 public:
  // How many commands were sent to the page, and how many of them it answered (not with an error); copies
  // of one page count together.
  struct Traffic {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
  };

  CdpPage() = default;  // reaches nothing; coroutine results need a default value
  CdpPage(std::shared_ptr<CdpConnection> connection, std::string target_id, std::string session_id)
      : connection_(std::move(connection)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

  boost::asio::awaitable<CdpResult<Json>> send(std::string method, Json params = Json::object(),
                                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::unique_ptr<CdpSubscription> subscribe(std::string method);

  const std::shared_ptr<CdpConnection>& connection() const { return connection_; }
  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  Traffic traffic() const { return {traffic_->sent.load(), traffic_->answered.load()}; }

 private:
  struct Counts {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> answered{0};
  };
  std::shared_ptr<CdpConnection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::shared_ptr<Counts> traffic_ = std::make_shared<Counts>();
};

}  // namespace velkor::browser
