#define VLOG_TARGET ::velkor::log::kDevToolsTarget
#include "browser/cdp_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "browser/pipe_framing.hpp"
#include "net/client_websocket.hpp"
#include "utils/log.hpp"

namespace velkor::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// ---- errors ------------------------------------------------------------------------------------------------

CdpError CdpError::protocol(const CdpProtocolError& e) {
  std::string text = e.message;
  if (!e.data.empty()) text += ": " + e.data;
  return {Kind::Protocol, std::move(text), e.code};
}

CdpError CdpError::timeout(std::string method) {
  return {Kind::Timeout, fmt::format("request {} timed out: no reply from the browser", method), 0};
}

std::string CdpError::to_string() const {
  switch (kind_) {
    case Kind::WebSocket: return "WebSocket error: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::NoResponse: return "no response: " + text_;
    case Kind::ChannelSend: return "cannot send: " + text_;
    case Kind::Protocol: return fmt::format("browser error {}: {}", code_, text_);
    case Kind::Decode: return "cannot read the reply: " + text_;
    case Kind::Timeout: return text_;
    case Kind::ConnectTimeout: return "timed out: " + text_;
  }
  return text_;
}

// ---- channels ----------------------------------------------------------------------------------------------

// What carries a connection's messages: a WebSocket, or the pipe pair of a browser this program started.
// Used on the connection's strand only.
class CdpChannel {
 public:
  virtual ~CdpChannel() = default;
  // The next message, left in place until the next read with `padding` readable bytes behind it.
  virtual asio::awaitable<net::MessageInPlace> read(std::size_t padding) = 0;
  virtual asio::awaitable<std::error_code> write(std::string text) = 0;
  // Ends the channel at once: a read or write under way ends with an error.
  virtual void close_now() = 0;
};

namespace {

class WebSocketChannel final : public CdpChannel {
 public:
  explicit WebSocketChannel(std::unique_ptr<net::ClientWebSocket> ws) : ws_(std::move(ws)) {}
  asio::awaitable<net::MessageInPlace> read(std::size_t padding) override { return ws_->read_in_place(padding); }
  asio::awaitable<std::error_code> write(std::string text) override { return ws_->write_text(std::move(text)); }
  void close_now() override { ws_->close_now(); }

 private:
  std::unique_ptr<net::ClientWebSocket> ws_;
};

// The browser's end of --remote-debugging-pipe: it reads commands on its descriptor 3 and writes replies and
// events on its 4, each message a JSON text ended by a NUL byte.
class PipeChannel final : public CdpChannel {
 public:
  PipeChannel(const Strand& strand, UniqueFd to_browser, UniqueFd from_browser)
      : out_(strand, to_browser.release()), in_(strand, from_browser.release()) {}

