#define VLOG_TARGET "velkor::relay"
#include "relay/tunnel.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <map>
#include <variant>
#include <vector>

#include <atomic>

#include <fmt/format.h>

#include "net/admission.hpp"
#include "net/local_stream.hpp"
#include "relay_wire/frames.hpp"
#include "session/media.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"

namespace velkor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Chan = asio::experimental::channel<void(ErrorCode, std::string)>;

namespace tunnel_detail {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A tunnel's local socket bound to a port of its own on loopback, recorded for the phone server as long as
// the tunnel lasts.
struct OwnSource {
  OwnSource() = default;
  OwnSource(const OwnSource&) = delete;
  OwnSource& operator=(const OwnSource&) = delete;
  ~OwnSource() {
    if (port != 0) net::OwnTunnelSources::instance().remove(port);
  }
  // Opens and binds the socket and records its port.
  ErrorCode bind(tcp::socket& socket) {
    ErrorCode ec;
    if (socket.open(tcp::v4(), ec); ec) return ec;
    if (socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec); ec) return ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return ec;
    port = local.port();
    net::OwnTunnelSources::instance().add(port);
    return {};
  }
  std::uint16_t port = 0;
};

// Counts the tunnels of a session from their open until the last of their coroutines lets go.
struct TunnelSlot {
  explicit TunnelSlot(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) { ++*count; }
  TunnelSlot(const TunnelSlot&) = delete;
  TunnelSlot& operator=(const TunnelSlot&) = delete;
  ~TunnelSlot() { --*count; }
  std::shared_ptr<std::atomic<std::size_t>> count;
};

// The phone server's side of a relayed connection: a socket, or a stream within the process.
using LocalConn = std::variant<tcp::socket, net::LocalStream>;

struct Stream {
  Stream(asio::any_io_executor ex, std::string tunnel_id, LocalConn c, std::size_t chunks,
         std::shared_ptr<TunnelSlot> held)
      : id(std::move(tunnel_id)), conn(std::move(c)), bytes(ex, chunks), ticker(ex), slot(std::move(held)) {}
  std::string id;
  LocalConn conn;
  // Chunks from the relay; an entry carrying an error is the end of the input.
  Chan bytes;
  asio::steady_timer ticker;
  std::shared_ptr<TunnelSlot> slot;
  std::shared_ptr<OwnSource> source;  // the port the phone server knows this tunnel by
  bool first_traffic = false;
  bool reader_done = false;
  bool writer_done = false;
  bool aborted = false;

  void traffic() {
    if (first_traffic) return;
    first_traffic = true;
    ticker.cancel();
  }
  void side_done() {
    if (reader_done && writer_done) ticker.cancel();
  }
  // The reads and writes on whichever it is (apart from the coroutines, whose frames hold no lambda).
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> read_some(std::vector<char>& buffer) {
    return std::visit([&](auto& c) { return c.async_read_some(asio::buffer(buffer), kTuple); }, conn);
  }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> write(const std::string& chunk) {
    return std::visit([&](auto& c) { return asio::async_write(c, asio::buffer(chunk), kTuple); }, conn);
  }
  void shutdown_send() {
    if (auto* local = std::get_if<net::LocalStream>(&conn)) {
      local->shutdown_send();
    } else {
      ::shutdown(std::get<tcp::socket>(conn).native_handle(), SHUT_WR);
    }
  }
  void shutdown_receive() {
    if (auto* local = std::get_if<net::LocalStream>(&conn)) {
      local->shutdown_receive();
    } else {
      ::shutdown(std::get<tcp::socket>(conn).native_handle(), SHUT_RD);
    }
  }
};

struct Session {
  Session(asio::any_io_executor ex, std::unique_ptr<RelayWs> conn, TunnelLimits l, LocalPort port, LocalServe serve)
      : ws(std::move(conn)), outgoing(ex, l.outgoing_frames), idle_timer(ex), write_timer(ex), limits(l),
        local_port(std::move(port)), local_serve(std::move(serve)) {}
  std::unique_ptr<RelayWs> ws;
  Chan outgoing;
  asio::steady_timer idle_timer;
  asio::steady_timer write_timer;
  TunnelLimits limits;
  LocalPort local_port;
  LocalServe local_serve;
  std::map<std::string, std::shared_ptr<Stream>> writers;
  std::map<std::string, std::shared_ptr<Stream>> readers;
  bool writer_dead = false;
  bool idle = false;
  bool stopping = false;
  std::uint64_t idle_round = 0;
  std::uint64_t write_round = 0;
  std::shared_ptr<std::atomic<std::size_t>> tunnels = std::make_shared<std::atomic<std::size_t>>(0);
};

