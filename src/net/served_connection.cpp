#include "net/served_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>

namespace velkor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Errors are read from each operation's result: a cancelled read or write is an outcome, not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using BeastRequest = http::request<http::string_body>;

ServedRequest to_served(const BeastRequest& req) {
  ServedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = req.body();
  r.version = req.version();
  r.keep_alive = req.keep_alive();
  return r;
}

ReadOutcome outcome_of(const boost::system::error_code& ec) {
  if (!ec) return ReadOutcome::Done;
  return ec == http::error::body_limit ? ReadOutcome::TooLarge : ReadOutcome::Failed;
}

}  // namespace

const std::string* ServedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return &v;
  }
  return nullptr;
}

std::string_view ServedRequest::path() const {
  const std::string_view whole = target;
  return whole.substr(0, whole.find('?'));
}

struct ServedConnection::Impl {
  explicit Impl(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  BeastRequest taken;
};

ServedConnection::ServedConnection(tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
ServedConnection::ServedConnection(ServedConnection&&) noexcept = default;
ServedConnection& ServedConnection::operator=(ServedConnection&&) noexcept = default;
ServedConnection::~ServedConnection() = default;

asio::any_io_executor ServedConnection::get_executor() { return impl_->stream.get_executor(); }

asio::awaitable<ReadOutcome> ServedConnection::read_head(std::size_t header_limit, std::size_t body_limit,
                                                         std::chrono::seconds time_limit) {
  auto& parser = impl_->parser.emplace();
  parser.body_limit(body_limit);
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  impl_->stream.expires_after(time_limit);
  auto [ec, n] = co_await http::async_read_header(impl_->stream, impl_->buffer, parser, kTuple);
  (void)n;
  co_return outcome_of(ec);
}

std::optional<std::uint64_t> ServedConnection::declared_length() const {
  if (!impl_->parser) return std::nullopt;
  const auto length = impl_->parser->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

void ServedConnection::limit_body(std::size_t body_limit) {
  if (impl_->parser) impl_->parser->body_limit(body_limit);
}

asio::awaitable<ReadOutcome> ServedConnection::read_body() {
  if (!impl_->parser) co_return ReadOutcome::Failed;
  auto [ec, n] = co_await http::async_read(impl_->stream, impl_->buffer, *impl_->parser, kTuple);
  (void)n;
  co_return outcome_of(ec);
}

ServedRequest ServedConnection::current() const {
  return impl_->parser ? to_served(impl_->parser->get()) : ServedRequest{};
}

ServedRequest ServedConnection::take() {
  if (!impl_->parser) return ServedRequest{};
  impl_->taken = impl_->parser->release();
  impl_->parser.reset();
  return to_served(impl_->taken);
}

bool ServedConnection::websocket_upgrade() const { return websocket::is_upgrade(impl_->taken); }

asio::awaitable<bool> ServedConnection::write(const ServedResponse& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (const auto& [k, v] : response.headers) out.set(k, v);
  out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(impl_->stream, out, kTuple);
  (void)n;
  co_return !ec;
}

void ServedConnection::expires_after(std::chrono::seconds limit) { impl_->stream.expires_after(limit); }

void ServedConnection::expires_never() { impl_->stream.expires_never(); }

void ServedConnection::cancel() { impl_->stream.cancel(); }

void ServedConnection::close() {
  boost::system::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  impl_->stream.socket().close(ignored);
}

// ---- WebSocket ------------------------------------------------------------------------------------------

struct WebSocketStream::Impl {
  Impl(beast::tcp_stream&& stream, BeastRequest request)
      : ws(std::move(stream)), upgrade(std::move(request)), read_end(ws.get_executor()), limit(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;  // the handshake's; the frames go by the socket itself
  BeastRequest upgrade;
  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

  ClientFrameReader reader;
  std::array<char, 4096> in{};
  std::deque<ClientControl> controls;  // read and not yet handed out
  std::vector<ClientControl> completed;
  bool reading = false;     // a read_control loop runs
  bool read_ended = false;  // the peer's close came, or the stream ended
  std::optional<std::uint16_t> peer_code;
  bool peer_closed = false;
  // A close() waits on it for the read loop's end, which cancels it, as does the close's bound.
  asio::steady_timer read_end;

  std::vector<FrameHead> heads;
  std::vector<asio::const_buffer> out;

  // Bounds a close: once it fires the socket's operations are cancelled. Its handler may run after the
  // stream is gone, so it holds the stream only through `alive`.
  asio::steady_timer limit;
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  void end_reading() {
    reading = false;
    read_ended = true;
    read_end.cancel();
  }
  void arm_limit(std::chrono::seconds bound) {
    limit.expires_after(bound);
    limit.async_wait([weak = std::weak_ptr<Impl*>(alive)](boost::system::error_code ec) {
      auto held = weak.lock();
      if (ec || !held) return;
      boost::system::error_code ignored;
      (*held)->socket().cancel(ignored);
      (*held)->read_end.cancel();
    });
  }
};

WebSocketStream::WebSocketStream(ServedConnection&& connection)
    : impl_(std::make_unique<Impl>(std::move(connection.impl_->stream), std::move(connection.impl_->taken))) {}
WebSocketStream::WebSocketStream(WebSocketStream&&) noexcept = default;
WebSocketStream::~WebSocketStream() = default;

asio::any_io_executor WebSocketStream::get_executor() { return impl_->ws.get_executor(); }

asio::awaitable<bool> WebSocketStream::accept(HeaderList headers, std::chrono::seconds handshake_limit) {
  impl_->ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
    for (const auto& [k, v] : headers) res.set(k, v);
  }));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = handshake_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl_->ws.set_option(limits);
  auto [ec] = co_await impl_->ws.async_accept(impl_->upgrade, kTuple);
  impl_->upgrade = {};
  if (ec) co_return false;
  // The frames' writes try the socket first and never wait in it (see write_frames).
  boost::system::error_code nb;
  impl_->socket().non_blocking(true, nb);
  co_return !nb;
}

asio::awaitable<bool> WebSocketStream::write_frames(std::span<const OutgoingFrame> frames) {
  auto& m = *impl_;
  m.heads.clear();
  m.out.clear();
  for (const auto& frame : frames) m.heads.push_back(frame_head(frame.opcode, frame.payload.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    m.out.emplace_back(m.heads[i].bytes.data(), m.heads[i].size);
    if (!frames[i].payload.empty()) m.out.emplace_back(frames[i].payload.data(), frames[i].payload.size());
  }
  // Written at once while the socket takes it, as it mostly does: an asynchronous write would complete
  // through the runtime's queue, a hand-over to another thread per write. Only what the socket does not
  // take now waits for it to drain.
  boost::system::error_code ec;
  std::size_t written = m.socket().write_some(std::span<const asio::const_buffer>(m.out), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (ec) written = 0;
  std::size_t first = 0;
  while (first < m.out.size() && written >= m.out[first].size()) written -= m.out[first++].size();
  if (first == m.out.size()) co_return true;
  m.out[first] += written;
  auto [wec, n] = co_await asio::async_write(
      m.socket(), std::span<const asio::const_buffer>(m.out.data() + first, m.out.size() - first), kTuple);
  (void)n;
  co_return !wec;
}

asio::awaitable<std::optional<ClientControl>> WebSocketStream::read_control() {
  auto& m = *impl_;
  m.reading = true;
  while (m.controls.empty()) {
    if (m.read_ended || m.reader.closed()) {
      m.end_reading();
      co_return std::nullopt;
    }
    auto [ec, n] = co_await m.socket().async_read_some(asio::buffer(m.in), kTuple);
    if (ec) {
      m.end_reading();
      co_return std::nullopt;
    }
    m.completed.clear();
    const auto fed = m.reader.feed(std::span<const char>(m.in.data(), n), m.completed);
    // A stream that breaks the protocol ends here; what it asked before the fault is not answered.
    if (!fed) {
      m.end_reading();
      co_return std::nullopt;
    }
    for (auto& control : m.completed) m.controls.push_back(std::move(control));
  }
  ClientControl control = std::move(m.controls.front());
  m.controls.pop_front();
  if (control.kind == ClientControl::Kind::Close) {
    m.peer_closed = true;
    m.peer_code = control.code;
    m.controls.clear();
    m.end_reading();
  }
  co_return control;
}

asio::awaitable<void> WebSocketStream::close(CloseCode code, std::chrono::seconds bound) {
  auto& m = *impl_;
  m.arm_limit(bound);
  const std::string payload = close_payload(static_cast<std::uint16_t>(code));
  const OutgoingFrame frame{.opcode = WsOpcode::Close, .payload = payload};
  if (co_await write_frames(std::span(&frame, 1))) {
    if (m.reading) {
      // The read loop in progress sees the peer's close and ends; the bound or a cancel ends the wait too.
      if (!m.read_ended) {
        m.read_end.expires_at(std::chrono::steady_clock::time_point::max());
        auto [ec] = co_await m.read_end.async_wait(kTuple);
        (void)ec;
      }
    } else {
      while (co_await read_control()) {
      }
    }
  }
  m.limit.cancel();
}

asio::awaitable<void> WebSocketStream::answer_close(std::chrono::seconds bound) {
  auto& m = *impl_;
  m.arm_limit(bound);
  const std::string payload = m.peer_code ? close_payload(*m.peer_code) : std::string();
  const OutgoingFrame frame{.opcode = WsOpcode::Close, .payload = payload};
  (void)co_await write_frames(std::span(&frame, 1));
  m.limit.cancel();
}

void WebSocketStream::cancel() {
  boost::system::error_code ignored;
  impl_->socket().cancel(ignored);
  impl_->read_end.cancel();
}

void WebSocketStream::cut() {
  boost::system::error_code ignored;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket().close(ignored);
}

}  // namespace velkor::net
