#include "net/served_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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
  Impl(beast::tcp_stream&& stream, BeastRequest request) : ws(std::move(stream)), upgrade(std::move(request)) {}
  websocket::stream<beast::tcp_stream> ws;
  BeastRequest upgrade;
  beast::flat_buffer in;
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
  co_return !ec;
}

asio::awaitable<bool> WebSocketStream::write_text(std::string_view text) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), kTuple);
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> WebSocketStream::read_discard() {
  auto [ec, n] = co_await impl_->ws.async_read(impl_->in, kTuple);
  (void)n;
  impl_->in.consume(impl_->in.size());
  co_return !ec;
}

asio::awaitable<void> WebSocketStream::close(CloseCode code, std::chrono::seconds bound) {
  auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.handshake_timeout = bound;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl_->ws.set_option(limits);
  auto [ec] = co_await impl_->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), kTuple);
  (void)ec;
}

void WebSocketStream::cancel() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().cancel(ignored);
}

void WebSocketStream::cut() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace velkor::net
