// Runs the relay between devices that connect outward by WebSocket and phones that arrive by HTTP
// on a second port. An accepted socket becomes a Conn served by its own coroutine: the device side
// turns it into a task or tunnel Link, the public side checks a caller token and sends the request
// through a Pipe on the device's tunnel. Phone bytes go into the Link's queue, which one writer
// coroutine drains; the Link's reader sorts incoming frames to the Pipe or TaskWait they name.
// Shared state lives in RelayServer::Impl and is touched on a single strand, so it needs no locks;
// only the count of live coroutines has a mutex and the shown counts are atomics. Full queues hold
// the sender back, and stop() cuts the open connections and waits for the coroutines to finish.
#define VLOG_TARGET "velkor::relay_server"
#include "relay_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "net/accept_loop.hpp"
#include "net/admission.hpp"
#include "net/edge_stream.hpp"
#include "net/http_framing.hpp"
#include "net/ws_frames.hpp"
#include "relay_server/caller_claim.hpp"
#include "relay_server/guess_limiter.hpp"
#include "relay_server/pages.hpp"
#include "relay_server/registry.hpp"
#include "relay_wire/frames.hpp"
#include "session/media.hpp"
#include "utils/ascii.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"

namespace velkor::relay_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace server_detail {

// Completes with the error code as part of a tuple, so a cancelled wait is an ordinary result and
// not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A phone's bytes go to its device in data frames of at most this much (what the desktop reads at once).
constexpr std::size_t kChunk = 16 * 1024;
// Request heads and idle devices' connections are read in small pieces (a relay holds thousands of them); a
// device that fills its piece reads larger ones from then.
constexpr std::size_t kSmallRead = 4 * 1024;
constexpr std::size_t kLargeRead = 64 * 1024;
// Frames a device's writer gathers into one write.
constexpr std::size_t kBatch = 64;
// Bounds the bodies the relay reads for itself: those on the device side and the sign-in form.
constexpr std::size_t kFormBytes = 4 * 1024;
// What one write to a phone gathers at most of what its device sent.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr std::string_view kHeartbeatText = R"({"type":"ping"})";

// A condition to wait on, on the service's strand: notify() wakes every coroutine waiting now, and each
// looks at what it waits for again. No coroutine runs between a look and the wait that follows it, so no
// wake-up is lost.
class Signal {
 public:
  // The timer never expires by itself, so a wait ends only through cancel(). It sits behind a
  // shared_ptr so that a copy of a Signal wakes the same waiters; carry_raw relies on this when it
  // hands one to a second coroutine.
  explicit Signal(asio::any_io_executor ex) : timer_(std::make_shared<asio::steady_timer>(ex)) {
    timer_->expires_at(Clock::time_point::max());
  }
  // The error code is dropped because a cancelled wait is the normal wake-up here. It says nothing
  // about why the waiter woke, so callers loop over their own condition.
  asio::awaitable<void> wait() {
    auto [ec] = co_await timer_->async_wait(kTuple);
    (void)ec;
  }
  // As wait(), waking at `deadline` at the latest (the caller looks at the clock).
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    // A second timer is needed because the shared one must stay at its endless expiry for the
    // other waiters.
    asio::steady_timer bound(timer_->get_executor());
    bound.expires_at(deadline);
    // When the deadline passes, the shared timer is cancelled, which wakes every waiter and not
    // only this one; the others look at their condition and wait again. The weak pointer covers a
    // handler that runs after the Signal is gone.
    bound.async_wait([weak = std::weak_ptr<asio::steady_timer>(timer_)](const boost::system::error_code& ec) {
      if (auto timer = weak.lock(); timer && !ec) timer->cancel();
    });
    co_await wait();
    // After an early wake-up the bound must not fire later: a cancelled wait reaches the handler
    // with an error, and the handler then does nothing.
    bound.cancel();
  }
  void notify() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// A status without a case here goes out with the text "Unknown", so a newly used status needs its
// line.
std::string_view reason_of(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// One complete answer made by the relay itself, as opposed to a phone server's answer, which
// carry_answer passes on piece by piece. Content-Length and the fixed headers are added by
// answer_text; `fields` holds only extras such as Location and Set-Cookie.
struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  net::HttpFields fields;
};

Answer json_answer(int status, std::string body) { return Answer{status, "application/json", std::move(body), {}}; }
Answer error_answer(int status, TextCode code, std::initializer_list<std::string_view> params = {}) {
  return json_answer(status, json_error(render(code, params)));
}
Answer html_answer(int status, std::string body) {
  return Answer{status, "text/html; charset=utf-8", std::move(body), {}};
}

std::string answer_text(const Answer& a, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", a.status,
                                reason_of(a.status), a.type, a.body.size());
  // The relay's own pages: nothing cached or framed, nothing loaded from elsewhere.
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
         "form-action 'self'; frame-ancestors 'none'\r\n";
  // Extra fields are written exactly as given, so whoever fills them must keep line breaks out of
  // the values.
  for (const auto& [k, v] : a.fields) out += k + ": " + v + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += a.body;
  return out;
}

