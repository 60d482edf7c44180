#include "mobile/mobile_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include "utils/process.hpp"

namespace velkor::mobile::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
bool same(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads b for as many characters as a
  // has. The casts matter as well: tolower is undefined for negative char values, which bytes
  // above 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match in arrival order wins; a header sent twice has to be read from `headers`
    // itself.
    if (same(k, name)) return v;
  }
  return std::nullopt;
}

Reply fetch(std::uint16_t port, std::string method, std::string target, HeaderList headers, std::string body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // A method Beast has no verb for becomes `unknown`; setting its text puts the caller's own word
  // in the request line.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // insert keeps repeated names as separate lines, where set would replace the earlier one.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  // Has to follow the body assignment, since Content-Length is derived from the body's size.
  req.prepare_payload();
  // Collected but not acted on: if the server is really gone, the read below throws instead.
  beast::error_code write_error;
  // A server may answer (413) and close before it has read a large body: the answer is still read.
  http::write(stream, req, write_error);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces the parser's default limit with 67108864 bytes; a longer body makes the read fail.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  Reply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  // The server may have closed its side already, so a failing shutdown says nothing about the
  // answer in hand.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

Reply curl(std::uint16_t port, std::string method, std::string target, HeaderList headers, std::string body) {
  std::string folder_template = (std::filesystem::temp_directory_path() / "velkor-curl-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the string must be writable and `folder` may be taken
  // from it only afterwards.
  if (::mkdtemp(folder_template.data()) == nullptr) throw std::runtime_error("curl: no temporary folder");
  const std::filesystem::path folder = folder_template;
  // Removes the folder on every way out, the throws below included.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{folder};
  // -q counts only as the first argument; it keeps a user's curlrc out. -sS hides the progress
  // meter but still prints errors, which the exception below quotes. The 60 seconds are shorter
  // than the 90 given to run_capture, so curl gives up by itself first and can say why.
  std::vector<std::string> args = {"-q", "-sS", "--noproxy", "*", "--max-time", "60", "--path-as-is",
                                   "-X", method, "-D", (folder / "head").string(), "-o", (folder / "body").string()};
  bool typed = false;
  for (const auto& [k, v] : headers) {
    typed = typed || same(k, "Content-Type");
    args.push_back("-H");
    // curl reads "Name:" as an order to drop that header; "Name;" is its form for sending one with
    // an empty value.
    args.push_back(v.empty() ? k + ";" : k + ": " + v);
  }
  // A POST without a body takes this path too, so curl sends it with a length of zero.
  if (!body.empty() || method == "POST") {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl starts.
    std::ofstream(folder / "request", std::ios::binary) << body;
    args.push_back("--data-binary");
    args.push_back("@" + (folder / "request").string());
    // --data-binary makes curl add a form Content-Type of its own; the bare "Content-Type:" takes
    // it out again.
    if (!typed) {
      args.push_back("-H");
      args.push_back("Content-Type:");
    }
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto run = velkor::run_capture("curl", args, std::chrono::seconds(90));
  if (!run) throw std::runtime_error("curl: " + run.error().to_string());
  // curl's exit code is not consulted: what counts as an answer is a status line in this file, so
  // a transfer that broke off later still yields a Reply.
  std::ifstream head_file(folder / "head", std::ios::binary);
  const std::string head((std::istreambuf_iterator<char>(head_file)), std::istreambuf_iterator<char>());
  // The last block is the final answer (a 100 Continue may come first).
  const auto last = head.rfind("HTTP/");
  if (last == std::string::npos) throw std::runtime_error("curl got no answer: " + run->err);
  Reply out;
  std::istringstream lines(head.substr(last));
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the first space is at index 8, so three characters from index 9 give 200.
  out.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return, without whose removal the
    // blank line ending the headers would not look empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // Only the first colon splits, so a value such as a URL keeps its own.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    out.headers.emplace_back(line.substr(0, colon), value);
  }
  // If curl wrote no body file, the stream does not open and the body stays empty.
  std::ifstream body_file(folder / "body", std::ios::binary);
  out.body.assign((std::istreambuf_iterator<char>(body_file)), std::istreambuf_iterator<char>());
  return out;
}

// Session state behind WsClient. `status` and `protocol` are fixed by the handshake; `ended` and
// `close_code` change as reads fail.
struct WsClient::Impl {
  // Declared before `ws`, which is built on it and has to be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  int status = 0;
  std::optional<std::string> protocol;
  // Set by a failed handshake, a failed read or a read that ran out of time, and not cleared
  // again; from then on read returns nothing at once.
  bool ended = false;
  std::optional<unsigned> close_code;
};

// A failed connect throws, but a refused upgrade does not: it leaves its status to be asked for
// and marks the session ended.
WsClient::WsClient(std::uint16_t port, std::string target, HeaderList headers, int receive_buffer)
    : impl_(std::make_unique<Impl>()) {
  auto& lowest = beast::get_lowest_layer(impl_->ws);
  lowest.expires_after(std::chrono::seconds(30));
  // The socket is opened by hand because the buffer size must be set before connecting: TCP
  // settles its window scaling while the connection is made.
  if (receive_buffer > 0) {
    lowest.socket().open(tcp::v4());
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Runs while handshake builds the upgrade request. set replaces a field of the same name, so a
  // caller can override a default one, and of repeated names the last stays.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // The response is filled in for a refusal too: a 403 gives status 403 together with an error in
  // `ec`.
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  impl_->status = static_cast<int>(res.result_int());
  if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) impl_->protocol = std::string(it->value());
  if (ec) impl_->ended = true;
  // Clears the 30-second expiry, which would otherwise cut off later asynchronous reads; these
  // have limits of their own.
  lowest.expires_never();
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;
std::uint16_t WsClient::local_port() const {
  boost::system::error_code ec;
  const auto local = beast::get_lowest_layer(impl_->ws).socket().local_endpoint(ec);
  // 0, which no connected socket has as its port, stands for a socket without a local address.
  return ec ? 0 : local.port();
}
int WsClient::handshake_status() const { return impl_->status; }
std::optional<std::string> WsClient::subprotocol() const { return impl_->protocol; }

// Waits for one whole message, text or binary alike. Running out of time ends the session for
// good, as a cancelled WebSocket read cannot be taken up again.
std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
  if (impl_->ended) return std::nullopt;
  beast::flat_buffer buffer;
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // A context that has run out of work stays stopped, and run_for would return at once without
  // this.
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!done) {
    // The pending read refers to `buffer`, `result` and `done` on this stack. Cancelling and
    // running the context again lets its handler finish before they go away.
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    impl_->io.restart();
    impl_->io.run_for(std::chrono::seconds(5));
    impl_->ended = true;
    return std::nullopt;
  }
  if (result) {
    impl_->ended = true;
    // A close frame read counts even when the answer to it could not be written back.
        if (impl_->ws.reason().code != websocket::close_code::none) impl_->close_code = impl_->ws.reason().code;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

// One deadline covers all rounds: with a limit of 1000 ms and a message after 300, the next read
// gets about 700. An already ended session gives true without waiting.
bool WsClient::closed_by_server(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool timed_out = false;
    {
      // A new buffer each round, so messages that still arrive are dropped with it.
      beast::flat_buffer buffer;
      bool done = false;
      beast::error_code result;
      impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      impl_->io.restart();
      impl_->io.run_for(left);
      if (!done) {
        timed_out = true;
        beast::get_lowest_layer(impl_->ws).socket().cancel();
        impl_->io.restart();
        impl_->io.run_for(std::chrono::seconds(5));
      } else if (result) {
        impl_->ended = true;
        // A close frame read counts even when the answer to it could not be written back.
        if (impl_->ws.reason().code != websocket::close_code::none) impl_->close_code = impl_->ws.reason().code;
      }
    }
    if (timed_out) return false;
  }
  return true;
}

std::optional<unsigned> WsClient::close_code() const { return impl_->close_code; }

void WsClient::send_text(const std::string& text) {
  // Marks outgoing messages as text frames; the write after it throws on failure.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::close() {
  // Errors are dropped, since the server may have gone first.
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

// State of one kept-open connection, with the timed read that read_reply and closed_by_server
// share.
struct HttpConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // Lives as long as the connection because a read may take in bytes past the end of one answer,
  // and the next read_reply needs them.
  beast::flat_buffer buffer;
  bool ended = false;

  // Runs `start` (which begins one read and sets `done`) for up to `limit`; false when it did not finish.
  template <typename Start>
  bool run(Start start, bool& done, std::chrono::milliseconds limit) {
    // The read must be pending before the context runs, as run_for returns immediately when there
    // is no work.
    start();
    io.restart();
    io.run_for(limit);
    if (done) return true;
    // The handler writes to variables of the caller, so it has to complete, as cancelled, before
    // this returns. The result stays false even though `done` is set by then.
    stream.socket().cancel();
    io.restart();
    io.run_for(std::chrono::seconds(5));
    return false;
  }
};

HttpConnection::HttpConnection(std::uint16_t port, int receive_buffer) : impl_(std::make_unique<Impl>()) {
  if (receive_buffer > 0) {
    impl_->stream.socket().open(tcp::v4());
    impl_->stream.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  impl_->stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}
HttpConnection::~HttpConnection() = default;
std::uint16_t HttpConnection::local_port() const {
  boost::system::error_code ec;
  const auto local = impl_->stream.socket().local_endpoint(ec);
  return ec ? 0 : local.port();
}

void HttpConnection::send(const std::string& method, const std::string& target, const HeaderList& headers) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.keep_alive(true);
  req.prepare_payload();
  http::write(impl_->stream, req);
}

// Skips Beast's request building entirely, so malformed or partial requests go out unchanged.
void HttpConnection::send_raw(const std::string& bytes) { asio::write(impl_->stream, asio::buffer(bytes)); }

std::optional<Reply> HttpConnection::read_reply(std::chrono::milliseconds limit) {
  if (impl_->ended) return std::nullopt;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bool done = false;
  beast::error_code result;
  const bool finished = impl_->run(
      [&] {
        http::async_read(impl_->stream, impl_->buffer, parser, [&](beast::error_code ec, std::size_t) {
          result = ec;
          done = true;
        });
      },
      done, limit);
  // After a timeout the half-read answer is lost with the parser, so the connection cannot be used
  // for another one.
  if (!finished || result) {
    impl_->ended = true;
    return std::nullopt;
  }
  auto res = parser.release();
  Reply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

// Reads plain bytes without parsing them, so leftover parts of an answer do not matter. Any read
// error counts as the end, a reset as much as an orderly close.
bool HttpConnection::closed_by_server(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    char chunk[4096];
    bool done = false;
    beast::error_code result;
    const bool finished = impl_->run(
        [&] {
          impl_->stream.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
          });
        },
        done, left);
    if (!finished) return false;
    if (result) impl_->ended = true;
  }
  return true;
}