// A limit on one of the session's timers, counted afresh from now: when it passes before the round moves
// on, `mark` is set and the connection closed, which ends the pending read or write.
void arm_limit(const std::shared_ptr<Session>& s, asio::steady_timer Session::*timer, std::uint64_t Session::*round_of,
               bool Session::*mark, std::chrono::milliseconds limit) {
  const std::uint64_t round = ++((*s).*round_of);
  ((*s).*timer).expires_after(limit);
  ((*s).*timer).async_wait([weak = std::weak_ptr<Session>(s), round_of, mark, round](const ErrorCode& tec) {
    auto session = weak.lock();
    if (tec || !session || (*session).*round_of != round) return;
    (*session).*mark = true;
    session->ws->close_now();
  });
}

// The read idle limit: nothing heard from the relay for that long.
void arm_idle(const std::shared_ptr<Session>& s) {
  arm_limit(s, &Session::idle_timer, &Session::idle_round, &Session::idle, s->limits.idle);
}

// Queues a frame, waiting for room; false when the queue is closed (the session ended).
asio::awaitable<bool> queue_frame(std::shared_ptr<Session> s, std::string frame) {
  auto [ec] = co_await s->outgoing.async_send(ErrorCode(), std::move(frame), kTuple);
  co_return !ec;
}

asio::awaitable<void> send_end(std::shared_ptr<Stream> st) {
  auto [ec] = co_await st->bytes.async_send(asio::error::eof, std::string(), kTuple);
  (void)ec;
}

// The end of a stream's input: its writer writes what is queued and shuts the write direction down.
void end_input(const std::shared_ptr<Stream>& st) {
  if (st->bytes.try_send(asio::error::eof, std::string())) return;
  if (!st->bytes.is_open()) return;
  asio::co_spawn(st->bytes.get_executor(), send_end(st), asio::detached);
}

// Ends the local reader without a close frame.
void abort_reader(const std::shared_ptr<Stream>& st) {
  st->aborted = true;
  st->shutdown_receive();
}

void close_local_tunnel(Session& s, const std::string& id) {
  if (auto it = s.writers.find(id); it != s.writers.end()) {
    auto st = it->second;
    s.writers.erase(it);
    end_input(st);
  }
  if (auto it = s.readers.find(id); it != s.readers.end()) {
    auto st = it->second;
    s.readers.erase(it);
    abort_reader(st);
  }
  VLOG_DEBUG("[Relay-Tunnel] 隧道 {} 已关闭", id);
}

asio::awaitable<void> ready_ticker(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) {
  const std::string ready = render_tunnel_frame({TunnelFrame::Type::Ready, st->id, {}});
  for (;;) {
    if (st->first_traffic || (st->reader_done && st->writer_done)) co_return;
    auto queued = queue_frame(s, ready);
    if (!co_await std::move(queued)) co_return;
    if (st->first_traffic) co_return;
    st->ticker.expires_after(s->limits.ready_every);
    auto [ec] = co_await st->ticker.async_wait(kTuple);
    (void)ec;
  }
}

asio::awaitable<void> local_reader(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) {
  std::vector<char> buffer(s->limits.read_size);
  for (;;) {
    auto [ec, n] = co_await st->read_some(buffer);
    if (ec || n == 0 || st->aborted) break;
    auto queued = queue_frame(s, data_frame(st->id, std::string_view(buffer.data(), n)));
    if (!co_await std::move(queued)) break;
    st->traffic();
  }
  st->reader_done = true;
  st->side_done();
  if (!st->aborted) {
    auto queued = queue_frame(s, render_tunnel_frame({TunnelFrame::Type::Close, st->id, {}}));
    (void)co_await std::move(queued);
  }
}

asio::awaitable<void> local_writer(std::shared_ptr<Stream> st) {
  for (;;) {
    auto [ec, chunk] = co_await st->bytes.async_receive(kTuple);
    if (ec) break;
    auto [wec, n] = co_await st->write(chunk);
    (void)n;
    if (wec) break;
    st->traffic();
  }
  st->shutdown_send();
  st->bytes.close();
  st->writer_done = true;
  st->side_done();
}

// Starts copying between the tunnel and the phone server's side of a relayed connection.
void start_stream(const std::shared_ptr<Session>& s, const std::shared_ptr<Stream>& st) {
  const auto ex = st->bytes.get_executor();
  if (auto it = s->writers.find(st->id); it != s->writers.end()) end_input(it->second);
  s->writers[st->id] = st;
  // An older reader under the same id keeps running untracked and sends its own close.
  s->readers[st->id] = st;
  asio::co_spawn(ex, ready_ticker(s, st), asio::detached);
  asio::co_spawn(ex, local_reader(s, st), asio::detached);
  asio::co_spawn(ex, local_writer(st), asio::detached);
}