std::optional<std::string> bearer_of(const net::HttpHead& head) {
  const auto* value = head.field("Authorization");
  // The length is checked first, so that the seven-character prefix can be compared whole. The
  // scheme matches in any letter case: "bearer  abc " gives "abc".
  if (value == nullptr || value->size() < 7 || !ascii::iequals(std::string_view(*value).substr(0, 7), "Bearer ")) {
    return std::nullopt;
  }
  std::string_view token = std::string_view(*value).substr(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

// What a log line may show of an id a client sent.
std::string shown_id(const std::optional<std::string>& id) {
  // The id comes from the client, so it reaches the log only in the narrow alphabet of a valid id;
  // control characters or endless text become "(none)".
  return id && valid_device_id(*id) ? *id : std::string("(none)");
}

// Bytes read from a connection and not taken yet.
struct InBuffer {
  // Holds consumed bytes too, up to `start`; they go away when everything has been consumed.
  std::string data;
  std::size_t start = 0;
  // The view points into `data`, so it is good only until the buffer is read into, emptied or
  // released.
  std::string_view view() const { return std::string_view(data).substr(start); }
  bool empty() const { return start == data.size(); }
  // `n` must not exceed what view() shows. With 10 bytes held, consume(4) leaves start at 4 and 6
  // bytes in view; consume(6) then empties the buffer and sets start back to 0, so the next read
  // begins at the front and reuses the memory.
  void consume(std::size_t n) {
    start += n;
    if (start == data.size()) {
      data.clear();
      start = 0;
    }
  }
  // Gives the memory back (an assignment of an empty string would keep it).
  void release() {
    std::string().swap(data);
    start = 0;
  }
};

}  // namespace server_detail

// ---- the service's state ---------------------------------------------------------------------------------

namespace server_detail {

using relay::DeviceAnswer;
using relay::TunnelFrame;

struct Link;

// One relayed connection of a phone, under a tunnel id of its device's tunnel.
struct Pipe {
  Pipe(asio::any_io_executor ex, std::string tunnel_id, std::weak_ptr<Link> on)
      : id(std::move(tunnel_id)), link(std::move(on)), changed(ex), drained(ex) {}
  std::string id;
  // Weak, because the link may end while a phone still holds its pipe; users lock it and treat a
  // missing link as a closed tunnel.
  std::weak_ptr<Link> link;
  // Set by the device's "ready" or by its first data frame; open_pipe waits for it.
  bool ready = false;
  std::optional<std::string> refused;  // the device's error frame
  bool device_closed = false;          // the device's side ended
  bool cut = false;                    // the relay gave this phone up (too slow, its tunnel gone)
  std::deque<std::string> in;          // bytes from the device, for the phone
  // The sum of the sizes in `in`. Each place that adds or takes chunks adjusts it as well, since
  // the decision to stop reading the tunnel rests on it.
  std::size_t in_bytes = 0;
  Signal changed;  // the phone's side waits for these
  Signal drained;  // the tunnel's reader waits for the phone to take its bytes
  // Cuts the phone's stream, which also ends a write that is stuck on a slow phone. open_pipe sets
  // it, and release() clears it when the phone lets go of the pipe.
  std::function<void()> cut_phone;
};

// One HTTP caller waiting in post_task. It is woken with `answer` set by take_answer or with
// `lost` set by end_link; with neither set, the waiter goes by the clock and the stop flag.
struct TaskWait {
  explicit TaskWait(asio::any_io_executor ex) : changed(ex) {}
  std::optional<DeviceAnswer> answer;
  bool lost = false;
  Signal changed;
};

struct Conn;

// A device's WebSocket: its task channel or its tunnel.
struct Link {
  enum class Kind { Task, Tunnel };
  Link(Kind k, DeviceRecord rec, std::shared_ptr<Conn> c, asio::any_io_executor ex, std::size_t message_limit)
      : kind(k), device(std::move(rec)), conn(std::move(c)), reader(message_limit), wake(ex), room(ex), beat(ex) {}
  Kind kind;
  DeviceRecord device;  // as it was when the device connected
  std::shared_ptr<Conn> conn;
  net::ClientFrameReader reader;
  struct Out {
    net::WsOpcode op;
    std::string payload;
  };
  // Frames not yet picked up by write_link, oldest first. A single writer takes from it, so frames
  // of two senders never mix on the wire.
  std::deque<Out> out;
  // Payload bytes queued or being written: send() adds them, and write_link subtracts them only
  // once the write has returned. A batch under way therefore still counts against the device's
  // buffer limit.
  std::size_t out_bytes = 0;
  Signal wake;  // the writer waits for frames
  Signal room;  // senders wait for the writer to catch up
  // The heartbeat timer; arm_beat sets it anew after each beat, and end_link cancels it.
  asio::steady_timer beat;
  // When the device last sent bytes of any kind. The heartbeat compares it with the idle limit.
  Clock::time_point heard = Clock::now();
  // Set once, in end_link, and never taken back. Coroutines working on the link check it after
  // each wait.
  bool ended = false;
};

// What the relay holds for one device while it is in use. The registry says which devices may
// connect; this says what is connected now, and forget_if_idle drops it when nothing uses it any
// more.
struct Device {
  std::string id;
  std::shared_ptr<Link> task;
  std::shared_ptr<Link> tunnel;
  // By tunnel id. The phone's Binding holds the same pipe, so clearing this map does not take the
  // pipe away from a phone still using it.
  std::map<std::string, std::shared_ptr<Pipe>> pipes;
  std::map<std::string, std::shared_ptr<TaskWait>> tasks;
  // One count for both tunnel ids and task ids: a phone, a task and another phone get t1, r2-...
  // and t3. It starts at zero again whenever the Device is made anew.
  std::uint64_t next = 0;
  // Phones bound to this device. It is not the size of `pipes`, because end_link empties that map
  // at once while each phone lets go only when its own coroutine reaches release().
  std::size_t callers = 0;
};

struct Conn {
  Conn(std::uint64_t n, net::EdgeStream s, std::string k, bool proxy)
      : id(n), stream(std::move(s)), key(std::move(k)), trusted(proxy), deadline(stream.get_executor()) {}
  std::uint64_t id;
  net::EdgeStream stream;
  // Also the key under which the connection is counted in per_address, so it must stay the same
  // from accepted() to forget().
  std::string key;   // the peer's address as counted
  bool trusted;      // the peer is a trusted proxy
  std::string client;  // the client's address as counted for guesses (the proxy's client's when trusted)
  // Whether the client came over TLS, here or at the trusted proxy; it goes into the cookies the
  // relay sets.
  bool secure = false;
  InBuffer in;
  asio::steady_timer deadline;
};

// A phone connection's place on its device: the pipe its requests go through.
struct Binding {
  std::shared_ptr<Device> device;
  std::shared_ptr<Pipe> pipe;
};

// What the connection's loop does after a request: read the next one, or end the connection. Keep
// requires that the request's body has been read completely, since what follows is parsed as a new
// head.
enum class Next { Keep, Close };

}  // namespace server_detail

using namespace server_detail;
using relay::data_frame;
using relay::parse_device_msg;
using relay::parse_tunnel_frame;
using relay::render_tunnel_frame;
using relay::server_task;

// Held by shared_ptr, because its coroutines use `this` and may outlive the RelayServer; the
// completion handler in spawn() keeps it alive for them.
struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& rt, ServerOptions opts)
      : runtime(rt),
        options(std::move(opts)),
        limits(options.limits),
        strand(asio::make_strand(rt.context())),
        registry(options.data_folder),
        guesses(limits.guesses, limits.guess_window),
        device_acceptor(strand),
        public_acceptor(strand),
        device_pause(strand),
        public_pause(strand) {}

  Runtime& runtime;
  ServerOptions options;
  ServerLimits limits;
  // Everything below that is not atomic or under live_mutex belongs to this strand. Code on
  // another thread has to post to it, as stop() does.
  asio::strand<asio::io_context::executor_type> strand;
  DeviceRegistry registry;
  std::shared_ptr<net::ServerTls> tls;
  GuessLimiter guesses;
  // Compared with the address text the socket reports, so a proxy has to be listed in just that
  // spelling.
  std::set<std::string> trusted;
  tcp::acceptor device_acceptor;
  tcp::acceptor public_acceptor;
  // The accept loops' pause timers; begin_stop cancels them so that a loop waiting to retry
  // notices the stop.
  asio::steady_timer device_pause;
  asio::steady_timer public_pause;
  std::uint16_t device_port = 0;
  std::uint16_t public_port = 0;
  bool stopping = false;
  // When a refusal was last logged; it holds that warning to one a minute over all addresses.
  Clock::time_point refusal_logged{};

  std::uint64_t next_conn = 0;
  // Weak, so the list keeps no connection alive; begin_stop uses it to reach the streams. Its size
  // is the number of connections that counts against the limit.
  std::map<std::uint64_t, std::weak_ptr<Conn>> open;
  std::map<std::string, std::size_t> per_address;
  std::map<std::string, std::shared_ptr<Device>> devices;
  // Phones bound to a pipe over all devices: raised in open_pipe, lowered in release().
  std::size_t pipes_open = 0;
  std::size_t tasks_waiting = 0;

  // Coroutines alive; stop() waits for none.
  std::mutex live_mutex;
  // Signalled whenever a coroutine ends; stop() waits on it for `live` to reach zero.
  std::condition_variable live_idle;
  std::size_t live = 0;
  // Copies of the counts above, for counts() to read from other threads.
  std::atomic<std::size_t> shown_connections{0}, shown_devices{0}, shown_tunnels{0}, shown_tasks{0};

  template <typename Task>
  void spawn(Task&& task) {
    {
      // Counted before the coroutine is handed over, so stop() cannot see zero between the two
      // steps.
      std::lock_guard lock(live_mutex);
      ++live;
    }
    // The handler holds a shared_ptr to the Impl until the coroutine has ended, which lets the
    // member coroutines use a plain `this`. It also runs after an exception, so the count goes
    // down in that case too.
    asio::co_spawn(strand, std::forward<Task>(task), [self = shared_from_this()](std::exception_ptr error) {
      detail::log_detached_failure(error);
      {
        std::lock_guard lock(self->live_mutex);
        --self->live;
      }
      self->live_idle.notify_all();
    });
  }
  // Call it on the strand after a change to one of these four, or counts() shows the old numbers.
  void show_counts() {
    shown_connections = open.size();
    shown_devices = devices.size();
    shown_tunnels = pipes_open;
    shown_tasks = tasks_waiting;
  }

  // ---- connections ------------------------------------------------------------------------------------

  void accepted(bool device_side, tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // A peer that has already gone has no remote address any more; its socket is dropped before
    // anything is counted.
    if (ec || stopping) return;
    const std::string address = remote.address().to_string();
    const bool proxy = trusted.contains(address);
    const std::string key = net::admission_key(address);
    // A trusted proxy is exempt, because many clients share its address. With a limit of 2, the
    // third connection from one address is dropped without an answer. Both ports count together.
    if (!proxy && per_address[key] >= limits.per_address) {
      if (Clock::now() - refusal_logged > std::chrono::seconds(60)) {
        refusal_logged = Clock::now();
        VLOG_WARN("[Relay-Server] connections from {} refused: it holds {} (the limit)", key, per_address[key]);
      }
      return;  // the socket closes here
    }
    ++per_address[key];
    auto conn = std::make_shared<Conn>(++next_conn, net::EdgeStream(std::move(socket), tls), key, proxy);
    // Stands until take_client has read a request's head.
    conn->client = key;
    open.emplace(conn->id, conn);
    show_counts();
    spawn(serve(conn, device_side));
  }

  // The counterpart of the counting in accepted(), to be called once for each connection. The
  // entry of an address is erased at zero, so the map does not grow with every address ever seen.
  void forget(const Conn& conn) {
    open.erase(conn.id);
    if (auto it = per_address.find(conn.key); it != per_address.end() && --it->second == 0) per_address.erase(it);
    show_counts();
  }

  // Cuts the connection when `at` passes (until the next arm() or disarm()).
  static void arm(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
    // Setting a new expiry cancels the wait before it, whose handler then sees an error and cuts
    // nothing. A single deadline is thus in force at a time, and arm() can simply be called again.
    conn->deadline.expires_at(at);
    // The connection owns this timer, so a strong pointer in the handler would keep the connection
    // alive until the deadline.
    conn->deadline.async_wait([weak = std::weak_ptr<Conn>(conn)](const boost::system::error_code& ec) {
      if (auto c = weak.lock(); c && !ec) c->stream.cut();
    });
  }
  static void disarm(const std::shared_ptr<Conn>& conn) { conn->deadline.cancel(); }

  // More bytes into the connection's buffer: false at its end.
  static asio::awaitable<bool> read_more(const std::shared_ptr<Conn>& conn, std::size_t size = 16 * 1024) {
    auto& in = conn->in;
    const std::size_t had = in.data.size();
    // Grows the buffer, reads behind what it already holds, then trims it to what arrived. Earlier
    // views of the buffer are void after this, since the growth may move the text.
    in.data.resize(had + size);
    const std::size_t n = co_await conn->stream.read_some(std::span<char>(in.data.data() + had, size));
    in.data.resize(had + n);
    co_return n > 0;
  }

  enum class HeadFailure { None, Gone, Malformed, TooLarge };

  // The next request's head, read within the bounds: the first request's head within `header` of the
  // connection's start, a later one's first byte within `keep_alive`, and from it its head within `header`.
  asio::awaitable<HeadFailure> read_head(const std::shared_ptr<Conn>& conn, net::HttpFramer& framer, bool first,
                                         Clock::time_point started) {
    if (first) {
      // Counted from the connection's start and not from now, so a slow handshake uses up the same
      // allowance as the head.
      arm(conn, started + limits.header);
    } else if (conn->in.empty()) {
      // Between requests the connection may rest for keep_alive. The shorter header bound begins
      // with the first byte, so an idle connection is tolerated but a head that trickles in is
      // not.
      arm(conn, Clock::now() + limits.keep_alive);
      if (!co_await read_more(conn, kSmallRead)) co_return HeadFailure::Gone;
      arm(conn, Clock::now() + limits.header);
    } else {
      // The next request's first bytes came along with the last one, so there is no idle time to
      // allow.
      arm(conn, Clock::now() + limits.header);
    }
    for (;;) {
      // What is already buffered is parsed before any read; a complete head in the buffer must not
      // wait for bytes that may never come.
      if (!conn->in.empty()) {
        auto taken = framer.feed(conn->in.view());
        if (!taken) {
          disarm(conn);
          co_return taken.error() == net::FramingError::HeadTooLarge ? HeadFailure::TooLarge : HeadFailure::Malformed;
        }
        // Only what the framer took is removed. Body bytes behind the head stay in conn->in, where
        // read_small_body, phone_request and device_upgrade expect them.
        conn->in.consume(*taken);
        if (framer.head_done()) {
          disarm(conn);
          co_return HeadFailure::None;
        }
      }
      if (!co_await read_more(conn, kSmallRead)) co_return HeadFailure::Gone;
    }
  }

  // Writes a whole answer of the relay's own; false when it could not.
  static asio::awaitable<bool> respond(const std::shared_ptr<Conn>& conn, const Answer& answer, bool keep_alive) {
    co_return co_await conn->stream.write(answer_text(answer, keep_alive));
  }

  // Reads the rest of a request the relay answers itself: its body, of at most `limit` bytes. Nothing when
  // it is larger, chunked, or does not come within the header bound.
  asio::awaitable<std::optional<std::string>> read_small_body(const std::shared_ptr<Conn>& conn, net::HttpFramer& framer,
                                                               std::size_t limit) {
    const auto& head = framer.head();
    // A chunked body is turned down because the loop below copies the bytes the framer took as
    // they are, and with chunks that would include the chunk sizes. A declared length over the
    // limit is refused before any of it is read.
    if (head.chunked || head.content_length.value_or(0) > limit) co_return std::nullopt;
    std::string body;
    // One deadline for the whole body, not one for each read.
    arm(conn, Clock::now() + limits.header);
    while (!framer.done()) {
      if (conn->in.empty() && !co_await read_more(conn)) co_return std::nullopt;
      auto taken = framer.feed(conn->in.view());
      if (!taken) co_return std::nullopt;
      body.append(conn->in.view().substr(0, *taken));
      conn->in.consume(*taken);
    }
    disarm(conn);
    co_return body;
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn, bool device_side) {
    const auto started = Clock::now();
    arm(conn, started + limits.header);
    // Shares the header allowance armed above, so the handshake and the first head together have
    // to fit into it.
    const bool shaken = co_await conn->stream.handshake(limits.header);
    conn->secure = conn->stream.secure();
    if (shaken && !stopping) {
      if (device_side) {
        co_await serve_devices(conn, started);
      } else {
        co_await serve_phones(conn, started);
      }
    }
    disarm(conn);
    // The connection is counted until its stream has finished, so closing connections still use up
    // their address's share.
    co_await conn->stream.finish(std::chrono::seconds(1));
    forget(*conn);
  }

  // The client a request comes from: the proxy's last X-Forwarded-For entry when the peer is trusted.
  void take_client(Conn& conn, const net::HttpHead& head) {
    // Worked out anew for each request, since a proxy may send several clients' requests over one
    // connection.
    conn.client = conn.key;
    conn.secure = conn.stream.secure();
    if (!conn.trusted) return;
    if (const auto* forwarded = head.field("X-Forwarded-For")) {
      std::string_view last = *forwarded;
      // From "a, b" this takes "b", the entry the nearest proxy added itself; those before it may
      // be whatever the client sent. An empty last entry leaves the proxy's own address in place.
      if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
      while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
      while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
      if (!last.empty()) conn.client = net::admission_key(last);
    }
    // The proxy's word can only raise this: a connection that reached the relay over TLS stays
    // secure whatever the field says.
    if (const auto* proto = head.field("X-Forwarded-Proto")) conn.secure = conn.secure || ascii::iequals(*proto, "https");
  }

  // ---- the device side --------------------------------------------------------------------------------

  asio::awaitable<void> serve_devices(std::shared_ptr<Conn> conn, Clock::time_point started) {
    bool first = true;
    while (!stopping) {
      // A fresh framer for each request; bytes read beyond the last one are not lost, as they stay
      // in conn->in.
      net::HttpFramer framer(net::HttpFramer::Side::Request, limits.header_bytes, std::uint64_t{kFormBytes});
      const auto failed = co_await read_head(conn, framer, first, started);
      first = false;
      if (failed == HeadFailure::Malformed) (void)co_await respond(conn, error_answer(400, TextCode::RelayServerBadRequest), false);
      if (failed == HeadFailure::TooLarge) (void)co_await respond(conn, error_answer(431, TextCode::RelayServerBadRequest), false);
      if (failed != HeadFailure::None) co_return;
      const net::HttpHead head = framer.head();
      take_client(*conn, head);
      const std::string_view path = head.path();
      // After an upgrade attempt the connection carries frames or has been answered with a close,
      // so it never returns to this loop.
      if (path == "/ws/device" || path == "/ws/tunnel") {
        co_await device_upgrade(conn, head, path == "/ws/device" ? Link::Kind::Task : Link::Kind::Tunnel);
        co_return;
      }
      // The body is read even where it is not used: left in the stream, it would be taken for the
      // next request's head.
      auto body = co_await read_small_body(conn, framer, kFormBytes);
      if (!body) {
        (void)co_await respond(conn, error_answer(413, TextCode::RelayServerBodyTooLarge), false);
        co_return;
      }
      Answer answer = path == "/admin/rotate-caller-token" ? rotate(*conn, head)
                                                            : error_answer(404, TextCode::RelayServerNotFound);
      const bool keep = head.keep_alive && !stopping;
      if (!co_await respond(conn, answer, keep) || !keep) co_return;
    }
  }

  Answer rotate(Conn& conn, const net::HttpHead& head) {
    if (head.method != "POST") return error_answer(405, TextCode::RelayServerNotFound);
    // Looked at before the token, so a client that is held off learns nothing about whether its
    // token was right.
    if (auto left = guesses.held_off(conn.client, Clock::now())) {
      return error_answer(429, TextCode::RelayServerTooManyGuesses, {std::to_string(left->count())});
    }
    const auto* token = head.field("X-Relay-Token");
    // A request without a token counts as a failed guess, like one with a wrong token.
    if (token == nullptr || token->empty()) {
      guesses.failed(conn.client, Clock::now());
      return error_answer(401, TextCode::RelayServerDeviceRefused);
    }
    auto rotated = registry.rotate_caller(*token);
    if (!rotated) {
      // Only an unknown token counts as a guess. Other errors, such as a device file that cannot
      // be written, are the relay's own and answer 500.
      if (rotated.error().code == TextCode::RelayServerDeviceTokenUnknown) {
        guesses.failed(conn.client, Clock::now());
        VLOG_WARN("[Relay-Server] caller-token rotation refused from {}: no device has that token", conn.client);
        return error_answer(401, TextCode::RelayServerDeviceRefused);
      }
      VLOG_ERROR("[Relay-Server] caller-token rotation failed: {}", rotated.error().text());
      return json_answer(500, json_error(rotated.error().text()));
    }
    const auto& [device, caller] = *rotated;
    VLOG_INFO("[Relay-Server] device {} ({}) has a new caller token; its phones sign in again", device.id, device.name);
    // Phones let in with the old token lose what they hold open.
    if (auto it = devices.find(device.id); it != devices.end()) {
      // give_up leaves the pipe in the map, so the loop may run over the map itself; each phone's
      // coroutine removes its own pipe later.
      for (const auto& [id, pipe] : it->second->pipes) give_up(*it->second, pipe);
    }
    Json j = Json::object();
    j["caller_token"] = caller;
    return json_answer(200, j.dump());
  }

  // The head is taken by value, so it lasts as long as this coroutine, which runs until the device
  // disconnects.
  asio::awaitable<void> device_upgrade(std::shared_ptr<Conn> conn, net::HttpHead head, Link::Kind kind) {
    const std::string what = kind == Link::Kind::Task ? "task channel" : "tunnel";
    const auto* upgrade = head.field("Upgrade");
    const auto* version = head.field("Sec-WebSocket-Version");
    const auto* key = head.field("Sec-WebSocket-Key");
    const auto accept = key ? net::websocket_accept(*key) : std::nullopt;
    // A body is not allowed, because whatever follows the head is read as WebSocket frames.
    if (head.method != "GET" || !head.upgrade || upgrade == nullptr || !ascii::iequals(*upgrade, "websocket") ||
        version == nullptr || *version != "13" || !accept || head.chunked || head.content_length.value_or(0) != 0) {
      (void)co_await respond(conn, error_answer(400, TextCode::RelayServerNotUpgrade), false);
      co_return;
    }
    if (auto left = guesses.held_off(conn->client, Clock::now())) {
      const Answer held = error_answer(429, TextCode::RelayServerTooManyGuesses, {std::to_string(left->count())});
      (void)co_await respond(conn, held, false);
      co_return;
    }
    const auto id = query_value(head.target, "device_id");
    const auto token = bearer_of(head);
    const auto record = id ? registry.find(*id) : std::nullopt;
    if (!record || !token || !token_matches(*token, record->token_hash)) {
      // An unknown id, a missing token and a wrong token get the same answer and the same count,
      // so the answer does not tell which ids exist.
      guesses.failed(conn->client, Clock::now());
      VLOG_WARN("[Relay-Server] {} refused from {}: device {} not known with that token", what, conn->client,
                shown_id(id));
      (void)co_await respond(conn, error_answer(401, TextCode::RelayServerDeviceRefused), false);
      co_return;
    }
    // The limit applies only to a device that is not here yet. When the relay is full, a device
    // with its task channel open can still add its tunnel.
    if (!devices.contains(record->id) && devices.size() >= limits.devices) {
      (void)co_await respond(conn, error_answer(503, TextCode::RelayServerServiceFull), false);
      co_return;
    }
    auto link = std::make_shared<Link>(kind, *record, conn, strand, limits.device_message);
    auto& device = devices[record->id];
    if (!device) {
      device = std::make_shared<Device>();
      device->id = record->id;
    }
    auto& slot = kind == Link::Kind::Task ? device->task : device->tunnel;
    // A device that connects again replaces what it had: the old connection is dead or soon will be.
    if (slot) end_link(slot);
    slot = link;
    show_counts();
    // The link is in place before the device learns it is connected: what it is sent from then on finds it.
    const std::string switched = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                                 "Connection: Upgrade\r\nSec-WebSocket-Accept: " + *accept + "\r\n\r\n";
    // The answer is written directly and not through the queue; frames queued meanwhile stay
    // there, because the writer starts only after this has gone out.
    if (!co_await conn->stream.write(switched) || stopping) {
      end_link(link);
      co_return;
    }
    VLOG_INFO("[Relay-Server] device {} ({}) {} connected from {}", record->id, record->name, what, conn->client);
    // The writer runs beside the reader below, so a reader held back by a slow phone does not stop
    // what goes to the device.
    spawn(write_link(link));
    arm_beat(link);
    co_await read_link(link);
    // Does nothing if the writer, the heartbeat or a newer connection has already ended the link.
    end_link(link);
    VLOG_INFO("[Relay-Server] device {} ({}) {} disconnected", record->id, record->name, what);
  }

  // Queues without looking at the buffer limit, so it never waits and can be called from handlers
  // that are no coroutines. That suits pings, closes and other short frames; a phone's bytes go
  // through send_when_room.
  void send(Link& link, net::WsOpcode op, std::string payload) {
    if (link.ended) return;
    link.out_bytes += payload.size();
    link.out.push_back({op, std::move(payload)});
    link.wake.notify();
  }

  // Queues a text once the device's queue has room: false when its connection ended.
  asio::awaitable<bool> send_when_room(std::shared_ptr<Link> link, std::string text) {
    while (!link->ended && link->out_bytes > limits.device_buffer) co_await link->room.wait();
    // The link may have ended during the wait. The limit is compared before the text is added, so
    // the queue can pass it by one text: with a limit of 100 and 90 queued, a text of 40 still
    // goes in and makes 130.
    if (link->ended) co_return false;
    send(*link, net::WsOpcode::Text, std::move(text));
    co_return true;
  }

  // A phone's bytes to its device, in data frames.
  asio::awaitable<bool> send_bytes(std::shared_ptr<Link> link, const std::string& id, std::string_view bytes) {
    // 40 KiB go out as frames of 16, 16 and 8 KiB. `bytes` is only a view and is used across
    // waits, so the caller must leave the buffer behind it untouched until this returns.
    while (!bytes.empty()) {
      const auto piece = bytes.substr(0, kChunk);
      if (!co_await send_when_room(link, data_frame(id, piece))) co_return false;
      bytes.remove_prefix(piece.size());
    }
    co_return true;
  }

  asio::awaitable<void> write_link(std::shared_ptr<Link> link) {
    // Kept outside the loop so that their memory is reused from one batch to the next.
    std::vector<Link::Out> batch;
    std::vector<net::FrameHead> heads;
    std::vector<asio::const_buffer> buffers;
    while (!link->ended) {
      if (link->out.empty()) {
        co_await link->wake.wait();
        continue;
      }
      batch.clear();
      std::size_t bytes = 0;
      // Takes what is there, up to 64 frames, and does not wait for more; a single ping goes out
      // at once.
      while (!link->out.empty() && batch.size() < kBatch) {
        bytes += link->out.front().payload.size();
        batch.push_back(std::move(link->out.front()));
        link->out.pop_front();
      }
      heads.clear();
      buffers.clear();
      // All heads are made before the first buffer is: the buffers point into `heads`, and a later
      // push_back could move it.
      for (const auto& item : batch) heads.push_back(net::frame_head(item.op, item.payload.size()));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        buffers.emplace_back(heads[i].bytes.data(), heads[i].size);
        // A frame without a payload, such as a ping, is its head alone.
        if (!batch[i].payload.empty()) buffers.emplace_back(batch[i].payload.data(), batch[i].payload.size());
      }
      // A device that takes nothing for this long is gone; its connection ends.
      asio::steady_timer bound(strand);
      bound.expires_after(limits.device_write);
      bound.async_wait([weak = std::weak_ptr<Link>(link)](const boost::system::error_code& ec) {
        // Cutting the stream makes the pending write return false, which ends the loop below.
        if (auto l = weak.lock(); l && !ec) l->conn->stream.cut();
      });
      const bool written = co_await link->conn->stream.write(buffers);
      bound.cancel();
      // Subtracted only now, so senders waiting for room see memory that is really free, and not
      // bytes still being written.
      link->out_bytes -= bytes;
      link->room.notify();
      if (!written) break;
    }
    // Reached after a failed write as well, where this is what tells the tasks and phones that the
    // device is gone.
    end_link(link);
  }

  // Every heartbeat period: a device silent for too long is given up; otherwise a ping (answered by the
  // device's WebSocket by itself) and, on the tunnel, a text heartbeat the desktop counts as traffic.
  void arm_beat(const std::shared_ptr<Link>& link) {
    // Good for one beat; the handler arms the next one at its end, so every early return in it
    // also ends the heartbeat.
    link->beat.expires_after(limits.heartbeat);
    // Both pointers are weak, so a waiting timer keeps neither the link nor the service alive.
    link->beat.async_wait([weak = std::weak_ptr<Link>(link), self = weak_from_this()](const boost::system::error_code& ec) {
      auto l = weak.lock();
      auto impl = self.lock();
      if (ec || !l || !impl || l->ended) return;
      // While a task runs the desktop reads nothing of its task channel (its answer is what it sends next),
      // so that channel's silence is no sign of a dead connection then.
      bool running_task = false;
      if (l->kind == Link::Kind::Task) {
        auto d = impl->devices.find(l->device.id);
        // The link must still be the device's current task channel; a replaced one gets no grace
        // from tasks sent over its successor.
        running_task = d != impl->devices.end() && d->second->task == l && !d->second->tasks.empty();
      }
      // Moves the mark forward, so that the idle time is counted afresh once the task is done.
      if (running_task) l->heard = Clock::now();
      // Checked only on a beat, so a dead device may stay up to one period over the limit. With
      // beats every 20 s and a limit of 60 s, a device last heard at second 1 passes at 60 (59 s
      // of silence) and is given up at 80.
      if (Clock::now() - l->heard > impl->limits.device_idle) {
        VLOG_WARN("[Relay-Server] device {} sent nothing for {} s: its connection is given up", l->device.id,
                  std::chrono::duration_cast<std::chrono::seconds>(impl->limits.device_idle).count());
        impl->end_link(l);
        return;
      }
      // A device removed by the operator, or whose token was replaced, is disconnected.
      const auto now = impl->registry.find(l->device.id);
      // Compares only the token's hash, so a device whose name was changed in the file stays
      // connected.
      if (!now || now->token_hash != l->device.token_hash) {
        VLOG_INFO("[Relay-Server] device {} is no longer in the device list (or has another token): disconnected",
                  l->device.id);
        impl->end_link(l);
        return;
      }
      impl->send(*l, net::WsOpcode::Ping, {});
      if (l->kind == Link::Kind::Tunnel) impl->send(*l, net::WsOpcode::Text, std::string(kHeartbeatText));
      impl->arm_beat(l);
    });
  }

  asio::awaitable<void> read_link(std::shared_ptr<Link> link) {
    auto& conn = *link->conn;
    std::vector<char> buffer(kSmallRead);
    std::vector<net::ClientControl> controls;
    std::vector<net::ClientMessage> messages;
    // Bytes the device sent right behind its upgrade request.
    std::string early(conn.in.view());
    // Gives the head buffer back, since a link reads into its own buffer from here on and may stay
    // open for long.
    conn.in.release();
    bool first = true;
    while (!link->ended) {
      std::span<const char> got;
      bool filled = false;
      // Those early bytes are handled as if they were the first read; waiting for the socket first
      // could leave a complete frame lying there.
      if (first && !early.empty()) {
        got = std::span<const char>(early.data(), early.size());
      } else {
        const std::size_t n = co_await conn.stream.read_some(std::span<char>(buffer.data(), buffer.size()));
        if (n == 0) break;
        got = std::span<const char>(buffer.data(), n);
        // A read that fills the buffer exactly suggests that more is waiting.
        filled = n == buffer.size();
      }
      first = false;
      // Counts any bytes, also a pong or part of a frame, so an idle device is kept by answering
      // pings.
      link->heard = Clock::now();
      controls.clear();
      messages.clear();
      // An error does not end the loop here: the frames completed before it are handled first, and
      // `fed` is looked at afterwards.
      auto fed = link->reader.feed(got, controls, messages);
      for (auto& control : controls) {
        if (control.kind == net::ClientControl::Kind::Ping) {
          send(*link, net::WsOpcode::Pong, std::move(control.payload));
        } else {
          // The device closes: its close is answered and the connection ends once that has gone out.
          send(*link, net::WsOpcode::Close, control.code ? net::close_payload(*control.code) : std::string());
          co_await flush(link);
          co_return;
        }
      }
      for (auto& message : messages) {
        if (!message.text) continue;
        if (link->kind == Link::Kind::Task) {
          take_answer(*link, message.payload);
        } else {
          // Waited for on purpose: while take_frame is held back by a slow phone, nothing more is
          // read from the tunnel, and the device's own sending comes to a halt.
          co_await take_frame(link, message.payload);
        }
        // The link may have ended while a frame was waiting; the messages left then have no one to
        // go to.
        if (link->ended) co_return;
      }
      // A device that filled the small buffer is busy: it reads into the large one from now on.
      if (filled && buffer.size() < kLargeRead) buffer.resize(kLargeRead);
      if (!fed) {
        const bool too_long = fed.error() == net::FrameError::MessageTooLong;
        VLOG_WARN("[Relay-Server] device {}: {}; its connection ends", link->device.id, net::to_string(fed.error()));
        // The WebSocket close codes: 1009 for a message that is too big, 1002 for a protocol
        // error.
        send(*link, net::WsOpcode::Close, net::close_payload(too_long ? 1009 : 1002));
        co_await flush(link);
        co_return;
      }
    }
  }

  // Waits (bounded by the write limit) until what is queued for the device has gone out.
  asio::awaitable<void> flush(std::shared_ptr<Link> link) {
    const auto deadline = Clock::now() + limits.device_write;
    while (!link->ended && !link->out.empty() && Clock::now() < deadline) co_await link->room.wait_until(deadline);
  }

  // Hands a device's answer to the HTTP caller waiting for it. Text that does not parse, and an
  // answer to a task nobody waits for any more, are dropped without ending the link.
  void take_answer(Link& link, std::string_view text) {
    auto answer = parse_device_msg(text);
    if (!answer) return;
    auto device = devices.find(link.device.id);
    // Only the device's current task channel may answer; what a replaced one still sends is
    // ignored.
    if (device == devices.end() || device->second->task.get() != &link) return;
    auto waiting = device->second->tasks.find(answer->task_id);
    if (waiting == device->second->tasks.end()) return;
    waiting->second->answer = std::move(*answer);
    waiting->second->changed.notify();
    // Removed at once, so a second answer with the same id finds nothing and cannot overwrite the
    // first. post_task's own erase then has nothing to do.
    device->second->tasks.erase(waiting);
  }

  asio::awaitable<void> take_frame(std::shared_ptr<Link> link, std::string_view text) {
    // A data frame as the desktop writes it is taken where it lies, its bytes decoded straight from it.
    std::optional<TunnelFrame> frame;
    // Tried first because data frames carry the bulk of the traffic. If it gives nothing, the
    // general parser decides, so a data frame written in another form still gets through.
    auto compact = relay::decode_compact_data(text);
    if (!compact) {
      frame = parse_tunnel_frame(text);
      if (!frame) co_return;
    }
    auto it = devices.find(link->device.id);
    // Frames count only while this link is the device's tunnel.
    if (it == devices.end() || it->second->tunnel != link) co_return;
    auto device = it->second;
    auto found = device->pipes.find(compact ? std::string(compact->tunnel_id) : frame->tunnel_id);
    // An id this relay never opened, or one already gone, changes nothing.
    if (found == device->pipes.end()) co_return;
    auto pipe = found->second;
    switch (compact ? TunnelFrame::Type::Data : frame->type) {
      case TunnelFrame::Type::Ready:
        if (!pipe->ready) {
          pipe->ready = true;
          pipe->changed.notify();
        }
        break;
      case TunnelFrame::Type::Error:
        // Also marks the device's side as closed, so an error that comes after "ready" ends the
        // pipe just as a close does.
        pipe->refused = frame->payload;
        pipe->device_closed = true;
        pipe->changed.notify();
        break;
      case TunnelFrame::Type::Close:
        pipe->device_closed = true;
        pipe->changed.notify();
        break;
      case TunnelFrame::Type::Data: {
        std::string bytes;
        if (compact) {
          bytes = std::move(compact->bytes);
        } else {
          auto decoded = session::decode_base64(frame->payload);
          if (!decoded) break;
          bytes = std::move(*decoded);
        }
        // Bytes behind the device's own close, or for a phone that was given up, are dropped;
        // queueing them would fill a buffer that nobody empties.
        if (pipe->device_closed || pipe->cut) break;
        // Data is traffic: a desktop that skipped "ready" has its connection open all the same.
        pipe->ready = true;
        pipe->in_bytes += bytes.size();
        pipe->in.push_back(std::move(bytes));
        pipe->changed.notify();
        // The chunk is already queued at this point, so the buffer can exceed its limit by one
        // frame.
        if (pipe->in_bytes > limits.caller_buffer) co_await hold_back(link, device, pipe);
        break;
      }
      case TunnelFrame::Type::Open: break;  // the relay's to send, not the device's
    }
  }

  // The phone behind `pipe` is behind: the tunnel is read no further until it catches up, at most for
  // `slow_caller`; then that phone is given up so the device's other phones go on.
  asio::awaitable<void> hold_back(std::shared_ptr<Link> link, std::shared_ptr<Device> device, std::shared_ptr<Pipe> pipe) {
    const auto deadline = Clock::now() + limits.slow_caller;
    // Reading stops above the limit but goes on only at half of it, so the two sides do not take
    // turns for every chunk. With a limit of 1000 bytes it stops at 1001 and resumes at 500. The
    // places that take from the pipe notify `drained` at that same half; change them together.
    while (!link->ended && !pipe->cut && pipe->in_bytes > limits.caller_buffer / 2 && Clock::now() < deadline) {
      co_await pipe->drained.wait_until(deadline);
    }
    // Tells a phone that caught up, or a link that ended, from a deadline that passed with the
    // phone still behind.
    if (link->ended || pipe->cut || pipe->in_bytes <= limits.caller_buffer / 2) co_return;
    VLOG_WARN("[Relay-Server] device {}: a phone took nothing for {} s; it is cut so the device's others go on",
              device->id, std::chrono::duration_cast<std::chrono::seconds>(limits.slow_caller).count());
    give_up(*device, pipe);
  }

  // Ends a phone's relayed connection from the relay's side: the device is told, the phone cut.
  void give_up(Device& device, const std::shared_ptr<Pipe>& pipe) {
    // Lets it be called again for the same pipe without a second close to the device. It does not
    // touch the device's map or the counts; those are settled in release(), when the phone's
    // coroutine ends.
    if (pipe->cut) return;
    pipe->cut = true;
    // No close frame goes out when the device has already ended its side.
    if (!pipe->device_closed) {
      if (auto link = pipe->link.lock()) send(*link, net::WsOpcode::Text, render_tunnel_frame({TunnelFrame::Type::Close, pipe->id, {}}));
    }
    pipe->device_closed = true;
    // What the phone has not taken yet is thrown away, which also brings in_bytes below the mark
    // for a tunnel reader in hold_back.
    pipe->in.clear();
    pipe->in_bytes = 0;
    pipe->changed.notify();
    pipe->drained.notify();
    if (pipe->cut_phone) pipe->cut_phone();
    (void)device;
  }

  // The single way a link ends, whether the reader, the writer, the heartbeat or a new connection
  // asks for it; only the first call does anything.
  void end_link(const std::shared_ptr<Link>& link) {
    if (link->ended) return;
    link->ended = true;
    link->beat.cancel();
    // Makes reads and writes pending on the stream return, so the reader and the writer leave
    // their loops.
    link->conn->stream.cut();
    // Wakes the writer and the waiting senders; `ended` is set before this, so they find it on
    // their next look.
    link->wake.notify();
    link->room.notify();
    auto it = devices.find(link->device.id);
    if (it == devices.end()) return;
    auto device = it->second;
    // Compared by pointer, so a link that is no longer in its slot does not clear the one that
    // took its place.
    if (device->task == link) {
      device->task.reset();
      for (auto& [id, waiting] : device->tasks) {
        // Ends the wait of these callers now, instead of leaving them to run into the task
        // timeout.
        waiting->lost = true;
        waiting->changed.notify();
      }
      device->tasks.clear();
    }
    if (device->tunnel == link) {
      device->tunnel.reset();
      const auto pipes = device->pipes;
      for (const auto& [id, pipe] : pipes) {
        // Set before give_up, so that it queues no close frame for a tunnel that is gone.
        pipe->device_closed = true;
        give_up(*device, pipe);
      }
      // The phones keep their pipes through their Bindings, and release() copes with a pipe that
      // is no longer in the map.
      device->pipes.clear();
    }
    forget_if_idle(device);
  }

  void forget_if_idle(const std::shared_ptr<Device>& device) {
    // All four have to be empty. A phone that still holds a Binding counts in `callers`, so the
    // Device stays in the map until that phone has let go.
    if (!device->task && !device->tunnel && device->callers == 0 && device->tasks.empty()) devices.erase(device->id);
    show_counts();
  }

  // ---- the public side --------------------------------------------------------------------------------

  asio::awaitable<void> serve_phones(std::shared_ptr<Conn> conn, Clock::time_point started) {
    // Outlives the single request: a phone that keeps its connection sends the next request
    // through the same tunnel id, without another open and ready.
    Binding bound;
    bool first = true;
    while (!stopping) {
      net::HttpFramer framer(net::HttpFramer::Side::Request, limits.header_bytes, limits.body_bytes);
      const auto failed = co_await read_head(conn, framer, first, started);
      first = false;
      if (failed == HeadFailure::Malformed) (void)co_await respond(conn, error_answer(400, TextCode::RelayServerBadRequest), false);
      if (failed == HeadFailure::TooLarge) (void)co_await respond(conn, error_answer(431, TextCode::RelayServerBadRequest), false);
      // Leaves through the end of the function and not by co_return, so that the binding is
      // released.
      if (failed != HeadFailure::None) break;
      take_client(*conn, framer.head());
      if (co_await phone_request(conn, framer, bound) == Next::Close) break;
    }
    release(bound);
  }

  void release(Binding& bound) {
    // A Binding that never got a pipe, or was released before, needs nothing; this makes a second
    // call harmless.
    if (!bound.pipe) return;
    auto& device = *bound.device;
    // The pipe is missing here when the tunnel ended first and end_link emptied the map. The
    // counts below must still go down in that case, so they stand outside this block.
    if (auto it = device.pipes.find(bound.pipe->id); it != device.pipes.end() && it->second == bound.pipe) {
      // The device hears of the close only if it has not ended its side itself.
      if (!bound.pipe->device_closed) {
        if (auto link = bound.pipe->link.lock()) {
          send(*link, net::WsOpcode::Text, render_tunnel_frame({TunnelFrame::Type::Close, bound.pipe->id, {}}));
        }
      }
      device.pipes.erase(it);
    }
    // Others may still hold the pipe, and the phone's connection may go on with a new one; giving
    // up the old pipe later must not cut that connection.
    bound.pipe->cut_phone = nullptr;
    bound.pipe->drained.notify();
    --pipes_open;
    --device.callers;
    forget_if_idle(bound.device);
    bound = Binding{};
  }

  // Answers a request the relay refuses, then keeps the connection only when nothing of the request is
  // left to read.
  asio::awaitable<Next> refuse(const std::shared_ptr<Conn>& conn, const net::HttpHead& head, Answer answer) {
    // The relay does not read a refused request's body. If there is one, the connection has to
    // close, or the body would be parsed as the next request.
    const bool nothing_left = !head.chunked && head.content_length.value_or(0) == 0;
    const bool keep = head.keep_alive && nothing_left && !stopping;
    if (!co_await respond(conn, answer, keep) || !keep) co_return Next::Close;
    co_return Next::Keep;
  }

  Answer refusal(const net::HttpHead& head, int status, TextCode code, std::initializer_list<std::string_view> params = {}) {
    // A browser that opens a page gets a readable page; scripts and apps get the same text as
    // JSON.
    if (is_navigation(head)) return html_answer(status, notice_page(render(code, params)));
    return error_answer(status, code, params);
  }

  // The device and its caller token checked; the refusal to answer when they are not good.
  std::optional<Answer> check_caller(Conn& conn, const net::HttpHead& head, const CallerClaim& claim) {
    if (auto left = guesses.held_off(conn.client, Clock::now())) {
      return refusal(head, 429, TextCode::RelayServerTooManyGuesses, {std::to_string(left->count())});
    }
    // No guess is counted here, as nothing was tried. The start page shows the form as a normal
    // answer, while other pages show it with status 400.
    if (!claim.device) {
      if (is_navigation(head)) return html_answer(head.path() == "/" ? 200 : 400, sign_in_page("", ""));
      return error_answer(400, TextCode::RelayServerNoDevice);
    }
    const auto record = registry.find(*claim.device);
    // An empty caller_hash means the device never asked for a caller token, so no phone can be let
    // in yet. A device that is not in the list ends in the same refusal as a wrong token.
    if (record && !record->caller_hash.empty() && claim.token && token_matches(*claim.token, record->caller_hash)) {
      return std::nullopt;
    }
    // Only a token that was presented and did not match counts as a guess; a phone that merely has
    // none yet is shown the sign-in form.
    if (claim.token) {
      guesses.failed(conn.client, Clock::now());
      VLOG_WARN("[Relay-Server] a phone's caller token for device {} refused from {}", shown_id(claim.device), conn.client);
    }
    Answer answer = is_navigation(head)
                        ? html_answer(403, sign_in_page(*claim.device, claim.token ? render(TextCode::RelayServerCallerRefused) : ""))
                        : error_answer(403, TextCode::RelayServerCallerRefused);
    // Makes the browser drop the cookie that was just refused, so that it does not send it again
    // and run up failed guesses.
    if (claim.cookie_for_device) answer.fields.emplace_back("Set-Cookie", forget_caller_cookie(*claim.device, conn.secure));
    return answer;
  }

  asio::awaitable<Next> phone_request(std::shared_ptr<Conn> conn, net::HttpFramer& framer, Binding& bound) {
    // A copy, because the framer goes on working through the body while the head is still needed
    // for the answer.
    const net::HttpHead head = framer.head();
    const std::string_view path = head.path();
    // The relay's own two paths come first: sign_in takes its claim from the form and not from the
    // head, and both check the caller themselves.
    if (path == "/_relay/sign-in") co_return co_await sign_in(conn, framer);
    if (path == "/_relay/task") co_return co_await post_task(conn, framer);
    const CallerClaim claim = read_claim(head);
    if (auto refused = check_caller(*conn, head, claim)) co_return co_await refuse(conn, head, std::move(*refused));
    const std::string& id = *claim.device;
    if (claim.from == CallerClaim::From::Query && is_navigation(head)) {
      // A page opened from the desktop's code: the token goes into a cookie and out of the address.
      Answer moved = html_answer(303, "");
      moved.fields.emplace_back("Location", without_query_key(head.target, kCallerQuery));
      moved.fields.emplace_back("Set-Cookie", caller_cookie(id, *claim.token, conn->secure));
      co_return co_await refuse(conn, head, std::move(moved));
    }
    // A valid token is not enough: `devices` holds only what is connected, and a device with just
    // its task channel open cannot serve pages either.
    auto found = devices.find(id);
    if (found == devices.end() || !found->second->tunnel) {
      co_return co_await refuse(conn, head, refusal(head, 503, TextCode::RelayServerDeviceOffline));
    }
    auto device = found->second;
    // The kept pipe is of no use when this request names another device, or when the old tunnel
    // ended between two requests. Releasing it first also frees its place before the limit below
    // is checked.
    if (bound.pipe && (bound.device != device || bound.pipe->device_closed || bound.pipe->cut)) release(bound);
    if (!bound.pipe) {
      // Applies to new pipes only; a phone that already has one goes on when the device is full.
      if (device->callers >= limits.callers_per_device) {
        co_return co_await refuse(conn, head, refusal(head, 503, TextCode::RelayServerDeviceBusy));
      }
      if (auto opened = co_await open_pipe(conn, device, bound)) co_return co_await refuse(conn, head, std::move(*opened));
    }
    auto pipe = bound.pipe;
    auto link = pipe->link.lock();
    if (!link || link->ended) co_return Next::Close;
    // The request as the phone server gets it, then its body as it comes.
    if (!co_await send_bytes(link, pipe->id, net::render_head(forwarded_head(head)))) co_return Next::Close;
    // Nothing happens here for a request whose body is empty or already complete.
    while (!framer.done()) {
      if (conn->in.empty()) {
        // Bounds each wait for more of the body, not the body as a whole, so a long upload may
        // take its time as long as bytes keep coming.
        arm(conn, Clock::now() + limits.keep_alive);
        const bool more = co_await read_more(conn);
        disarm(conn);
        if (!more) co_return Next::Close;
      }
      auto taken = framer.feed(conn->in.view());
      if (!taken) {
        const bool large = taken.error() == net::FramingError::BodyTooLarge;
        // Released before the answer is written, which tells the device to close its side instead
        // of waiting for the rest of a body that will not come.
        release(bound);
        (void)co_await respond(conn, large ? error_answer(413, TextCode::RelayServerBodyTooLarge)
                                           : error_answer(400, TextCode::RelayServerBadRequest), false);
        co_return Next::Close;
      }
      if (*taken == 0) {
        // A chunk's head cut in two: more bytes first.
        if (!co_await read_more(conn)) co_return Next::Close;
        continue;
      }
      // The bytes go on as the framer took them, a chunked body with its chunk sizes, matching the
      // framing the head declares. They are consumed only after sending, because the view points
      // into the buffer.
      if (!co_await send_bytes(link, pipe->id, conn->in.view().substr(0, *taken))) co_return Next::Close;
      conn->in.consume(*taken);
    }
    co_return co_await carry_answer(conn, head, bound);
  }

  // Opens a tunnel id for the phone's connection and waits for the device's "ready"; the refusal to
  // answer when it does not come.
  asio::awaitable<std::optional<Answer>> open_pipe(std::shared_ptr<Conn> conn, std::shared_ptr<Device> device, Binding& bound) {
    auto link = device->tunnel;
    // Ids run t1, t2 and so on for one Device, with gaps where the shared count went to a task.
    auto pipe = std::make_shared<Pipe>(strand, "t" + std::to_string(++device->next), link);
    // Weak, since the connection's Binding holds the pipe; a strong pointer here would close a
    // circle.
    pipe->cut_phone = [weak = std::weak_ptr<Conn>(conn)] {
      if (auto c = weak.lock()) c->stream.cut();
    };
    // Registered before the open frame is queued, because take_frame drops answers to ids it does
    // not find.
    device->pipes.emplace(pipe->id, pipe);
    ++device->callers;
    ++pipes_open;
    // Bound before the wait, so that release() undoes both counts on whichever way this ends.
    bound = Binding{device, pipe};
    show_counts();
    send(*link, net::WsOpcode::Text, render_tunnel_frame({TunnelFrame::Type::Open, pipe->id, {}}));
    const auto deadline = Clock::now() + limits.tunnel_ready;
    while (!pipe->ready && !pipe->refused && !pipe->device_closed && !pipe->cut && Clock::now() < deadline) {
      co_await pipe->changed.wait_until(deadline);
    }
    // All three are needed: a device can say "ready" and close again before this coroutine gets to
    // run.
    if (pipe->ready && !pipe->device_closed && !pipe->cut) co_return std::nullopt;
    const auto refused = pipe->refused;
    release(bound);
    if (refused) co_return error_answer(502, TextCode::RelayServerTunnelRefused, {*refused});
    // 502 when the pipe was cut during the wait, for instance because the tunnel ended; 504 when
    // the time ran out or the device closed without an error frame.
    co_return error_answer(pipe->cut ? 502 : 504, TextCode::RelayServerTunnelNoAnswer);
  }

  // The bytes the device sent for the phone since the last call, appended to `pending` (as many as came,
  // up to a write's worth): false when there will be none.
  asio::awaitable<bool> next_from_device(const std::shared_ptr<Pipe>& pipe, std::string& pending) {
    while (pipe->in.empty() && !pipe->device_closed && !pipe->cut) co_await pipe->changed.wait();
    // The queue is looked at before the end is reported, so bytes that came ahead of the device's
    // close are still delivered.
    if (pipe->in.empty()) co_return false;
    // Whole chunks are taken, so the last one may carry `pending` a little past the bound.
    while (!pipe->in.empty() && pending.size() < kGatherBytes) {
      pipe->in_bytes -= pipe->in.front().size();
      if (pending.empty()) {
        // The first chunk is moved and not copied, which covers the common case of a single chunk.
        pending = std::move(pipe->in.front());
      } else {
        pending += pipe->in.front();
      }
      pipe->in.pop_front();
    }
    // The same half mark that hold_back waits for; without this the tunnel would stay paused until
    // its deadline.
    if (pipe->in_bytes <= limits.caller_buffer / 2) pipe->drained.notify();
    co_return true;
  }

  // The phone server's answer, written to the phone as it comes (found whole by its framing), and the
  // connection after it: kept for the next request, carried raw after an upgrade, or closed.
  asio::awaitable<Next> carry_answer(std::shared_ptr<Conn> conn, const net::HttpHead& request, Binding& bound) {
    auto pipe = bound.pipe;
    net::HttpFramer answer(net::HttpFramer::Side::Response, limits.answer_head_bytes, std::nullopt);
    // An answer to HEAD may state a length but carries no body; without this the framer would wait
    // for bytes that never come.
    if (request.method == "HEAD") answer.expect_no_body();
    std::string pending;
    for (;;) {
      // Writes to the phone only what the framer assigned to this answer, so bytes behind its end
      // stay in `pending` and can be told apart.
      while (!pending.empty() && !answer.done()) {
        auto taken = answer.feed(pending);
        if (!taken) {
          VLOG_WARN("[Relay-Server] device {} answered a phone with what is not HTTP; the phone is cut", bound.device->id);
          co_return Next::Close;
        }
        // The framer needs more than it has, so the rest stays in `pending` and the next chunk is
        // appended to it.
        if (*taken == 0) break;
        if (!co_await conn->stream.write(std::string_view(pending).substr(0, *taken))) co_return Next::Close;
        pending.erase(0, *taken);
      }
      if (answer.done()) {
        const int status = answer.head().status;
        // 101 is left out because it ends the HTTP exchange; nothing of the same request follows
        // it, unlike the other 1xx answers.
        if (status >= 100 && status < 200 && status != 101) {
          // An interim answer (100 Continue): the real one follows.
          answer.reset();
          // The reset framer starts over for the real answer and has to be told about HEAD again.
          if (request.method == "HEAD") answer.expect_no_body();
          continue;
        }
        break;
      }
      if (co_await next_from_device(pipe, pending)) continue;
      if (pipe->cut || !answer.head_done()) co_return Next::Close;
      // The device's side ended: an answer whose body runs to the end is whole now; another is cut short.
      if (answer.end_of_stream()) co_return Next::Close;
      co_return Next::Close;
    }
    // Only when the phone asked for an upgrade itself. `pending` already holds what the device
    // sent behind the 101, so it is handed over.
    if (answer.head().status == 101 && request.upgrade) {
      co_await carry_raw(conn, bound, std::move(pending));
      co_return Next::Close;
    }
    // Bytes past the answer's end belong to nothing the phone asked: this tunnel is not used again.
    if (!pending.empty() || pipe->device_closed) release(bound);
    // Both sides must agree to keep the connection, and a service that is stopping takes no
    // further request on it.
    if (!request.keep_alive || !answer.head().keep_alive || stopping) co_return Next::Close;
    co_return Next::Keep;
  }

  // After an upgrade both sides' bytes go through as they come, until either side ends.
  asio::awaitable<void> carry_raw(std::shared_ptr<Conn> conn, Binding& bound, std::string pending) {
    auto pipe = bound.pipe;
    auto link = pipe->link.lock();
    if (!link) co_return;
    // Shared by both directions, so the flag is still there for whichever coroutine looks at it
    // last.
    auto up_done = std::make_shared<bool>(false);
    // The coroutine started below gets all it uses as parameters. Its lambda captures nothing
    // because the lambda object is gone once the call returns, while parameters are kept in the
    // coroutine's own frame.
    Signal up_ended(strand);
    // The phone to the device, beside the way back.
    spawn([](Impl& impl, std::shared_ptr<Conn> c, std::shared_ptr<Pipe> p, std::shared_ptr<Link> l,
             std::shared_ptr<bool> done, Signal ended) -> asio::awaitable<void> {
      // Bytes the phone sent right behind its upgrade request go first, before anything newer is
      // read from its socket.
      std::string early(c->in.view());
      c->in.release();
      bool ok = early.empty() || co_await impl.send_bytes(l, p->id, early);
      std::vector<char> buffer(kChunk);
      while (ok && !p->cut && !p->device_closed) {
        const std::size_t n = co_await c->stream.read_some(std::span<char>(buffer.data(), buffer.size()));
        if (n == 0) break;
        ok = co_await impl.send_bytes(l, p->id, std::string_view(buffer.data(), n));
      }
      *done = true;
      // The way back may be asleep waiting for device bytes; this wakes it to find that the
      // phone's side has ended.
      p->changed.notify();
      ended.notify();
    }(*this, conn, pipe, link, up_done, up_ended));
    // What followed the 101 in the same chunk must reach the phone before anything taken from the
    // pipe.
    bool ok = pending.empty() || co_await conn->stream.write(pending);
    // What came meanwhile goes out in one write: a live stream's events come a few at a time.
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    while (ok) {
      while (pipe->in.empty() && !pipe->device_closed && !pipe->cut && !*up_done) co_await pipe->changed.wait();
      // Checked after the wait and before the end flags matter, so bytes still queued are written
      // out before the connection ends.
      if (pipe->in.empty()) break;
      batch.clear();
      buffers.clear();
      std::size_t bytes = 0;
      while (!pipe->in.empty() && bytes < kGatherBytes) {
        bytes += pipe->in.front().size();
        batch.push_back(std::move(pipe->in.front()));
        pipe->in.pop_front();
      }
      // Lowered as soon as the bytes leave the queue; those being written are held in `batch` and
      // no longer count.
      pipe->in_bytes -= bytes;
      if (pipe->in_bytes <= limits.caller_buffer / 2) pipe->drained.notify();
      // The buffers point into `batch`, which is left alone until the write has returned.
      for (const auto& chunk : batch) buffers.emplace_back(chunk.data(), chunk.size());
      ok = co_await conn->stream.write(buffers);
    }
    // Ends a read still pending in the other direction. The wait that follows keeps this function
    // from returning while that coroutine uses the stream, which serve() finishes afterwards.
    conn->stream.cut();
    while (!*up_done) co_await up_ended.wait();
  }

  // ---- the relay's own answers to phones ---------------------------------------------------------------

  asio::awaitable<Next> sign_in(std::shared_ptr<Conn> conn, net::HttpFramer& framer) {
    const net::HttpHead head = framer.head();
    // Any other method just gets the empty form.
    if (head.method != "POST") co_return co_await refuse(conn, head, html_answer(200, sign_in_page("", "")));
    auto body = co_await read_small_body(conn, framer, kFormBytes);
    if (!body) {
      (void)co_await respond(conn, html_answer(413, notice_page(render(TextCode::RelayServerBodyTooLarge))), false);
      co_return Next::Close;
    }
    CallerClaim claim;
    claim.device = form_value(*body, "device");
    // An id of the wrong form is treated as missing, so what goes into the Location field and the
    // cookie below is plain letters, digits, dots, underscores and hyphens.
    if (claim.device && !valid_device_id(*claim.device)) claim.device.reset();
    claim.token = form_value(*body, kCallerQuery);
    // check_caller and refuse() see the form post as a page being opened, so refusals come back as
    // pages. The length is taken off because the body has been read already; with it, refuse()
    // would close the connection.
    net::HttpHead as_page = head;
    as_page.method = "GET";
    as_page.fields.emplace_back("Sec-Fetch-Mode", "navigate");
    as_page.erase("Content-Length");
    as_page.content_length.reset();
    if (auto refused = check_caller(*conn, as_page, claim)) {
      // Replaces check_caller's general answer by the form with a text that says what is missing.
      if (!claim.device) *refused = html_answer(400, sign_in_page("", render(TextCode::RelayServerNoDevice)));
      co_return co_await refuse(conn, as_page, std::move(*refused));
    }
    // check_caller passes only a claim that has both a device and a matching token, so both can be
    // dereferenced here. 303 makes the browser fetch the start page with GET instead of posting
    // the form again.
    Answer moved = html_answer(303, "");
    moved.fields.emplace_back("Location", "/?device=" + *claim.device);
    moved.fields.emplace_back("Set-Cookie", caller_cookie(*claim.device, *claim.token, conn->secure));
    co_return co_await refuse(conn, as_page, std::move(moved));
  }

  asio::awaitable<Next> post_task(std::shared_ptr<Conn> conn, net::HttpFramer& framer) {
    const net::HttpHead head = framer.head();
    if (head.method != "POST") co_return co_await refuse(conn, head, error_answer(405, TextCode::RelayServerNotFound));
    const CallerClaim claim = read_claim(head);
    // Without these two fields the request does not look like a page being opened, so a refusal
    // comes as JSON even when a browser sent it.
    net::HttpHead as_call = head;
    as_call.erase("Sec-Fetch-Mode");
    as_call.erase("Accept");
    // refuse() gets the real head, because the body is still unread and its length decides whether
    // the connection can stay.
    if (auto refused = check_caller(*conn, as_call, claim)) co_return co_await refuse(conn, head, std::move(*refused));
    auto body = co_await read_small_body(conn, framer, limits.task_bytes);
    if (!body) {
      (void)co_await respond(conn, error_answer(413, TextCode::RelayServerBodyTooLarge), false);
      co_return Next::Close;
    }
    auto parsed = parse_json(*body);
    auto content = parsed && parsed->is_object() ? parsed->find("content") : Json::iterator();
    // The order matters: `content` may be compared and dereferenced only after the body is known
    // to be an object. The text must be a string; a number or null is turned down.
    if (!parsed || !parsed->is_object() || content == parsed->end() || !content->is_string()) {
      co_return co_await answer_task(conn, head, error_answer(400, TextCode::RelayServerTaskBody));
    }
    auto found = devices.find(*claim.device);
    if (found == devices.end() || !found->second->task) {
      co_return co_await answer_task(conn, head, error_answer(503, TextCode::RelayServerDeviceOffline));
    }
    auto device = found->second;
    // Counts the tasks still waiting for an answer. One that was answered, lost or timed out has
    // given up its place.
    if (device->tasks.size() >= limits.tasks_per_device) {
      co_return co_await answer_task(conn, head, error_answer(429, TextCode::RelayServerTaskQueueFull));
    }
    // An id looks like "r3-" with eight hex digits behind it. The count alone would repeat once
    // the Device is made anew; the random part keeps a late answer from matching a new task.
    const std::string task_id = "r" + std::to_string(++device->next) + "-" + new_token().substr(0, 8);
    auto waiting = std::make_shared<TaskWait>(strand);
    // Entered before the task is queued, so that take_answer can find it however soon the answer
    // comes.
    device->tasks.emplace(task_id, waiting);
    ++tasks_waiting;
    show_counts();
    send(*device->task, net::WsOpcode::Text, server_task(task_id, content->get<std::string>()));
    VLOG_INFO("[Relay-Server] task {} for device {} sent", task_id, device->id);
    const auto deadline = Clock::now() + limits.task_wait;
    // begin_stop wakes this wait without setting an answer, which is why `stopping` is part of the
    // condition.
    while (!waiting->answer && !waiting->lost && !stopping && Clock::now() < deadline) {
      co_await waiting->changed.wait_until(deadline);
    }
    --tasks_waiting;
    // After a timeout this makes the device's late answer find no one; after an answer or a lost
    // channel the entry is already gone.
    device->tasks.erase(task_id);
    forget_if_idle(device);
    // Looked at first, so an answer that arrived just as the time ran out is still delivered.
    if (waiting->answer) {
      Json j = Json::object();
      j["task_id"] = task_id;
      const bool ok = waiting->answer->ok;
      // A task that failed on the device still answers with status 200: the call itself worked,
      // and `type` tells whether the text stands under "content" or "message".
      j["type"] = std::string(ok ? "result" : "error");
      j[std::string(ok ? "content" : "message")] = waiting->answer->text;
      co_return co_await answer_task(conn, head, json_answer(200, j.dump()));
    }
    if (waiting->lost || stopping) co_return co_await answer_task(conn, head, error_answer(502, TextCode::RelayServerTaskLost));
    const std::string bound = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.task_wait).count());
    Answer late = error_answer(504, TextCode::RelayServerTaskTimedOut, {bound});
    co_return co_await answer_task(conn, head, std::move(late));
  }

  // Used only once the body has been read, so unlike refuse() it can keep the connection whatever
  // length the request had.
  asio::awaitable<Next> answer_task(std::shared_ptr<Conn> conn, const net::HttpHead& head, Answer answer) {
    const bool keep = head.keep_alive && !stopping;
    if (!co_await respond(conn, answer, keep) || !keep) co_return Next::Close;
    co_return Next::Keep;
  }

  // ---- start and stop ---------------------------------------------------------------------------------

  asio::awaitable<void> accept_on(tcp::acceptor& acceptor, asio::steady_timer& pause, bool device_side) {
    // Runs once for each port. Both loops look at the same `open` map, so the connection limit
    // covers devices and phones together.
    net::AcceptLoop loop{
        .retry = std::chrono::milliseconds(200),
        .next_executor = [this] { return asio::any_io_executor(strand); },
        .stopping = [this] { return stopping; },
        .failed =
            [](const boost::system::error_code& ec, bool first) {
              // Only the first failure in a row is logged, as the loop tries again every 200 ms.
              if (first) VLOG_WARN("[Relay-Server] accept failed ({}), trying again", ec.message());
            },
        .recovered = [] { VLOG_INFO("[Relay-Server] accepting again"); },
        .accepted = [this, device_side](tcp::socket socket) { accepted(device_side, std::move(socket)); },
        .full = [this] { return open.size() >= limits.connections; }};
    co_await net::accept_connections(acceptor, pause, std::move(loop));
  }

  // Runs on the strand. The flag is set before anything is woken, so each coroutine that wakes up
  // sees it and leaves instead of waiting again.
  void begin_stop() {
    stopping = true;
    boost::system::error_code ignored;
    device_acceptor.close(ignored);
    public_acceptor.close(ignored);
    device_pause.cancel();
    public_pause.cancel();
    for (auto& [id, device] : devices) {
      // Waiting task callers hang on a signal and not on their socket, so cutting the streams
      // alone would not wake them.
      for (auto& [task_id, waiting] : device->tasks) waiting->changed.notify();
    }
    for (auto& [id, weak] : open) {
      if (auto conn = weak.lock()) conn->stream.cut();
    }
  }
};

