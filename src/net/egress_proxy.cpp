#define VLOG_TARGET "velkor::net::egress"
#include "net/egress_proxy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "net/http_framing.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"

namespace velkor::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kNameLimit = 253;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'; }

// "host", "host:port", "[v6]" or "[v6]:port"; the port is required for a tunnel.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_authority(std::string_view authority,
                                                                                bool port_required) {
  if (authority.empty()) return std::unexpected(std::string("no host"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("credentials in the address"));
  std::string host;
  std::string_view port_text;
  bool bracketed = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed IPv6 literal"));
    host = ascii::lower(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(std::string("junk after the IPv6 literal"));
      port_text = rest.substr(1);
    }
    bracketed = true;
  } else {
    const auto colon = authority.find(':');
    host = ascii::lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.find(':') != std::string_view::npos) return std::unexpected(std::string("more than one port"));
    }
  }
  if (host.empty()) return std::unexpected(std::string("no host"));
  if (bracketed) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::unexpected(std::string("not an IPv6 address"));
  } else if (host.size() > kNameLimit || !std::ranges::all_of(host, is_name_char)) {
    return std::unexpected(std::string("not a host name"));
  }
  std::uint16_t port = 80;
  if (port_text.empty()) {
    if (port_required) return std::unexpected(std::string("no port"));
  } else {
    if (port_text.size() > 5 || !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::unexpected(std::string("bad port"));
    }
    const unsigned long value = std::stoul(std::string(port_text));
    if (value == 0 || value > 65535) return std::unexpected(std::string("bad port"));
    port = static_cast<std::uint16_t>(value);
  }
  return std::pair{std::move(host), port};
}

// The header names a Connection line lists (lower case; empty items skipped).
std::vector<std::string> connection_tokens(std::string_view value) {
  std::vector<std::string> tokens;
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) tokens.push_back(ascii::lower(item));
  }
  return tokens;
}

}  // namespace

bool hop_by_hop_header(std::string_view lowered_name) {
  return lowered_name.starts_with("proxy-") || lowered_name == "connection" || lowered_name == "keep-alive";
}

std::string answer_head(HttpHead head, bool close_browser) {
  std::vector<std::string> named;
  for (const auto& [name, value] : head.fields) {
    if (ascii::iequals(name, "connection")) {
      for (std::string token : connection_tokens(value)) named.push_back(std::move(token));
    }
  }
  // The framing stays whatever a Connection line names: the browser must read the answer's end where the
  // proxy does, or what follows on its kept connection would be read as part of this answer.
  std::erase_if(head.fields, [&](const auto& field) {
    const std::string name = ascii::lower(field.first);
    if (name == "content-length" || name == "transfer-encoding") return false;
    return hop_by_hop_header(name) || std::ranges::find(named, name) != named.end();
  });
  head.version = 11;
  if (close_browser) head.fields.emplace_back("Connection", "close");
  return render_head(head);
}