  asio::awaitable<net::MessageInPlace> read(std::size_t padding) override {
    using Kind = net::ReceivedMessage::Kind;
    for (;;) {
      auto next = framing_.next(padding);
      if (!next) co_return net::MessageInPlace{.kind = Kind::Error, .data = {}, .capacity = 0, .error = std::move(next.error())};
      if (*next) {
        co_return net::MessageInPlace{.kind = Kind::Text, .data = (*next)->text, .capacity = (*next)->capacity, .error = {}};
      }
      const auto room = framing_.room(kChunk);
      boost::system::error_code ec;
      const std::size_t n = co_await in_.async_read_some(asio::buffer(room.data(), room.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      framing_.filled(n);
      if (ec == asio::error::eof) {
        co_return net::MessageInPlace{.kind = Kind::Eof, .data = {}, .capacity = 0, .error = "the browser closed its pipe"};
      }
      if (ec) co_return net::MessageInPlace{.kind = Kind::Error, .data = {}, .capacity = 0, .error = ec.message()};
    }
  }

  asio::awaitable<std::error_code> write(std::string text) override {
    text.push_back('\0');
    boost::system::error_code ec;
    co_await asio::async_write(out_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  void close_now() override {
    boost::system::error_code ignored;
    out_.close(ignored);
    in_.close(ignored);
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor in_;
  PipeFraming framing_{kCdpMaxMessageBytes};
};

}  // namespace

// ---- shared state ------------------------------------------------------------------------------------------

struct CdpSubscription::State {
  State(Strand s, std::string m, std::vector<std::string> sids)
      : strand(std::move(s)), method(std::move(m)), sessions(std::move(sids)) {}
  Strand strand;
  const std::string method;
  const std::vector<std::string> sessions;
  // Strand only:
  std::deque<CdpEvent> queue;
  asio::steady_timer* waiter = nullptr;
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> missed{0};

  void wake() {
    if (waiter != nullptr) waiter->cancel();
  }
};

struct Pending {
  explicit Pending(Strand& strand, std::chrono::milliseconds timeout) : timer(strand, timeout) {}
  asio::steady_timer timer;
  std::optional<CdpResult<Json>> outcome;
};

struct CdpConnectionState : std::enable_shared_from_this<CdpConnectionState> {
  CdpConnectionState(Strand s, HandlerConfig c) : strand(s), config(c) {}

  Strand strand;
  std::unique_ptr<CdpChannel> channel;  // once the handshake succeeded (strand)
  const HandlerConfig config;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> next_id{1};
  bool opened = false;   // the handshake succeeded (strand)
  bool closing = false;  // we closed it ourselves (strand)
  std::unordered_map<std::int64_t, Pending*> pending;  // strand
  std::deque<std::string> outbox;                       // strand
  bool writing = false;                                 // strand

  std::mutex subs_mutex;
  std::vector<std::shared_ptr<CdpSubscription::State>> subs;

  // Closes the socket; the reading side then ends cleanly. Strand only.
  void shut_socket() {
    closing = true;
    if (channel) channel->close_now();
  }

  // The connection is over: waiting commands and subscribers learn it now. Strand only.
  void finish(const std::string& why) {
    closed = true;
    outbox.clear();
    for (auto& [id, p] : pending) {
      p->outcome = std::unexpected(CdpError::no_response(why));
      p->timer.cancel();
    }
    std::vector<std::shared_ptr<CdpSubscription::State>> all;
    {
      std::lock_guard lock(subs_mutex);
      all = subs;
    }
    for (auto& s : all) {
      s->ended = true;
      s->wake();
    }
  }

  void enqueue(std::string text) {
    outbox.push_back(std::move(text));
    if (writing) return;
    writing = true;
    auto op = write_loop(shared_from_this());
    asio::co_spawn(strand, std::move(op), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<CdpConnectionState> self) {
    while (!self->outbox.empty()) {
      auto op = self->channel->write(self->outbox.front());
      const std::error_code ec = co_await std::move(op);
      if (ec) {
        // A browser that has ended (one that exits at start, say) leaves nobody reading: the connection ends,
        // which the read side reports; any other failure of the write is a fault worth a warning.
        const bool gone = ec == std::errc::broken_pipe || ec == std::errc::connection_reset;
        if (self->closing) {
          // Our own close: nothing to tell.
        } else if (gone) {
          VLOG_INFO("[cdp] the browser no longer reads its commands: {}", ec.message());
        } else {
          VLOG_WARN("[cdp] write to the browser failed: {}", ec.message());
        }
        self->outbox.clear();
        // The read side sees the socket go and ends the connection with its own error.
        self->channel->close_now();
        break;
      }
      if (!self->outbox.empty()) self->outbox.pop_front();
    }
    self->writing = false;
  }

  static asio::awaitable<CdpResult<Json>> request(std::shared_ptr<CdpConnectionState> self, std::string method,
                                                  Json params, std::string session,
                                                  std::chrono::milliseconds timeout) {
    if (self->closed) co_return std::unexpected(CdpError::channel_send("the connection to the browser is closed"));
    const std::int64_t id = self->next_id++;
    Pending p(self->strand, timeout);
    self->pending.emplace(id, &p);
    self->enqueue(encode_cdp_request(id, method, params, session));
    beast::error_code ec;
    co_await p.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    self->pending.erase(id);
    if (p.outcome) co_return std::move(*p.outcome);
    if (!ec) co_return std::unexpected(CdpError::timeout(method));
    co_return std::unexpected(CdpError::no_response("the request was abandoned"));
  }

  void dispatch(CdpIncoming&& incoming) {
    if (auto* reply = std::get_if<CdpReply>(&incoming)) {
      auto it = pending.find(reply->id);
      if (it == pending.end()) {
        VLOG_WARN("[cdp] dropped a reply to unknown request id {}", reply->id);
        return;
      }
      Pending* p = it->second;
      if (reply->error) {
        p->outcome = std::unexpected(CdpError::protocol(*reply->error));
      } else {
        p->outcome = std::move(*reply->result);
      }
      p->timer.cancel();
      return;
    }
    if (auto* event = std::get_if<CdpEvent>(&incoming)) {
      std::vector<std::shared_ptr<CdpSubscription::State>> targets;
      {
        std::lock_guard lock(subs_mutex);
        for (auto& s : subs) {
          if ((s->method.empty() || s->method == event->method) &&
              std::ranges::find(s->sessions, event->session_id) != s->sessions.end()) {
            targets.push_back(s);
          }
        }
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        auto& s = targets[i];
        if (s->queue.size() >= kCdpSubscriptionQueue) {
          s->queue.pop_front();
          ++s->missed;
        }
        s->queue.push_back(i + 1 == targets.size() ? std::move(*event) : *event);
        s->wake();
      }
      return;
    }
    auto& bad = std::get<CdpUndecodable>(incoming);
    if (bad.id) {
      if (auto it = pending.find(*bad.id); it != pending.end()) {
        VLOG_WARN("[cdp] could not read the browser's reply: {}", bad.reason);
        it->second->outcome = std::unexpected(CdpError::decode(std::move(bad.reason)));
        it->second->timer.cancel();
        return;
      }
    }
    VLOG_WARN("[cdp] dropped an undecodable message from the browser: {}", bad.reason);
  }

  static asio::awaitable<std::optional<CdpError>> read_loop(std::shared_ptr<CdpConnectionState> self) {
    std::optional<CdpError> end;
    if (!self->opened || self->closed) {
      self->finish("the connection to the browser is closed");
      co_return end;
    }
    CdpReader reader;
    using Kind = net::ReceivedMessage::Kind;
    for (;;) {
      // Room for the parser to read past the message, so it parses the message where it lies.
      auto op = self->channel->read(kCdpReadPadding);
      auto got = co_await std::move(op);
      if (got.kind == Kind::Closed) break;
      if (got.kind == Kind::Eof || got.kind == Kind::Error) {
        if (!self->closing) end = CdpError::websocket(got.error);
        break;
      }
      if (got.kind == Kind::Binary) {
        VLOG_WARN("[cdp] dropped a binary message of {} bytes from the browser", got.data.size());
      } else {
        self->dispatch(reader.decode(got.data, got.capacity));
      }
    }
    self->shut_socket();
    self->finish(end ? "the connection to the browser broke: " + end->to_string()
                     : std::string("the browser closed the connection"));
    co_return end;
  }
};

// ---- subscriptions -----------------------------------------------------------------------------------------

CdpSubscription::CdpSubscription(std::shared_ptr<State> state, std::weak_ptr<CdpConnectionState> connection)
    : state_(std::move(state)), connection_(std::move(connection)) {}

CdpSubscription::~CdpSubscription() {
  if (auto c = connection_.lock()) {
    std::lock_guard lock(c->subs_mutex);
    std::erase(c->subs, state_);
  }
}

std::uint64_t CdpSubscription::missed() const { return state_->missed.load(); }

namespace {

asio::awaitable<std::optional<CdpEvent>> next_event(std::shared_ptr<CdpSubscription::State> s,
                                                    std::chrono::milliseconds timeout) {
  if (s->queue.empty() && !s->ended) {
    asio::steady_timer timer(s->strand, timeout);
    s->waiter = &timer;
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    s->waiter = nullptr;
  }
  if (s->queue.empty()) co_return std::nullopt;
  CdpEvent e = std::move(s->queue.front());
  s->queue.pop_front();
  co_return e;
}

}  // namespace

asio::awaitable<std::optional<CdpEvent>> CdpSubscription::next(std::chrono::milliseconds timeout) {
  auto s = state_;
  // Awaitables are made before the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
  auto op = next_event(s, timeout);
  co_return co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
}

// ---- the two halves ----------------------------------------------------------------------------------------

CdpConnection::CdpConnection(std::shared_ptr<CdpConnectionState> state) : state_(std::move(state)) {}

CdpConnection::~CdpConnection() {
  asio::post(state_->strand, [s = state_] { s->shut_socket(); });
}

asio::awaitable<CdpResult<Json>> CdpConnection::send(std::string method, Json params, std::string session_id,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  auto s = state_;
  auto op = CdpConnectionState::request(s, std::move(method), std::move(params), std::move(session_id),
                                        timeout.value_or(s->config.request_timeout));
  co_return co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
}

std::unique_ptr<CdpSubscription> CdpConnection::subscribe(std::string method, std::string session_id) {
  return subscribe_sessions(std::move(method), {std::move(session_id)});
}

std::unique_ptr<CdpSubscription> CdpConnection::subscribe_sessions(std::string method, std::vector<std::string> sessions) {
  auto sub = std::make_shared<CdpSubscription::State>(state_->strand, std::move(method), std::move(sessions));
  {
    std::lock_guard lock(state_->subs_mutex);
    state_->subs.push_back(sub);
    if (state_->closed) sub->ended = true;
  }
  // The registry keeps the state alive; the handle takes it out again when released.
  return std::make_unique<CdpSubscription>(sub, state_);
}

bool CdpConnection::is_closed() const { return state_->closed.load(); }

const HandlerConfig& CdpConnection::config() const { return state_->config; }

CdpHandler::CdpHandler(std::shared_ptr<CdpConnectionState> state) : state_(std::move(state)) {}
CdpHandler::CdpHandler(CdpHandler&&) noexcept = default;
CdpHandler& CdpHandler::operator=(CdpHandler&& o) noexcept {
  if (this != &o) {
    CdpHandler gone(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

CdpHandler::~CdpHandler() {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] {
    s->shut_socket();
    s->finish("the connection to the browser was released");
  });
}

asio::awaitable<std::optional<CdpError>> CdpHandler::run() {
  auto s = std::move(state_);
  if (!s) co_return CdpError::channel_send("the handler has already run");
  auto op = CdpConnectionState::read_loop(s);
  co_return co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
}

// ---- connect -----------------------------------------------------------------------------------------------

// Named outside the unnamed namespace: the connecting coroutine's frame holds one.
namespace cdp_connection_detail {

struct WsAddress {
  std::string host;
  std::string port;
  std::string target;
};

}  // namespace cdp_connection_detail

using cdp_connection_detail::WsAddress;

namespace {

CdpResult<WsAddress> parse_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.starts_with("wss://")) return std::unexpected(CdpError::io("secure WebSocket addresses (wss://) are not supported"));
  if (!url.starts_with(kScheme)) return std::unexpected(CdpError::io(fmt::format("not a ws:// address: {}", url)));
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WsAddress out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::string_view port = "80";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(CdpError::io(fmt::format("bad host in {}", url)));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected(CdpError::io(fmt::format("bad host in {}", url)));
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::unexpected(CdpError::io(fmt::format("bad address {}", url)));
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

asio::awaitable<CdpResult<void>> open_socket(std::shared_ptr<CdpConnectionState> s, WsAddress addr,
                                             std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  beast::tcp_stream stream(s->strand);
  beast::error_code ec;
  tcp::resolver resolver(s->strand);
  auto endpoints = co_await resolver.async_resolve(addr.host, addr.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(CdpError::io(fmt::format("cannot resolve {}: {}", addr.host, ec.message())));
  stream.expires_after(budget);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) {
    co_return std::unexpected(CdpError::connect_timeout(fmt::format("cannot connect to {}:{} within {} ms", addr.host,
                                                                    addr.port, budget.count())));
  }
  if (ec) {
    co_return std::unexpected(CdpError::io(fmt::format("cannot connect to {}:{}: {}", addr.host, addr.port, ec.message())));
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  stream.expires_never();
  const std::string host = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]:" + addr.port
                                                                    : addr.host + ":" + addr.port;
  // The handshake has what is left of the connect's budget. From then on the connection lives as long as
  // its users want it: no idle limit, no pings of our own.
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  net::ClientWebSocketOptions options{.host = addr.host,
                                      .host_header = host,
                                      .target = addr.target,
                                      .message_limit = kCdpMaxMessageBytes,
                                      .auto_fragment = false,
                                      .handshake_limit = left};
  auto opening = net::ClientWebSocket::open(stream.release_socket(), std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened && opened.error().kind == net::HandshakeFailure::Kind::TimedOut) {
    co_return std::unexpected(CdpError::connect_timeout(fmt::format("handshake with {} within {} ms", host, budget.count())));
  }
  if (!opened) {
    co_return std::unexpected(CdpError::websocket(fmt::format("handshake with {} failed: {}", host, opened.error().message)));
  }
  s->channel = std::make_unique<WebSocketChannel>(std::move(*opened));
  s->opened = true;
  co_return CdpResult<void>{};
}

}  // namespace

asio::awaitable<CdpResult<CdpConnected>> connect_cdp(std::string url, HandlerConfig config,
                                                     std::chrono::milliseconds connect_timeout) {
  auto addr = parse_ws_url(url);
  if (!addr) co_return std::unexpected(addr.error());
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<CdpConnectionState>(asio::make_strand(ex), config);
  auto op = open_socket(state, std::move(*addr), connect_timeout);
  auto opened = co_await asio::co_spawn(state->strand, std::move(op), asio::use_awaitable);
  if (!opened) {
    CdpHandler release(state);  // closes what was opened
    co_return std::unexpected(opened.error());
  }
  co_return CdpConnected{std::make_shared<CdpConnection>(state), CdpHandler(state)};
}

CdpResult<CdpConnected> connect_cdp_pipe(const asio::any_io_executor& executor, UniqueFd to_browser,
                                         UniqueFd from_browser, HandlerConfig config) {
  if (!to_browser || !from_browser) return std::unexpected(CdpError::io("the browser's pipe is not open"));
  auto state = std::make_shared<CdpConnectionState>(asio::make_strand(executor), config);
  try {
    state->channel = std::make_unique<PipeChannel>(state->strand, std::move(to_browser), std::move(from_browser));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(CdpError::io(fmt::format("the browser's pipe: {}", e.code().message())));
  }
  state->opened = true;
  return CdpConnected{std::make_shared<CdpConnection>(state), CdpHandler(state)};
}

// ---- pages -------------------------------------------------------------------------------------------------

asio::awaitable<CdpResult<Json>> CdpPage::send(std::string method, Json params,
                                               std::optional<std::chrono::milliseconds> timeout) {
  traffic_->sent.fetch_add(1);
  auto op = connection_->send(std::move(method), std::move(params), session_id_, timeout);
  auto answer = co_await std::move(op);
  if (answer) traffic_->answered.fetch_add(1);
  co_return answer;
}

std::unique_ptr<CdpSubscription> CdpPage::subscribe(std::string method) {
  return connection_->subscribe(std::move(method), session_id_);
}

}  // namespace velkor::browser