asio::awaitable<void> spawn_local_tunnel(std::shared_ptr<Session> s, std::string id, std::shared_ptr<TunnelSlot> slot) {
  auto ex = co_await asio::this_coro::executor;
  if (s->local_serve) {
    // Within the process, on this strand: the phone server's writes reach the tunnel's reads without a
    // system call or another thread woken.
    auto [ours, theirs] = net::LocalStream::pair(ex);
    if (!s->local_serve(std::move(theirs))) {
      VLOG_WARN("[Relay-Tunnel] 隧道 {} 本地连接失败: {}", id, "phone server not running or refusing");
      auto queued = queue_frame(s, render_tunnel_frame({TunnelFrame::Type::Error, id, "local connect failed: phone server not running"}));
      (void)co_await std::move(queued);
      co_return;
    }
    start_stream(s, std::make_shared<Stream>(ex, id, LocalConn(std::move(ours)), s->limits.stream_chunks, std::move(slot)));
    VLOG_INFO("[Relay-Tunnel] 隧道 {} 已投递本地手机服务", id);
    co_return;
  }
  const auto port = s->local_port ? s->local_port() : std::nullopt;
  if (!port) {
    VLOG_WARN("[Relay-Tunnel] 隧道 {} 本地连接失败（{} 未启动?）: {}", id, "127.0.0.1", "phone server not running");
    auto queued = queue_frame(s, render_tunnel_frame({TunnelFrame::Type::Error, id, "local connect failed: phone server not running"}));
    (void)co_await std::move(queued);
    co_return;
  }
  const std::string target = fmt::format("127.0.0.1:{}", *port);
  beast::tcp_stream connecting(ex);
  // The source port is this process's and recorded as a tunnel's before the connect, so the phone server
  // counts the connection with the relay's tunnels and not with other local clients.
  auto source = std::make_shared<OwnSource>();
  if (auto failed = source->bind(connecting.socket())) {
    VLOG_WARN("[Relay-Tunnel] 隧道 {} 本地连接失败（{}）: {}", id, target, failed.message());
    auto queued = queue_frame(s, render_tunnel_frame({TunnelFrame::Type::Error, id, "local connect failed: " + failed.message()}));
    (void)co_await std::move(queued);
    co_return;
  }
  connecting.expires_after(s->limits.local_connect);
  auto [ec] = co_await connecting.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), *port), kTuple);
  if (ec) {
    VLOG_WARN("[Relay-Tunnel] 隧道 {} 本地连接失败（{} 未启动?）: {}", id, target, ec.message());
    auto queued = queue_frame(s, render_tunnel_frame({TunnelFrame::Type::Error, id, "local connect failed: " + ec.message()}));
    (void)co_await std::move(queued);
    co_return;
  }
  connecting.expires_never();
  tcp::socket socket = connecting.release_socket();
  ErrorCode ignored;
  (void)socket.set_option(tcp::no_delay(true), ignored);
  auto st = std::make_shared<Stream>(ex, id, LocalConn(std::move(socket)), s->limits.stream_chunks, std::move(slot));
  st->source = std::move(source);
  start_stream(s, st);
  VLOG_INFO("[Relay-Tunnel] 隧道 {} 已投递本地 {}", id, target);
}

// The one writer: every frame goes out in queue order within the write limit; a failed or late write marks
// the write direction dead and closes the connection, which ends the session's read.
asio::awaitable<void> frame_writer(std::shared_ptr<Session> s) {
  for (;;) {
    auto [ec, text] = co_await s->outgoing.async_receive(kTuple);
    if (ec) co_return;
    arm_limit(s, &Session::write_timer, &Session::write_round, &Session::writer_dead, s->limits.write);
    auto write = s->ws->write_text(std::move(text));
    const std::error_code wec = co_await std::move(write);
    ++s->write_round;
    s->write_timer.cancel();
    if (wec) {
      s->writer_dead = true;
      s->ws->close_now();
      co_return;
    }
  }
}

}  // namespace tunnel_detail

using tunnel_detail::Session;
using tunnel_detail::frame_writer;
using tunnel_detail::queue_frame;
using tunnel_detail::TunnelSlot;
using tunnel_detail::spawn_local_tunnel;
using tunnel_detail::close_local_tunnel;
using tunnel_detail::abort_reader;
using tunnel_detail::arm_idle;