std::expected<ProxyRequest, std::string> parse_proxy_request(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return std::unexpected(std::string("incomplete head"));
  head.remove_suffix(2);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const auto line = head.substr(0, end);
    // A lone CR or LF is read as a line break by some servers and not by others: refused, so the server
    // sees exactly the head that was judged.
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(std::string("stray line break"));
    lines.push_back(line);
    head.remove_prefix(end + 2);
  }
  if (lines.empty()) return std::unexpected(std::string("no request line"));
  const std::string_view request_line = lines.front();
  const auto first = request_line.find(' ');
  const auto second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("bad request line"));
  }
  const auto method = request_line.substr(0, first);
  const auto target = request_line.substr(first + 1, second - first - 1);
  const auto version = request_line.substr(second + 1);
  if (method.empty() || !std::ranges::all_of(method, is_token_char)) return std::unexpected(std::string("bad method"));
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(std::string("bad version"));
  ProxyRequest out;
  if (method == "CONNECT") {
    auto where = split_authority(target, true);
    if (!where) return std::unexpected(where.error());
    out.tunnel = true;
    out.host = std::move(where->first);
    out.port = where->second;
    return out;
  }
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !ascii::iequals(target.substr(0, kScheme.size()), kScheme)) {
    return std::unexpected(std::string("not an http:// address"));
  }
  const auto rest = target.substr(kScheme.size());
  const auto authority_end = rest.find_first_of("/?#");
  auto where = split_authority(rest.substr(0, authority_end), false);
  if (!where) return std::unexpected(where.error());
  std::string path = authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  out.host = std::move(where->first);
  out.port = where->second;
  out.forward_head = fmt::format("{} {} {}\r\n", method, path, version);
  // Hop-by-hop headers stay here: the proxy's own (every Proxy-*), Connection and Keep-Alive, and every
  // header a Connection line names, which was meant for this hop alone. Only an upgrade goes on, with the
  // Connection line it needs. The connection to the server is closed after one answer, so a kept-alive
  // browser connection cannot carry a second request to another host past the check.
  std::vector<std::string> names;
  names.reserve(lines.size());
  std::vector<std::string> hop_only;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("bad header line"));
    std::string name = ascii::lower(line.substr(0, colon));
    if (!std::ranges::all_of(name, is_token_char)) return std::unexpected(std::string("bad header name"));
    if (name == "connection") {
      for (std::string token : connection_tokens(line.substr(colon + 1))) hop_only.push_back(std::move(token));
    }
    names.push_back(std::move(name));
  }
  bool upgrade = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& name = names[i - 1];
    if (name == "upgrade") {
      upgrade = true;
    } else if (hop_by_hop_header(name) || std::ranges::find(hop_only, name) != hop_only.end()) {
      continue;
    }
    out.forward_head.append(lines[i]).append("\r\n");
  }
  out.upgrade = upgrade;
  if (upgrade) {
    out.forward_head += "Connection: Upgrade\r\n";
  } else if (version == "HTTP/1.0") {
    out.forward_head += "Connection: close\r\n";
  }
  out.forward_head += "\r\n";
  return out;
}

