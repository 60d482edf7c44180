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
#include <variant>

#include "net/local_stream.hpp"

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
  explicit Impl(tcp::socket socket) : stream(std::in_place_type<beast::tcp_stream>, std::move(socket)) {}
  explicit Impl(LocalStream local)
      : stream(std::in_place_type<LocalStream>, std::move(local)), limit(std::get<LocalStream>(stream).get_executor()) {}
  // A socket, or a stream within the process; `limit` bounds the latter's operations as the socket's own
  // time limit bounds its: once it fires the stream is closed.
  std::variant<beast::tcp_stream, LocalStream> stream;
  std::optional<asio::steady_timer> limit;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  BeastRequest taken;

  // The operations on whichever stream it is (apart from the coroutines, whose frames hold no lambda).
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_header() {
    return std::visit([&](auto& s) { return http::async_read_header(s, buffer, *parser, kTuple); }, stream);
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_body() {
    return std::visit([&](auto& s) { return http::async_read(s, buffer, *parser, kTuple); }, stream);
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(http::response<http::string_body>& out) {
    return std::visit([&](auto& s) { return http::async_write(s, out, kTuple); }, stream);
  }
};

ServedConnection::ServedConnection(tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
ServedConnection::ServedConnection(LocalStream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
ServedConnection::ServedConnection(ServedConnection&&) noexcept = default;
ServedConnection& ServedConnection::operator=(ServedConnection&&) noexcept = default;
ServedConnection::~ServedConnection() = default;

asio::any_io_executor ServedConnection::get_executor() {
  return std::visit([](auto& s) { return asio::any_io_executor(s.get_executor()); }, impl_->stream);
}

asio::awaitable<ReadOutcome> ServedConnection::read_head(std::size_t header_limit, std::size_t body_limit,
                                                         std::chrono::seconds time_limit) {
  auto& parser = impl_->parser.emplace();
  parser.body_limit(body_limit);
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  expires_after(time_limit);
  auto [ec, n] = co_await impl_->read_header();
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
  auto [ec, n] = co_await impl_->read_body();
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
  auto [ec, n] = co_await impl_->write(out);
  (void)n;
  co_return !ec;
}

void ServedConnection::expires_after(std::chrono::seconds limit) {
  if (auto* tcp = std::get_if<beast::tcp_stream>(&impl_->stream)) {
    tcp->expires_after(limit);
    return;
  }
  impl_->limit->expires_after(limit);
  impl_->limit->async_wait([close = std::get<LocalStream>(impl_->stream).closer()](boost::system::error_code ec) {
    if (!ec) close();
  });
}

void ServedConnection::expires_never() {
  if (auto* tcp = std::get_if<beast::tcp_stream>(&impl_->stream)) {
    tcp->expires_never();
    return;
  }
  impl_->limit->cancel();
}

void ServedConnection::cancel() {
  std::visit([](auto& s) { s.cancel(); }, impl_->stream);
}

void ServedConnection::close() {
  if (auto* local = std::get_if<LocalStream>(&impl_->stream)) {
    // What was written is still read by the other end.
    impl_->limit->cancel();
    local->close();
    return;
  }
  auto& socket = std::get<beast::tcp_stream>(impl_->stream).socket();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// ---- WebSocket ------------------------------------------------------------------------------------------

struct WebSocketStream::Impl {
  using OverSocket = websocket::stream<beast::tcp_stream>;
  using OverLocal = websocket::stream<LocalStream>;
  Impl(beast::tcp_stream&& stream, BeastRequest request)
      : ws(std::in_place_type<OverSocket>, std::move(stream)), upgrade(std::move(request)), read_end(executor()),
        limit(executor()) {}
  Impl(LocalStream&& stream, BeastRequest request)
      : ws(std::in_place_type<OverLocal>, std::move(stream)), upgrade(std::move(request)), read_end(executor()),
        limit(executor()) {}
  // The handshake's; the frames go by the socket (or the local stream) itself.
  std::variant<OverSocket, OverLocal> ws;
  BeastRequest upgrade;
  asio::any_io_executor executor() {
    return std::visit([](auto& w) { return asio::any_io_executor(w.get_executor()); }, ws);
  }
  // What the frames are read from and written to: the socket, or the local stream.
  template <typename F>
  decltype(auto) lowest(F&& f) {
    if (auto* local = std::get_if<OverLocal>(&ws)) return f(local->next_layer());
    return f(beast::get_lowest_layer(std::get<OverSocket>(ws)).socket());
  }
  asio::awaitable<std::tuple<boost::system::error_code>> accept(HeaderList headers, std::chrono::seconds handshake_limit) {
    return std::visit(
        [&](auto& w) {
          w.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
            for (const auto& [k, v] : headers) res.set(k, v);
          }));
          websocket::stream_base::timeout limits{};
          limits.handshake_timeout = handshake_limit;
          limits.idle_timeout = websocket::stream_base::none();
          limits.keep_alive_pings = false;
          w.set_option(limits);
          return w.async_accept(upgrade, kTuple);
        },
        ws);
  }
  std::size_t try_write(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
    return lowest([&](auto& s) { return s.write_some(buffers, ec); });
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(std::span<const asio::const_buffer> buffers) {
    return lowest([&](auto& s) { return asio::async_write(s, buffers, kTuple); });
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some() {
    return lowest([&](auto& s) { return s.async_read_some(asio::buffer(in), kTuple); });
  }
  void cancel_io() {
    lowest([](auto& s) {
      if constexpr (std::is_same_v<std::decay_t<decltype(s)>, LocalStream>) {
        s.cancel();
      } else {
        boost::system::error_code ignored;
        s.cancel(ignored);
      }
      return 0;
    });
  }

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
      (*held)->cancel_io();
      (*held)->read_end.cancel();
    });
  }
};