std::string tunnel_url(std::string_view relay_url, std::string_view device_id, const std::optional<std::string>& lan_ip,
                       std::optional<std::uint16_t> port) {
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
  std::string url = std::string(relay_url) + "/ws/tunnel?device_id=" + std::string(device_id);
  if (lan_ip && port) url += fmt::format("&lan_url=http://{}:{}", *lan_ip, *port);
  return url;
}

asio::awaitable<std::optional<ConnectError>> connect_tunnel_once(std::string url, std::string token,
                                                                 LocalPort local_port, LocalServe local_serve,
                                                                 RelayStateStore& store,
                                                                 TunnelLimits limits, DialOptions dial,
                                                                 SessionHook hook) {
  auto connect = connect_ws_with_keepalive(url, token, dial);
  auto connected = co_await std::move(connect);
  if (!connected) co_return connected.error();
  auto ex = co_await asio::this_coro::executor;
  VLOG_INFO("[Relay-Tunnel] 隧道已连接中继");
  store.set(Channel::Tunnel, Connected{});
  auto s = std::make_shared<Session>(ex, std::move(*connected), limits, std::move(local_port), std::move(local_serve));
  if (hook) {
    hook([weak = std::weak_ptr<Session>(s)] {
      if (auto session = weak.lock()) {
        session->stopping = true;
        session->ws->close_now();
        // A read held back by a full stream queue ends too.
        for (const auto& [id, st] : session->writers) st->bytes.close();
      }
    });
  }
  asio::co_spawn(ex, frame_writer(s), asio::detached);
  // A ping of the relay is heard as well as a message: its heartbeat may be nothing else.
  s->ws->on_control([weak = std::weak_ptr<Session>(s)] {
    if (auto session = weak.lock()) arm_idle(session);
  });

  std::string reason;
  for (;;) {
    arm_idle(s);
    WsRead got = co_await s->ws->read();
    ++s->idle_round;
    s->idle_timer.cancel();
    if (s->stopping) break;
    if (s->idle) {
      reason = render(TextCode::RelayTunnelIdle,
                      {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s->limits.idle).count())});
      break;
    }
    if (s->writer_dead) {
      reason = render(TextCode::RelayTunnelWriterDead);
      break;
    }
    if (got.kind == WsRead::Kind::Eof || got.kind == WsRead::Kind::Closed) {
      reason = render(TextCode::RelayTunnelClosedByPeer);
      break;
    }
    if (got.kind == WsRead::Kind::Error) {
      reason = render(TextCode::RelayTunnelReadFailed, {got.data});
      break;
    }
    if (got.kind != WsRead::Kind::Text) continue;
    auto frame = parse_tunnel_frame(got.data);
    if (!frame) continue;
    switch (frame->type) {
      case TunnelFrame::Type::Open: {
        if (*s->tunnels >= s->limits.tunnels) {
          VLOG_WARN("[Relay-Tunnel] 隧道 {} 被拒绝：已有 {} 条隧道打开", frame->tunnel_id, s->tunnels->load());
          auto queued = queue_frame(s, render_tunnel_frame({TunnelFrame::Type::Error, frame->tunnel_id, "too many tunnels"}));
          (void)co_await std::move(queued);
          break;
        }
        auto slot = std::make_shared<TunnelSlot>(s->tunnels);
        asio::co_spawn(ex, spawn_local_tunnel(s, frame->tunnel_id, std::move(slot)), asio::detached);
        break;
      }
      case TunnelFrame::Type::Data: {
        auto it = s->writers.find(frame->tunnel_id);
        if (it == s->writers.end()) break;
        auto st = it->second;
        auto bytes = session::decode_base64(frame->payload);
        if (!bytes) break;
        // A full queue holds the relay's reads back until the phone server takes the bytes.
        auto [ec] = co_await st->bytes.async_send(ErrorCode(), std::move(*bytes), tunnel_detail::kTuple);
        (void)ec;
        break;
      }
      case TunnelFrame::Type::Close: close_local_tunnel(*s, frame->tunnel_id); break;
      case TunnelFrame::Type::Ready:
      case TunnelFrame::Type::Error: break;
    }
  }
  if (hook) hook(nullptr);
  if (!reason.empty()) VLOG_WARN("[Relay-Tunnel] {}，触发重连", reason);
  std::vector<std::string> ids;
  for (const auto& [id, st] : s->writers) ids.push_back(id);
  for (const auto& id : ids) close_local_tunnel(*s, id);
  // Readers left without a writer entry (their input ended) still hold a connection to the phone server.
  for (const auto& [id, st] : s->readers) abort_reader(st);
  s->readers.clear();
  s->outgoing.close();
  s->ws->close_now();
  co_return std::nullopt;
}

}  // namespace velkor::relay