namespace {

std::expected<tcp::endpoint, std::string> endpoint_of(const std::string& text) {
  // The last colon separates the port, so an IPv6 host keeps its own colons: "[::]:443" gives the
  // host "::" and port 443.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":8080" listens on all IPv4 addresses.
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  // Takes a literal address only; a host name such as "localhost" is an error, as nothing is
  // looked up.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(text);
  const std::string port = text.substr(colon + 1);
  // The digit and length checks come before std::stoul, which would throw on other text or on a
  // number too large for it. "70000" passes them and fails the range; "0" is accepted and leaves
  // the choice of port to the system.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return std::unexpected(text);
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(port)));
}

std::expected<std::uint16_t, std::string> listen(tcp::acceptor& acceptor, const std::string& where) {
  auto endpoint = endpoint_of(where);
  if (!endpoint) return std::unexpected(render(TextCode::RelayServerListenFailed, {where, "host:port"}));
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Each step runs only if the one before it succeeded, so `ec` still holds the first failure when
  // it is reported. Reusing the address lets a restarted relay bind while connections of the last
  // run are still winding down.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(render(TextCode::RelayServerListenFailed, {where, ec.message()}));
  // Asked of the socket, because with port 0 only the system knows which one was given.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(render(TextCode::RelayServerListenFailed, {where, ec.message()}));
  return local.port();
}

}  // namespace