namespace {

// The two columns used from one row of the kernel's table.
struct TcpEntry {
  int state = 0;
  std::size_t unsent = 0;
};

// Finds the row by its port pair alone; addresses are not compared. A loopback connection has one
// row per end, so the order of the ports picks the end. For example, "0: 0100007F:1F90
// 0100007F:C350 01 00000010:00000000" matches local 8080 and remote 50000 and gives state 1 with
// 16 bytes unsent.
std::optional<TcpEntry> tcp_entry(std::uint16_t local_port, std::uint16_t remote_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    // Ports are hexadecimal in this table: "0100007F:1F90" gives 8080. Text without a colon gives
    // 0.
    auto port_of = [](const std::string& address) {
      const auto colon = address.find(':');
      return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    if (port_of(local) != local_port || port_of(remote) != remote_port) continue;
    return TcpEntry{.state = static_cast<int>(std::stoul(state, nullptr, 16)),
                    .unsent = static_cast<std::size_t>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16))};
  }
  return std::nullopt;
}

}  // namespace

// A snapshot: the table is read again on each call, so waiting for the queue to drain means
// calling repeatedly.
std::optional<std::size_t> unsent_bytes(std::uint16_t local_port, std::uint16_t remote_port) {
  auto entry = tcp_entry(local_port, remote_port);
  if (!entry) return std::nullopt;
  return entry->unsent;
}

std::optional<int> tcp_state(std::uint16_t local_port, std::uint16_t remote_port) {
  auto entry = tcp_entry(local_port, remote_port);
  if (!entry) return std::nullopt;
  return entry->state;
}

// For salt "ab" and password "pw" the hashed input is "ab:pw" and the result is "ab:" followed by
// 64 hex digits.
std::string legacy_hash(const std::string& salt, const std::string& password) {
  const std::string input = salt + ":" + password;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string hex;
  // Two digits with zero padding, so byte 10 becomes "0a" and the length stays fixed.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return salt + ":" + hex;
}

}  // namespace velkor::mobile::test