WebSocketStream::WebSocketStream(ServedConnection&& connection) {
  auto& from = *connection.impl_;
  if (auto* local = std::get_if<LocalStream>(&from.stream)) {
    if (from.limit) from.limit->cancel();
    impl_ = std::make_unique<Impl>(std::move(*local), std::move(from.taken));
  } else {
    impl_ = std::make_unique<Impl>(std::move(std::get<beast::tcp_stream>(from.stream)), std::move(from.taken));
  }
}
WebSocketStream::WebSocketStream(WebSocketStream&&) noexcept = default;
WebSocketStream::~WebSocketStream() = default;

asio::any_io_executor WebSocketStream::get_executor() { return impl_->executor(); }

asio::awaitable<bool> WebSocketStream::accept(HeaderList headers, std::chrono::seconds handshake_limit) {
  auto [ec] = co_await impl_->accept(std::move(headers), handshake_limit);
  impl_->upgrade = {};
  if (ec) co_return false;
  // The frames' writes try the socket first and never wait in it (see write_frames).
  if (auto* over = std::get_if<Impl::OverSocket>(&impl_->ws)) {
    boost::system::error_code nb;
    beast::get_lowest_layer(*over).socket().non_blocking(true, nb);
    co_return !nb;
  }
  co_return true;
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
  std::size_t written = m.try_write(m.out, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (ec) written = 0;
  std::size_t first = 0;
  while (first < m.out.size() && written >= m.out[first].size()) written -= m.out[first++].size();
  if (first == m.out.size()) co_return true;
  m.out[first] += written;
  auto [wec, n] = co_await m.write_all(std::span<const asio::const_buffer>(m.out.data() + first, m.out.size() - first));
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
    auto [ec, n] = co_await m.read_some();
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
  impl_->cancel_io();
  impl_->read_end.cancel();
}

void WebSocketStream::cut() {
  if (auto* local = std::get_if<Impl::OverLocal>(&impl_->ws)) {
    local->next_layer().close();
    return;
  }
  auto& socket = beast::get_lowest_layer(std::get<Impl::OverSocket>(impl_->ws)).socket();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace velkor::net