RelayServer::RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() { stop(); }

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::start(Runtime& runtime, ServerOptions options) {
  // Either both or neither: one without the other is turned down before anything is opened.
  if (options.cert.has_value() != options.key.has_value()) return std::unexpected(render(TextCode::RelayServerCertWithoutKey));
  auto impl = std::make_shared<Impl>(runtime, std::move(options));
  // Read before the ports open, so a broken device file stops the start instead of leaving a relay
  // that refuses every device.
  if (auto loaded = impl->registry.load(); !loaded) {
    return std::unexpected(render(TextCode::RelayServerDevicesUnreadable, {impl->registry.file().string(), loaded.error()}));
  }
  if (impl->options.cert) {
    auto tls = net::ServerTls::load(*impl->options.cert, *impl->options.key);
    if (!tls) return std::unexpected(render(TextCode::RelayServerTlsUnreadable, {tls.error()}));
    impl->tls = std::move(*tls);
  }
  for (const auto& proxy : impl->options.trusted_proxies) impl->trusted.insert(proxy);
  auto device_port = listen(impl->device_acceptor, impl->options.device_listen);
  if (!device_port) return std::unexpected(std::move(device_port.error()));
  auto public_port = listen(impl->public_acceptor, impl->options.public_listen);
  if (!public_port) return std::unexpected(std::move(public_port.error()));
  // Set before the coroutines start and not changed afterwards, so the getters need no lock.
  impl->device_port = *device_port;
  impl->public_port = *public_port;
  impl->spawn(impl->accept_on(impl->device_acceptor, impl->device_pause, true));
  impl->spawn(impl->accept_on(impl->public_acceptor, impl->public_pause, false));
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

// To be called only before stop(), which empties impl_; the same goes for public_port() and
// counts().
std::uint16_t RelayServer::device_port() const { return impl_->device_port; }
std::uint16_t RelayServer::public_port() const { return impl_->public_port; }

ServerCounts RelayServer::counts() const {
  // The four values are read one after another, so together they may not show one single moment.
  return ServerCounts{impl_->shown_connections, impl_->shown_devices, impl_->shown_tunnels, impl_->shown_tasks};
}

void RelayServer::stop() {
  // An empty impl_ means stop() already ran, as when the destructor follows an explicit stop.
  if (!impl_) return;
  auto impl = std::move(impl_);
  // Posted because begin_stop changes state that belongs to the strand, while stop() runs on its
  // caller's thread. That thread then blocks, so it must not be one the strand needs in order to
  // go on.
  asio::post(impl->strand, [impl] { impl->begin_stop(); });
  std::unique_lock lock(impl->live_mutex);
  // If the time runs out, stop() returns all the same; the coroutines left over keep the Impl
  // alive through their completion handlers.
  if (!impl->live_idle.wait_for(lock, std::chrono::seconds(10), [&] { return impl->live == 0; })) {
    VLOG_ERROR("[Relay-Server] stop: {} coroutine(s) still running after 10 s", impl->live);
  }
}

}  // namespace velkor::relay_server
