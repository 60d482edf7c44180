#include "http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace velkor::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

namespace {

// The first port of the range the system gives out by itself (to outgoing connections and to binds of port
// 0), or its usual value when the range cannot be read.
std::uint16_t first_automatic_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low && low > 1024 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 32768;
}

}  // namespace

// Chosen at random below the range the system gives out by itself, so that no outgoing connection or port-0
// server of another test or program takes it between this check and the test's own bind (a port from that
// range, released, was taken so while two suites ran at once). Another explicit bind can still take it: the
// choice is random among many thousand ports, and bound once to check that it is free right now.
std::uint16_t unused_loopback_port() {
  constexpr unsigned kLowest = 10'000;
  const unsigned limit = first_automatic_port();
  asio::io_context io;
  if (limit > kLowest + 1'000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> port(kLowest, limit - 1);
    for (int tries = 0; tries < 64; ++tries) {
      tcp::acceptor acceptor(io);
      boost::system::error_code ec;
      acceptor.open(tcp::v4(), ec);
      if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port(pick))), ec);
      if (!ec) return acceptor.local_endpoint().port();
    }
  }
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool loopback_port_listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

struct HttpResponder::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  // Called by the connection's own thread when it is done with the socket.
  void close() {
    std::lock_guard lock(mutex);
    if (!open) return;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    open = false;
  }

  // Called by the stopping server: wakes a blocked read or write without closing the descriptor under
  // the connection thread's feet.
  void interrupt() {
    std::lock_guard lock(mutex);
    if (open) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  tcp::socket socket;
  std::mutex mutex;
  bool open = true;
  std::thread thread;
};

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;  // routes, requests, connections, accepted
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::vector<ReceivedRequest> requests;
  bool keep_bodies = true;
  std::vector<std::shared_ptr<HttpResponder::Connection>> connections;
  std::size_t accepted = 0;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;

  bool is_stopping() {
    std::lock_guard lock(stop_mutex);
    return stopping;
  }

  HttpHandler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"", path}); it != routes.end()) return it->second;
    return nullptr;
  }
};

namespace {

// The address sanitizer checks what a send read only once the call has returned, and by then the client may
// have read the answer, returned, and its test freed the handler's text (a fixture member, say). An answer
// up to this size is sent from the responder's own copy; a longer one (a model file, a stock recording) is
// written from where it lies and must outlive the server.
constexpr std::size_t kCopiedBodyBytes = 1 << 20;

}  // namespace

bool HttpResponder::respond(int status, const HeaderList& headers, std::string_view body) {
  if (closed_) return false;
  std::string copy;
  if (body.size() <= kCopiedBodyBytes) body = copy.assign(body);
  http::response<http::span_body<const char>> res;
  res.version(version_);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : headers) res.insert(name, value);
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.prepare_payload();
  res.keep_alive(keep_alive_);
  boost::system::error_code ec;
  http::write(connection_.socket, res, ec);
  complete_ = !ec;
  return !ec;
}

bool HttpResponder::begin_chunked(int status, const HeaderList& headers) {
  if (closed_) return false;
  http::response<http::empty_body> res;
  res.version(version_);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : headers) res.insert(name, value);
  res.chunked(true);
  res.keep_alive(keep_alive_);
  http::response_serializer<http::empty_body> serializer(res);
  boost::system::error_code ec;
  http::write_header(connection_.socket, serializer, ec);
  return !ec;
}

bool HttpResponder::chunk(std::string_view data) {
  if (closed_) return false;
  if (data.empty()) return true;  // an empty chunk would end the body
  boost::system::error_code ec;
  asio::write(connection_.socket, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
  return !ec;
}

bool HttpResponder::finish() {
  if (closed_) return false;
  boost::system::error_code ec;
  asio::write(connection_.socket, http::make_chunk_last(), ec);
  complete_ = !ec;
  return !ec;
}

bool HttpResponder::raw(std::string_view bytes) {
  if (closed_) return false;
  std::string copy;
  if (bytes.size() <= kCopiedBodyBytes) bytes = copy.assign(bytes);
  boost::system::error_code ec;
  asio::write(connection_.socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool HttpResponder::pause(std::chrono::milliseconds duration) {
  auto& impl = *server_.impl_;
  std::unique_lock lock(impl.stop_mutex);
  return !impl.stop_cv.wait_for(lock, duration, [&] { return impl.stopping; });
}

void HttpResponder::drop() {
  connection_.close();
  closed_ = true;
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  auto& impl = *impl_;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();

  impl.accept_thread = std::thread([this] {
    auto& impl = *impl_;
    for (;;) {
      tcp::socket socket(impl.io);
      boost::system::error_code ec;
      impl.acceptor.accept(socket, ec);
      if (impl.is_stopping()) return;
      if (ec) {
        // Out of descriptors or a connection reset while queued: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      auto connection = std::make_shared<HttpResponder::Connection>(std::move(socket));
      std::lock_guard lock(impl.mutex);
      ++impl.accepted;
      impl.connections.push_back(connection);
      connection->thread = std::thread([this, connection] { serve(*connection); });
    }
  });
}

HttpServer::~HttpServer() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.stop_mutex);
    impl.stopping = true;
  }
  impl.stop_cv.notify_all();
  // A listening socket shut down makes the blocked accept return.
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  impl.accept_thread.join();
  boost::system::error_code ec;
  impl.acceptor.close(ec);

  std::vector<std::shared_ptr<HttpResponder::Connection>> connections;
  {
    std::lock_guard lock(impl.mutex);
    connections = impl.connections;
  }
  for (auto& c : connections) c->interrupt();
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
}

void HttpServer::serve(HttpResponder::Connection& connection) {
  auto& impl = *impl_;
  beast::flat_buffer buffer;
  while (!impl.is_stopping()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    http::read(connection.socket, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();

    ReceivedRequest received;
    received.method = std::string(req.method_string());
    received.target = std::string(req.target());
    received.path = received.target.substr(0, received.target.find('?'));
    for (const auto& field : req) received.headers.emplace_back(field.name_string(), field.value());
    received.body = req.body();
    {
      std::lock_guard lock(impl.mutex);
      if (impl.keep_bodies) {
        impl.requests.push_back(received);
      } else {
        ReceivedRequest bare;
        bare.method = received.method;
        bare.target = received.target;
        bare.path = received.path;
        bare.headers = received.headers;
        impl.requests.push_back(std::move(bare));
      }
    }

    HttpHandler handler = impl.find(received.method, received.path);
    HttpResponder out(*this, connection, std::move(received), req.version(), req.keep_alive());
    try {
      if (handler) handler(out.request(), out);
      else out.respond(404, {{"Content-Type", "text/plain"}}, "no route");
    } catch (...) {
      // A failing handler ends its connection; the test sees the client's error.
      break;
    }
    if (out.closed_ || !out.complete_ || !req.keep_alive()) break;
  }
  connection.close();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::reply(std::string method, std::string path, int status, std::string body, HeaderList headers) {
  route(std::move(method), std::move(path),
        [status, body = std::move(body), headers = std::move(headers)](const ReceivedRequest&, HttpResponder& out) {
          out.respond(status, headers, body);
        });
}

void HttpServer::keep_bodies(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_bodies = keep;
}

std::vector<ReceivedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace velkor::testing