struct EgressProxy::Impl {
  explicit Impl(EgressRules r) : rules(std::move(r)) {}
  EgressRules rules;
  // The connections held now, and the listeners that wait for one to end before they take the next
  // (before the context: its handlers, destroyed with it, still count their connections out).
  std::atomic<std::size_t> live{0};
  std::vector<std::function<void()>> paused;
  asio::io_context io{1};
  asio::thread_pool resolvers{2};
  // One per listener, each with the judge of its connections; touched only on the proxy's thread once it runs.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    EgressJudge judge;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  // A server connection kept after a whole answer, for the next plain request through the same listener
  // to the same host and port whose judged addresses include the one it went to. Oldest first; touched
  // only on the proxy's thread (after the context, so its sockets and timers go first).
  struct Idle {
    const Listener* listener = nullptr;
    std::string host;
    std::uint16_t port = 0;
    std::string address;
    std::shared_ptr<tcp::socket> socket;
    std::shared_ptr<asio::steady_timer> expiry;
    std::uint64_t id = 0;
  };
  std::list<Idle> idle;
  std::uint64_t next_idle = 0;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

namespace {

using Impl = EgressProxy::Impl;
using SocketPtr = std::shared_ptr<tcp::socket>;

// Closes a socket when its bound passes before the watchdog goes.
class Watchdog {
 public:
  Watchdog(const SocketPtr& socket, std::chrono::milliseconds bound)
      : timer_(std::make_shared<asio::steady_timer>(socket->get_executor(), bound)) {
    timer_->async_wait([weak = std::weak_ptr(socket), armed = armed_](const boost::system::error_code& ec) {
      if (ec || !*armed) return;
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    *armed_ = false;
    timer_->cancel();
  }

 private:
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
  std::shared_ptr<asio::steady_timer> timer_;
};

using Answers = std::expected<std::vector<std::string>, std::string>;

// The resolver runs on the proxy's pool; its answer is handed back on the proxy's thread, or given up on
// after the bound (the late answer is then dropped).
awaitable<Answers> look_up(Impl* impl, std::string host, std::uint16_t port) {
  struct Lookup {
    explicit Lookup(asio::io_context& io) : done(io) {}
    asio::steady_timer done;
    std::optional<Answers> answer;
  };
  auto state = std::make_shared<Lookup>(impl->io);
  state->done.expires_after(impl->rules.resolve_bound);
  asio::post(impl->resolvers, [state, resolve = impl->rules.resolve, host, port, io = &impl->io]() {
    Answers answer = std::unexpected(std::string("the resolver failed"));
    try {
      answer = resolve(host, port);
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string(e.what()));
    }
    asio::post(*io, [state, answer = std::move(answer)]() mutable {
      state->answer = std::move(answer);
      state->done.cancel();
    });
  });
  auto [ec] = co_await state->done.async_wait(kTuple);
  (void)ec;
  if (!state->answer) {
    co_return std::unexpected(fmt::format("no answer within {} s", impl->rules.resolve_bound.count() / 1000.0));
  }
  co_return std::move(*state->answer);
}

awaitable<void> say(const SocketPtr& socket, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(text.data(), text.size()), kTuple);
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

// Copies one direction until it ends: an orderly end is passed on as one, a failure ends both directions.
awaitable<void> pump(SocketPtr from, SocketPtr to) {
  std::array<char, 16384> buffer{};
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
      (void)written;
      if (wec) ec = wec;
    }
    if (ec == asio::error::eof) {
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
  }
  from->close(ignored);
  to->close(ignored);
}

// A server connection and the address it went to.
struct Upstream {
  SocketPtr socket;
  std::string address;
  bool reused = false;
};

awaitable<std::optional<Upstream>> connect_any(Impl* impl, const std::vector<std::string>& addresses,
                                               std::uint16_t port) {
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    auto socket = std::make_shared<tcp::socket>(impl->io);
    Watchdog dog(socket, impl->rules.connect_bound);
    auto [cec] = co_await socket->async_connect(tcp::endpoint(address, port), kTuple);
    if (!cec && socket->is_open()) {
      socket->set_option(tcp::no_delay(true), ec);
      co_return Upstream{std::move(socket), text, false};
    }
  }
  co_return std::nullopt;
}

void close_now(const SocketPtr& socket) {
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Whether a kept connection is still fit to carry a request: the server has neither closed it nor sent
// anything unasked since its last answer.
bool still_quiet(const SocketPtr& socket) {
  if (!socket->is_open()) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The kept connection for this listener, host and port to one of the judged addresses (the most
// recently kept first), if any is still fit.
std::optional<Upstream> take_idle(Impl* impl, const Impl::Listener* listener, const std::string& host, std::uint16_t port,
                                  const std::vector<std::string>& addresses) {
  for (auto it = impl->idle.end(); it != impl->idle.begin();) {
    --it;
    if (it->listener != listener || it->port != port || it->host != host ||
        std::ranges::find(addresses, it->address) == addresses.end()) {
      continue;
    }
    Impl::Idle kept = std::move(*it);
    it = impl->idle.erase(it);
    kept.expiry->cancel();
    if (still_quiet(kept.socket)) return Upstream{std::move(kept.socket), std::move(kept.address), true};
    close_now(kept.socket);
  }
  return std::nullopt;
}

// Keeps a server connection after a whole answer, within the bound of kept ones (the oldest goes), until
// its idle bound passes.
void keep_idle(Impl* impl, const Impl::Listener* listener, const std::string& host, std::uint16_t port, Upstream up) {
  if (impl->stopped) return;
  while (impl->idle.size() >= impl->rules.max_idle) {
    impl->idle.front().expiry->cancel();
    close_now(impl->idle.front().socket);
    impl->idle.pop_front();
  }
  const std::uint64_t id = ++impl->next_idle;
  auto expiry = std::make_shared<asio::steady_timer>(impl->io, impl->rules.idle_bound);
  expiry->async_wait([impl, id](const boost::system::error_code& ec) {
    if (ec) return;
    const auto it = std::ranges::find(impl->idle, id, &Impl::Idle::id);
    if (it == impl->idle.end()) return;
    close_now(it->socket);
    impl->idle.erase(it);
  });
  impl->idle.push_back(Impl::Idle{listener, host, port, std::move(up.address), std::move(up.socket), std::move(expiry), id});
}

// Counts a connection the proxy holds while it lives; the last of a full proxy lets a waiting listener on.
class Held {
 public:
  explicit Held(Impl* impl) : impl_(impl) { ++impl_->live; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    --impl_->live;
    if (impl_->stopped || impl_->paused.empty()) return;
    auto resume = std::move(impl_->paused.back());
    impl_->paused.pop_back();
    asio::post(impl_->io, std::move(resume));
  }

 private:
  Impl* impl_;
};

// `held` counts the connection until this direction ends.
awaitable<void> pump_held(SocketPtr from, SocketPtr to, std::shared_ptr<Held> held) {
  auto run = pump(std::move(from), std::move(to));
  co_await std::move(run);
  held.reset();
}

// Reads what the socket has into `into`: false once it ended or failed.
awaitable<bool> read_more(const SocketPtr& socket, std::string& into) {
  std::array<char, 16384> buffer{};
  auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
  into.append(buffer.data(), n);
  co_return !ec || n > 0;
}

awaitable<bool> send(const SocketPtr& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return !ec;
}

// The size of the request head at the start of `in` (read on within the head bound), 0 when none came whole.
awaitable<std::size_t> read_head(Impl* impl, const SocketPtr& client, std::string& in) {
  Watchdog dog(client, impl->rules.head_bound);
  std::size_t searched = 0;
  for (;;) {
    const auto end = in.find("\r\n\r\n", searched);
    if (end != std::string::npos && end + 4 <= kHeadLimit) co_return end + 4;
    if (in.size() >= kHeadLimit) co_return 0;
    searched = in.size() < 3 ? 0 : in.size() - 3;
    auto more = read_more(client, in);
    if (!co_await std::move(more)) co_return 0;
  }
}

// Every answer for the request's host, each judged (a name with one refused answer is refused), or why not.
awaitable<std::expected<std::vector<std::string>, std::string>> judged(Impl* impl, const EgressJudge& judge,
                                                                       const ProxyRequest& request) {
  std::vector<std::string> addresses;
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(request.host, literal_ec);
  if (!literal_ec) {
    addresses.push_back(literal.to_string());
  } else {
    auto find = look_up(impl, request.host, request.port);
    auto found = co_await std::move(find);
    if (!found) co_return std::unexpected(fmt::format("DNS resolution failed for '{}': {}", request.host, found.error()));
    if (found->empty()) co_return std::unexpected(fmt::format("DNS resolution failed for '{}': no addresses", request.host));
    addresses = std::move(*found);
  }
  for (const auto& address : addresses) {
    if (auto refusal = judge(request.host, request.port, address)) co_return std::unexpected(std::move(*refusal));
  }
  co_return addresses;
}


// Sends the request's body, as its head frames it, from what the browser sent past the head and what it
// sends on; false when either side failed.
awaitable<bool> send_body(const SocketPtr& client, std::string& in, const SocketPtr& server, HttpFramer& asked) {
  while (!asked.done()) {
    std::size_t taken = 0;
    if (!in.empty()) {
      auto fed = asked.feed(in);
      if (!fed) co_return false;
      taken = *fed;
    }
    if (taken == 0) {
      // More is needed before the framing can go on.
      auto more = read_more(client, in);
      if (!co_await std::move(more)) co_return false;
      continue;
    }
    auto sent = send(server, std::string_view(in).substr(0, taken));
    if (!co_await std::move(sent)) co_return false;
    in.erase(0, taken);
  }
  co_return true;
}

// A plain request on a connection of its own (tunnel or upgrade): the two directions pumped as they come.
awaitable<void> pump_through(Impl* impl, SocketPtr client, std::string in, const ProxyRequest& request,
                             const std::vector<std::string>& addresses, std::shared_ptr<Held> held) {
  auto connect = connect_any(impl, addresses, request.port);
  auto upstream = co_await std::move(connect);
  if (!upstream) {
    auto gone = say(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_await std::move(gone);
    co_return;
  }
  SocketPtr server = std::move(upstream->socket);
  if (request.tunnel) {
    constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    auto established = send(client, kEstablished);
    if (!co_await std::move(established)) co_return;
  } else {
    auto forwarded = send(server, request.forward_head);
    if (!co_await std::move(forwarded)) co_return;
  }
  if (!in.empty()) {
    auto rest = send(server, in);
    if (!co_await std::move(rest)) co_return;
  }
  // The connection is held as long as either direction pumps.
  asio::co_spawn(impl->io, pump_held(client, server, held), asio::detached);
  asio::co_spawn(impl->io, pump_held(server, client, std::move(held)), asio::detached);
}

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One plain request and its answer over a kept server connection to a judged address, or a new one: true
// when the browser's connection may carry the next request. A kept connection the server closed before
// answering (its idle end crossing the request) is replaced by a new one once.
awaitable<bool> exchange(Impl* impl, const Impl::Listener* listener, const SocketPtr& client, std::string& in,
                         std::string_view head, const ProxyRequest& request, const std::vector<std::string>& addresses) {
  HttpFramer asked(HttpFramer::Side::Request, kHeadLimit, std::nullopt);
  const auto read = asked.feed(head);
  if (!read || !asked.head_done()) {
    auto bad = say(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_await std::move(bad);
    co_return false;
  }
  const HttpHead& asked_head = asked.head();
  const bool has_body = !asked.done();
  const std::string* proxy_connection = asked_head.field("Proxy-Connection");
  const bool browser_keeps = asked_head.version == 11 && asked_head.keep_alive &&
                             !(proxy_connection && ascii::iequals(*proxy_connection, "close"));
  const bool no_body_answer = asked_head.method == "HEAD";
  // Only a request that may be sent twice without harm goes on a kept connection, which the server may
  // have closed as it was sent: such a request is then sent again on a new one.
  const bool repeatable = !has_body && (asked_head.method == "GET" || asked_head.method == "HEAD" || asked_head.method == "OPTIONS");

  std::optional<Upstream> up;
  std::string from;
  HttpFramer answer(HttpFramer::Side::Response, kHeadLimit, std::nullopt);
  for (int attempt = 0;; ++attempt) {
    if (attempt == 0 && repeatable) up = take_idle(impl, listener, request.host, request.port, addresses);
    if (!up) {
      auto connect = connect_any(impl, addresses, request.port);
      up = co_await std::move(connect);
    }
    if (!up) {
      auto gone = say(client, kBadGateway);
      co_await std::move(gone);
      co_return false;
    }
    const bool retry = up->reused;
    auto forwarded = send(up->socket, request.forward_head);
    bool ok = co_await std::move(forwarded);
    if (ok && has_body) {
      auto body = send_body(client, in, up->socket, asked);
      if (!co_await std::move(body)) {
        close_now(up->socket);
        co_return false;
      }
    }
    if (ok) {
      auto first = read_more(up->socket, from);
      ok = co_await std::move(first);
    }
    if (ok) break;
    close_now(up->socket);
    up.reset();
    if (!retry) {
      auto gone = say(client, kBadGateway);
      co_await std::move(gone);
      co_return false;
    }
  }
  const SocketPtr server = up->socket;
  // The head (after any interim 1xx answers, passed on as they come), then the body as it frames it.
  bool server_ended = false;
  bool close_browser = !browser_keeps;
  for (;;) {
    if (no_body_answer) answer.expect_no_body();
    std::expected<std::size_t, FramingError> taken = 0;
    while (!(taken = answer.feed(from)) || !answer.head_done()) {
      if (!taken || server_ended) {
        if (!taken) VLOG_DEBUG("[Egress] unreadable answer from {}:{}", request.host, request.port);
        close_now(server);
        auto gone = say(client, kBadGateway);
        co_await std::move(gone);
        co_return false;
      }
      auto more = read_more(server, from);
      server_ended = !co_await std::move(more);
    }
    const HttpHead& got = answer.head();
    if (got.status == 101) {
      // Switching protocols was not asked for on this path: nothing that reads on can be trusted.
      close_now(server);
      co_return false;
    }
    const bool interim = got.status < 200;
    // An answer that runs to the end of the server's stream ends the browser's connection as well.
    const bool framed = answer.done() || got.chunked || got.content_length;
    if (!interim && !framed) close_browser = true;
    const std::string passed_on = answer_head(got, !interim && close_browser);
    auto sent = send(client, passed_on);
    if (!co_await std::move(sent)) {
      close_now(server);
      co_return false;
    }
    from.erase(0, *taken);
    if (!interim) break;
    answer.reset();
  }
  while (!answer.done()) {
    std::size_t taken = 0;
    if (!from.empty()) {
      auto fed = answer.feed(from);
      if (!fed) {
        close_now(server);
        co_return false;
      }
      taken = *fed;
    }
    if (taken > 0) {
      auto sent = send(client, std::string_view(from).substr(0, taken));
      if (!co_await std::move(sent)) {
        close_now(server);
        co_return false;
      }
      from.erase(0, taken);
      continue;
    }
    if (answer.done()) break;
    if (server_ended) {
      // Only an answer that runs to the end of the stream may end here.
      if (!answer.end_of_stream() || !answer.done()) {
        close_now(server);
        co_return false;
      }
      break;
    }
    auto more = read_more(server, from);
    server_ended = !co_await std::move(more);
  }
  // Kept when the answer was framed, its server keeps the connection and sent nothing past it.
  const HttpHead& got = answer.head();
  const bool framed = got.chunked || got.content_length || no_body_answer || got.status == 204 || got.status == 304;
  if (framed && got.keep_alive && !server_ended && from.empty()) {
    keep_idle(impl, listener, request.host, request.port, std::move(*up));
  } else {
    close_now(server);
  }
  co_return !close_browser;
}

// Ends the browser's connection once what was sent has gone: the end is sent, and the socket is closed
// when the browser closes its side (or the head bound passes), so no reset cuts off the answer's end.
awaitable<void> finish(Impl* impl, const SocketPtr& client) {
  boost::system::error_code ignored;
  client->shutdown(tcp::socket::shutdown_send, ignored);
  Watchdog dog(client, impl->rules.head_bound);
  std::string drained;
  for (;;) {
    drained.clear();
    auto more = read_more(client, drained);
    if (!co_await std::move(more)) break;
  }
  client->close(ignored);
}

awaitable<void> serve(Impl* impl, const Impl::Listener* listener, SocketPtr client, std::shared_ptr<Held> held) {
  boost::system::error_code ignored;
  client->set_option(tcp::no_delay(true), ignored);
  std::string in;
  for (;;) {
    auto read = read_head(impl, client, in);
    const std::size_t head_size = co_await std::move(read);
    if (head_size == 0) co_return;  // closed, too slow, or a head over the limit
    const std::string head = in.substr(0, head_size);
    in.erase(0, head_size);
    auto request = parse_proxy_request(head);
    if (!request) {
      VLOG_DEBUG("[Egress] unreadable request: {}", request.error());
      auto bad = say(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_await std::move(bad);
      co_return;
    }
    // Judged for every request: a kept-alive connection may name another host with each.
    auto judge = judged(impl, listener->judge, *request);
    auto addresses = co_await std::move(judge);
    if (!addresses) {
      const std::string& refusal = addresses.error();
      VLOG_WARN("[Egress] connection to {}:{} refused: {}", request->host, request->port, refusal);
      if (impl->rules.refused) impl->rules.refused(EgressRefusal{request->host, request->port, refusal});
      // A plain request gets no answer at all: the browser fails it as a network error rather than showing
      // a page of ours as the site's.
      auto refuse = say(client, request->tunnel ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                : "");
      co_await std::move(refuse);
      co_return;
    }
    if (request->tunnel || request->upgrade) {
      auto through = pump_through(impl, client, std::move(in), *request, *addresses, std::move(held));
      co_await std::move(through);
      co_return;
    }
    auto one = exchange(impl, listener, client, in, head, *request, *addresses);
    if (!co_await std::move(one)) {
      if (client->is_open()) {
        auto end = finish(impl, client);
        co_await std::move(end);
      }
      co_return;
    }
  }
}

awaitable<void> accept_all(Impl* impl, Impl::Listener* listener) {
  for (;;) {
    // A full proxy takes nothing more until a connection it holds ends.
    if (impl->live >= impl->rules.max_connections) {
      asio::steady_timer wake(impl->io, asio::steady_timer::time_point::max());
      impl->paused.push_back([&wake] { wake.cancel(); });
      auto [wec] = co_await wake.async_wait(kTuple);
      (void)wec;
      if (!listener->acceptor.is_open()) co_return;
      continue;
    }
    auto [ec, socket] = co_await listener->acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: a pause, then the next connection.
      asio::steady_timer pause(impl->io, std::chrono::milliseconds(100));
      auto [wec] = co_await pause.async_wait(kTuple);
      (void)wec;
      continue;
    }
    asio::co_spawn(impl->io,
                   serve(impl, listener, std::make_shared<tcp::socket>(std::move(socket)), std::make_shared<Held>(impl)),
                   asio::detached);
  }
}

// A listener on 127.0.0.1 at a port the system picks, not yet accepting.
std::expected<std::unique_ptr<Impl::Listener>, std::string> open_listener(Impl& impl, EgressJudge judge) {
  auto listener = std::make_unique<Impl::Listener>(impl.io);
  listener->judge = std::move(judge);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(loopback.protocol(), ec);
  if (!ec) listener->acceptor.bind(loopback, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("egress proxy: cannot listen on 127.0.0.1: " + ec.message());
  return listener;
}

}  // namespace

EgressProxy::EgressProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EgressProxy::~EgressProxy() { stop(); }

std::expected<std::unique_ptr<EgressProxy>, std::string> EgressProxy::start(EgressRules rules) {
  if (!rules.resolve || !rules.judge) return std::unexpected(std::string("egress proxy: no resolver or no judge"));
  if (rules.max_connections == 0) {
    rlimit limit{};
    const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    rules.max_connections = std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(descriptors, 1 << 20) / 8), 32, 512);
  }
  if (rules.max_idle == 0) rules.max_idle = std::clamp<std::size_t>(rules.max_connections / 4, 2, 32);
  auto impl = std::make_unique<Impl>(std::move(rules));
  auto first = open_listener(*impl, impl->rules.judge);
  if (!first) return std::unexpected(first.error());
  boost::system::error_code ec;
  impl->port = (*first)->acceptor.local_endpoint(ec).port();
  Impl* raw = impl.get();
  impl->listeners.push_back(std::move(*first));
  asio::co_spawn(raw->io, accept_all(raw, raw->listeners.back().get()), asio::detached);
  raw->thread = std::thread([raw] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        VLOG_ERROR("[Egress] a connection failed: {}", e.what());
      }
    }
  });
  VLOG_INFO("[Egress] the browser's proxy listens on 127.0.0.1:{}", raw->port);
  return std::unique_ptr<EgressProxy>(new EgressProxy(std::move(impl)));
}

std::uint16_t EgressProxy::port() const { return impl_->port; }

std::expected<std::uint16_t, std::string> EgressProxy::listen(EgressJudge judge) {
  if (!judge) return std::unexpected(std::string("egress proxy: no judge"));
  if (impl_->stopped) return std::unexpected(std::string("egress proxy: stopped"));
  auto opened = open_listener(*impl_, std::move(judge));
  if (!opened) return std::unexpected(opened.error());
  boost::system::error_code ec;
  const std::uint16_t port = (*opened)->acceptor.local_endpoint(ec).port();
  // Handed to the proxy's thread, which alone touches the listeners once it runs.
  auto handed = std::make_shared<std::unique_ptr<Impl::Listener>>(std::move(*opened));
  Impl* raw = impl_.get();
  asio::post(raw->io, [raw, handed] {
    raw->listeners.push_back(std::move(*handed));
    asio::co_spawn(raw->io, accept_all(raw, raw->listeners.back().get()), asio::detached);
  });
  return port;
}

std::size_t EgressProxy::connections() const { return impl_->live; }

void EgressProxy::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // A lookup still running hands its answer to the stopped context, which drops it.
  impl_->resolvers.stop();
  impl_->resolvers.join();
  boost::system::error_code ignored;
  for (const auto& listener : impl_->listeners) listener->acceptor.close(ignored);
}

}  // namespace velkor::net
