#include "mobile/server.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

#include <unistd.h>

#include "core/texts.hpp"
#include "net/admission.hpp"
#include "mobile/config.hpp"
#include "mobile/cors.hpp"
#include "net/accept_loop.hpp"
#include "net/local_stream.hpp"
#include "net/served_connection.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"

namespace velkor::mobile {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::Admission;
using net::AdmissionLimits;
using net::ConnectionClass;
using net::OwnTunnelSources;
using net::admission_key;

namespace {

constexpr std::chrono::seconds kRequestReadLimit{60};
constexpr std::chrono::seconds kWsHandshakeLimit{30};
// How long a phone has to answer the server's close frame.
constexpr std::chrono::seconds kCloseHandshakeBound{2};
// What one write to a phone gathers at most: 32 frames are 64 buffers, which asio writes in one call.
constexpr std::size_t kBatchFrames = 32;
constexpr std::string_view kGreeting = R"({"type":"ws_connected"})";
constexpr std::string_view kHeartbeat = R"({"type":"heartbeat"})";

std::string stage_name(std::uint8_t stage) {
  switch (stage) {
    case 0: return "idle";
    case 1: return "running";
    case 2: return "finalizing";
    default: return "running";
  }
}

Request to_request(net::ServedRequest req, std::string peer) {
  Request r;
  r.method = std::move(req.method);
  r.target = std::move(req.target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(req.headers);
  r.body = std::move(req.body);
  r.peer = std::move(peer);
  return r;
}

net::ServedResponse to_served(const Response& resp) {
  return net::ServedResponse{.status = resp.status, .headers = resp.headers, .body = resp.body};
}

std::optional<std::string> visible_origin(const Request& r) {
  auto origin = r.header("Origin");
  if (!origin || !is_visible_header_value(*origin)) return std::nullopt;
  return origin;
}

}  // namespace

bool MobileCtx::authorized(const Request& request) const {
  PresentedToken presented;
  presented.header = request.header(kTokenHeader);
  return token && token_valid(presented, *token);
}

Response health() {
  Json j = Json::object();
  j["status"] = "ok";
  j["service"] = "velkor-mobile";
  return Response::json(200, j);
}

std::optional<std::string> choose_subprotocol(const std::optional<std::string>& offered) {
  if (!offered || !is_visible_header_value(*offered)) return std::nullopt;
  std::string_view rest = *offered;
  while (true) {
    const auto comma = rest.find(',');
    auto entry = rest.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.size() >= 5 && entry.starts_with("auth.")) return std::string(entry);
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

std::expected<std::string, std::string> session_snapshot(const MobileCtx& ctx) {
  if (!ctx.history_count) return std::unexpected("no conversation is available");
  auto count = ctx.history_count();
  if (!count) return std::unexpected(count.error());
  const std::uint8_t stage = ctx.execution_stage ? ctx.execution_stage() : 0;
  Json j = Json::object();
  j["type"] = "session_snapshot";
  j["welcome"] = *count == 0;
  j["running"] = stage != 0;
  j["stage"] = stage_name(stage);
  j["message_count"] = *count;
  return j.dump();
}

Response post_pair(const MobileCtx& ctx, const Request& request) {
  auto body = read_json_body(request);
  if (!body) return body.error();
  const bool has_code = body->is_object() && body->contains("code");
  std::string secret;
  if (has_code) {
    auto code = required_text(*body, "code");
    if (!code) return code.error();
    secret = std::move(*code);
  } else {
    auto password = required_text(*body, "password");
    if (!password) return password.error();
    secret = std::move(*password);
  }
  auto token_answer = [&] {
    Json j = Json::object();
    j["token"] = *ctx.token->read();
    return Response::json(200, j);
  };
  // A live one-time code is the window's own secret, far too long to guess: it is honoured before the
  // throttle, whose budget a flood of wrong guesses from anywhere may have spent. Wrong codes are counted
  // as wrong passwords are.
  if (has_code && ctx.pair_codes->redeem(secret)) return token_answer();
  if (auto left = ctx.pair_throttle->locked_for(request.peer)) {
    return Response::error(429, render(TextCode::PhonePairThrottled, {std::to_string(*left)}));
  }
  if (has_code) {
    ctx.pair_throttle->record_failure(request.peer);
    return Response::error(401, render(TextCode::PhonePairCodeInvalid));
  }
  const auto config = load_config(ctx.config_path);
  if (config.password_hash.empty()) return Response::error(503, render(TextCode::PhonePairNoPassword));
  switch (verify_password(secret, config.password_hash)) {
    case PasswordMatch::Yes:
      return token_answer();
    case PasswordMatch::YesButLegacy: {
      // An old salted SHA-256 is replaced by an Argon2id hash the first time it is proven.
      if (auto hashed = hash_password(secret)) {
        const std::string old = config.password_hash;
        auto saved = update_config(
            [&](MobileServerConfig& c) {
              if (c.password_hash == old) c.password_hash = *hashed;
            },
            ctx.config_path);
        if (!saved) VLOG_WARN("[Mobile] 配对密码升级保存失败: {}", saved.error());
      }
      return token_answer();
    }
    case PasswordMatch::No:
      break;
  }
  ctx.pair_throttle->record_failure(request.peer);
  return Response::error(401, render(TextCode::PhonePairPasswordWrong));
}

// ---- the server ---------------------------------------------------------------------------------------

namespace {

// The server's coroutines still alive; stop() waits until there are none.
class Tasks {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --live_;
    }
    idle_.notify_all();
  }
  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return live_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ = 0;
};

// Runs a coroutine counted in `tasks`. The count drops in the completion handler, which asio calls only
// once the coroutine's frame (its parameters, sockets and handles with it) is gone.
template <typename Executor, typename Task>
void spawn_counted(const std::shared_ptr<Tasks>& tasks, const Executor& ex, Task&& task) {
  tasks->begin();
  asio::co_spawn(ex, std::forward<Task>(task), [tasks](std::exception_ptr error) {
    detail::log_detached_failure(error);
    tasks->end();
  });
}

// What answering a request needs. The blocking pool's job holds it too, so a route that is still running
// there owns what it uses and touches nothing of the connection.
struct Routing {
  Router router;
  MobileCtx ctx;
  std::function<RelayView()> relay;
  bool allow_dev_origins = false;

  CorsInputs cors_inputs() const {
    CorsInputs in;
    if (relay) {
      auto view = relay();
      in.relay_public_url = std::move(view.public_url);
      in.relay_url = std::move(view.url);
    }
    in.server_port = load_config(ctx.config_path).port;
    in.allow_dev_origins = allow_dev_origins;
    return in;
  }

  void add_cors(Response& resp, const Request& r) const {
    const auto origin = visible_origin(r);
    auto inputs = cors_inputs();
    auto headers = cors_headers(origin, inputs);
    if (origin && inputs.server_port != ctx.port && headers.size() == 2) {
      // A server that fell back to another port still serves its own pages' origin.
      inputs.server_port = ctx.port;
      headers = cors_headers(origin, inputs);
    }
    for (auto& [k, v] : headers) resp.set(k, std::move(v));
  }

  Response answer(const Request& r) const {
    Response resp;
    if (r.method == "OPTIONS") {
      resp = Response::empty(200);
    } else {
      try {
        resp = router.handle(r);
      } catch (const std::exception& e) {
        VLOG_ERROR("[Mobile] route {} failed: {}", r.path, e.what());
        resp = Response::error(500, render(TextCode::PhoneRouteFailed));
      }
    }
    add_cors(resp, r);
    return resp;
  }
};

// What the server tells its connections: stop (end what waits on the client, let a request being answered
// finish), force (the stop's wait ran out: cut everything), and a replaced token (live streams opened with
// the old one end).
enum class Signal { Stop, Force, TokenChanged };

struct EndStream {};
using WsItem = std::variant<std::string, EndStream>;

// The writer's wait for something to do, on the connection's strand. A wake-up given while the writer is
// busy is kept for its next wait, so none is lost. notify() resumes a waiting writer right there, inside
// the handler that calls it: it is called from plain handlers on the strand only, never from a coroutine.
class Waker {
 public:
  asio::awaitable<void> wait() {
    if (ready_) {
      ready_ = false;
      co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { waiting_.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  void notify() {
    if (!waiting_) {
      ready_ = true;
      return;
    }
    auto handler = std::move(*waiting_);
    waiting_.reset();
    std::move(handler)();
  }

 private:
  std::optional<asio::any_completion_handler<void()>> waiting_;
  bool ready_ = false;
};

struct WsConn;

// The agent events' wake-ups of every stream of a server. An event wakes each phone that had read
// everything; a post per phone from the sending thread would hand each one to a network thread apart (a
// thread woken per phone and per event). Here the sender posts once for all the phones it wakes, and that
// one handler hands each phone to its strand as a continuation, which stays on the thread that runs it.
class FanOut : public std::enable_shared_from_this<FanOut> {
 public:
  explicit FanOut(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // From the channel's send, under its lock: only records the phone and signals.
  void wake(std::weak_ptr<WsConn> conn) {
    std::lock_guard lock(mutex_);
    woken_.push_back(std::move(conn));
    if (scheduled_) return;
    scheduled_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->run(); });
  }

 private:
  void run();

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<WsConn>> woken_;  // under mutex_
  std::vector<std::weak_ptr<WsConn>> running_;  // the run's own
  bool scheduled_ = false;                    // under mutex_
};

struct WsConn {
  explicit WsConn(net::ServedConnection&& s) : ws(std::move(s)), beat(ws.get_executor()), cut(ws.get_executor()) {}
  net::WebSocketStream ws;
  asio::steady_timer beat;  // the heartbeat's period
  asio::steady_timer cut;   // bounds the send a close waits for
  Waker waker;
  // The agent events: the writer takes them from the channel itself, each frame the one text every
  // phone shares. The channel's wake-up reaches this strand through the server's FanOut.
  std::optional<EventChannel::Receiver> events;
  std::deque<WsItem> queue;  // strand: the workflow's frames
  bool peer_gone = false;
  bool ended = false;     // strand: the server ends this stream
  bool sending = false;   // strand: a frame is being written
  bool beat_due = false;  // strand: a heartbeat is to be sent
  // strand: the close frame the server ends the stream with (stop, a changed token); none when the stream
  // is cut instead (a phone too far behind, a forced stop, one that reads nothing).
  std::optional<net::CloseCode> close_with;
  std::atomic<bool> done{false};
  std::optional<std::uint64_t> lagged;  // set on the strand when this phone fell too far behind
  std::optional<std::string> pong;      // strand: the payload of the phone's latest ping, to answer
  bool peer_closed = false;             // strand: the phone sent its close
  // Workflow items handed to the writer and not yet taken off its queue.
  std::atomic<std::size_t> ahead{0};

  // A receiver of the agent events whose wake-ups go through the server's fan-out (see FanOut).
  static void subscribe_events(const std::shared_ptr<WsConn>& self, EventChannel& channel,
                               const std::shared_ptr<FanOut>& fan_out) {
    self->events.emplace(channel.subscribe([weak = std::weak_ptr<WsConn>(self), fan_out] { fan_out->wake(weak); }));
  }
  // On the strand, when the channel woke this stream: a phone more than the channel's worth of events
  // behind is closed (its sends may be stalled, so the socket's operations are cancelled to end the writer
  // wherever it waits); otherwise the writer goes on.
  void on_events() {
    if (ended || !events) return;
    // Only a write in progress can be stalled; an idle writer learns of a loss when it takes the events.
    if (sending) {
      if (auto missed = events->missed()) {
        lagged = *missed;
        end();
        return;
      }
    }
    waker.notify();
  }

  // From any thread: queue a workflow item and wake the writer.
  static void push(const std::shared_ptr<WsConn>& self, WsItem item) {
    ++self->ahead;
    asio::post(self->ws.get_executor(), [self, item = std::move(item)]() mutable {
      self->queue.push_back(std::move(item));
      self->waker.notify();
    });
  }
  // On the strand: the heartbeat at a fixed period from the greeting, whatever else is sent.
  static void arm_beat(const std::shared_ptr<WsConn>& self, std::chrono::steady_clock::time_point at,
                       std::chrono::milliseconds period) {
    self->beat.expires_at(at);
    self->beat.async_wait([weak = std::weak_ptr<WsConn>(self), period](boost::system::error_code ec) {
      auto conn = weak.lock();
      if (ec || !conn || conn->ended) return;
      auto next = conn->beat.expiry() + period;
      if (next <= std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;
      arm_beat(conn, next, period);
      conn->beat_due = true;
      conn->waker.notify();
    });
  }
  // On the strand: the server ends the stream, also when its writer is stuck on a phone that reads nothing.
  // The cancel reaches a send in progress; `ended` stops the writer from starting another, which it would
  // when its last send completed just before (its resumption already queued, nothing left to cancel).
  void end() {
    ended = true;
    close_with.reset();
    ws.cancel();
    beat.cancel();
    waker.notify();
  }
  // On the strand: the server ends the stream with a close frame saying why, once the frame being sent (if
  // any) has gone out. A send that has not gone out within the close's bound is cut as above: a phone that
  // takes nothing would not take the close either.
  static void end_with(const std::shared_ptr<WsConn>& self, net::CloseCode code) {
    self->ended = true;
    self->close_with = code;
    self->beat.cancel();
    if (self->sending) {
      self->cut.expires_after(kCloseHandshakeBound);
      self->cut.async_wait([self](boost::system::error_code ec) {
        if (!ec && self->sending) self->end();
      });
    }
    self->waker.notify();
  }
};

void FanOut::run() {
  {
    std::lock_guard lock(mutex_);
    running_.swap(woken_);
    scheduled_ = false;
  }
  for (auto& weak : running_) {
    auto conn = weak.lock();
    if (!conn) continue;
    asio::defer(conn->ws.get_executor(), [weak = std::move(weak)] {
      if (auto held = weak.lock()) held->on_events();
    });
  }
  running_.clear();
}

// One connection as the server's signals see it; touched on the connection's strand only.
struct Session {
  enum class Phase { Reading, Busy };
  Phase phase = Phase::Reading;
  // Bound to the connection's coroutine: a forced stop cancels whatever it awaits, a route's answer too.
  asio::cancellation_signal cancel;
  std::weak_ptr<net::ServedConnection> http;  // while the connection speaks HTTP
  std::weak_ptr<WsConn> ws;               // once it is a live stream
  PresentedToken presented;               // what the live stream was opened with
  std::string peer;                       // the client's address, as admitted
  std::uint64_t admission = 0;            // its place in the server's admission
  bool ending = false;                    // told to stop: no request after the one being answered
};

// The bytes of a workflow event frame: its own JSON object with "type" last.
std::optional<std::string> workflow_frame(const workflow::WorkflowEvent& event) {
  try {
    Json value = workflow::to_value(event);
    if (value.is_object()) value["type"] = "workflow_event";
    return value.dump();
  } catch (const std::exception& e) {
    VLOG_WARN("[Mobile] WorkflowEvent serialize failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

struct MobileServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& rt, MobileServerOptions opts, MobileCtx c)
      : runtime(rt),
        options(std::move(opts)),
        ctx(std::move(c)),
        acceptor(asio::make_strand(rt.context())),
        accept_pause(acceptor.get_executor()) {}

  Runtime& runtime;
  MobileServerOptions options;
  MobileCtx ctx;
  std::shared_ptr<const Routing> routing;
  tcp::acceptor acceptor;  // on a strand of its own, which its close is posted to
  asio::steady_timer accept_pause;  // the acceptor's strand: the wait after an accept error
  std::string bound_address;
  std::atomic<bool> stopping{false};
  std::atomic<bool> forced{false};
  std::atomic<bool> accepting{false};
  std::atomic<std::uint64_t> accept_errors{0};
  std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
  std::shared_ptr<BlockingPool> pair_pool;
  std::shared_ptr<FanOut> fan_out = std::make_shared<FanOut>(asio::make_strand(runtime.context()));
  HostInputs host_inputs() const {
    HostInputs in;
    in.machine_name = machine_name;
    if (options.relay) {
      const auto view = options.relay();
      for (const auto* url : {&view.url, &view.public_url}) {
        if (auto host = origin_host_of(*url)) in.relay_hosts.push_back(std::move(*host));
      }
    }
    return in;
  }
  std::string machine_name;

  // Admission: the connections open now, by budget (under `mutex`).
  Admission admission{AdmissionLimits{.unauthenticated = options.limits.unauthenticated,
                                      .unauthenticated_per_address = options.limits.unauthenticated_per_address,
                                      .authenticated = options.limits.authenticated,
                                      .tunnels = options.limits.tunnels}};
  // Connections that gave up their place before their coroutine registered its signal.
  std::set<std::uint64_t> evicted_early;
  bool refusing = false;  // a refusal was logged and no connection was admitted since

  std::optional<std::uint64_t> admit(const std::string& peer, ConnectionClass cls) {
    std::lock_guard lock(mutex);
    auto admitted = admission.admit(cls == ConnectionClass::Tunnel ? std::string("tunnel") : admission_key(peer), cls);
    if (!admitted) {
      if (!refusing) {
        refusing = true;
        VLOG_WARN("[Mobile] connection from {} refused: {} without the token open, {} tunnels, limits {}/{}/{}", peer,
                  admission.open(ConnectionClass::Unauthenticated), admission.open(ConnectionClass::Tunnel),
                  options.limits.unauthenticated, options.limits.unauthenticated_per_address, options.limits.tunnels);
      }
      return std::nullopt;
    }
    refusing = false;
    if (admitted->evicted) {
      // It ends as a stop ends it: at once while it waits for a request, after its answer otherwise.
      if (auto it = connections.find(*admitted->evicted); it != connections.end()) {
        it->second(Signal::Stop);
      } else {
        evicted_early.insert(*admitted->evicted);
      }
    }
    return admitted->id;
  }
  void release(std::uint64_t id) {
    std::lock_guard lock(mutex);
    admission.release(id);
    evicted_early.erase(id);
  }
  bool patient(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return admission.patient(id);
  }
  void authenticate(std::uint64_t id) {
    std::lock_guard lock(mutex);
    (void)admission.authenticate(id);
  }

  // The workflow engine's events reach every live stream through one subscription and one thread per
  // server, which sleeps until an event comes (a thread per stream would cost one per phone).
  std::mutex streams_mutex;
  std::uint64_t next_stream = 0;
  std::map<std::uint64_t, std::weak_ptr<WsConn>> streams;
  bool workflow_closed = false;  // the engine's bus is gone: streams end as they would on its close
  std::optional<workflow::EventBus::Subscription> workflow_rx;
  std::mutex pump_mutex;
  std::jthread workflow_pump;

  std::optional<std::uint64_t> add_stream(const std::shared_ptr<WsConn>& conn) {
    if (!workflow_rx) return std::nullopt;
    std::lock_guard lock(streams_mutex);
    if (workflow_closed) {
      WsConn::push(conn, EndStream{});
      return std::nullopt;
    }
    const auto id = next_stream++;
    streams.emplace(id, conn);
    return id;
  }
  void remove_stream(std::optional<std::uint64_t> id) {
    if (!id) return;
    std::lock_guard lock(streams_mutex);
    streams.erase(*id);
  }
  void end_streams_locked() {
    for (auto& [id, weak] : streams) {
      if (auto conn = weak.lock()) WsConn::push(conn, EndStream{});
    }
    streams.clear();
  }
  void pump_workflow(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto got = workflow_rx->recv(stop);
      if (stop.stop_requested()) return;
      if (got.closed) {
        std::lock_guard lock(streams_mutex);
        workflow_closed = true;
        end_streams_locked();
        return;
      }
      // Lost events: the streams go on without them.
      if (!got.event) continue;
      auto frame = workflow_frame(*got.event);
      std::lock_guard lock(streams_mutex);
      if (!frame) {
        // The phones resynchronise on a new stream.
        end_streams_locked();
        continue;
      }
      for (auto& [id, weak] : streams) {
        auto conn = weak.lock();
        // A phone with a channel's worth waiting (a stalled one) goes on without this one.
        if (conn && conn->ahead < kEventChannelSlots) WsConn::push(conn, *frame);
      }
    }
  }
  void start_workflow_pump() {
    if (!ctx.subscribe_workflow) return;
    workflow_rx = ctx.subscribe_workflow();
    if (!workflow_rx) return;
    workflow_pump = std::jthread([this](std::stop_token stop) { pump_workflow(stop); });
  }
  void stop_workflow_pump() {
    std::lock_guard lock(pump_mutex);
    if (!workflow_pump.joinable()) return;
    workflow_pump.request_stop();
    workflow_pump.join();
  }

  // How to signal each connection; a signal is posted to the connection's strand. The lock is held while
  // signalling, so a connection that has removed its entry receives nothing more.
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void(Signal)>> connections;

  // Registers how to signal the admitted connection `id`; false when it gave up its place already.
  bool add_connection(std::uint64_t id, std::function<void(Signal)> signal) {
    std::lock_guard lock(mutex);
    if (evicted_early.erase(id) > 0) return false;
    connections.emplace(id, std::move(signal));
    return true;
  }
  void remove_connection(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }
  void signal_all(Signal signal) {
    std::lock_guard lock(mutex);
    for (auto& [id, send] : connections) send(signal);
  }

  void stop();

  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  // Admits a connection and serves it on its executor; false when the server refused it (its connection
  // closes then).
  bool serve(const std::shared_ptr<Impl>& self, net::ServedConnection connection, std::string peer, ConnectionClass cls) {
    const auto admitted = admit(peer, cls);
    if (!admitted) return false;
    auto session = std::make_shared<Session>();
    session->peer = std::move(peer);
    session->admission = *admitted;
    tasks->begin();
    const auto strand = connection.get_executor();
    asio::co_spawn(strand, http_session(self, std::move(connection), session),
                   asio::bind_cancellation_slot(session->cancel.slot(), [tasks = tasks, session](std::exception_ptr error) {
                     detail::log_detached_failure(error);
                     tasks->end();
                   }));
    return true;
  }
  asio::awaitable<void> http_session(std::shared_ptr<Impl> self, net::ServedConnection connection,
                                     std::shared_ptr<Session> session);
  asio::awaitable<void> ws_session(std::shared_ptr<net::ServedConnection> stream, std::shared_ptr<Session> session,
                                   Request request, unsigned version);
};

asio::awaitable<void> MobileServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  accepting = true;
  net::AcceptLoop loop{
      .retry = options.limits.accept_retry,
      .next_executor = [this] { return asio::any_io_executor(asio::make_strand(runtime.context())); },
      .stopping = [this] { return stopping.load(); },
      .failed =
          [this](const boost::system::error_code& ec, bool first) {
            if (first) {
              VLOG_WARN("[Mobile] accept failed ({}), trying again in {} ms", ec.message(),
                        options.limits.accept_retry.count());
            }
            ++accept_errors;
          },
      .recovered = [] { VLOG_INFO("[Mobile] accepting again"); },
      .accepted =
          [this, &self](tcp::socket socket) {
            std::string peer;
            ConnectionClass cls = ConnectionClass::Unauthenticated;
            {
              boost::system::error_code pec;
              auto remote = socket.remote_endpoint(pec);
              if (pec) return;  // gone already; the socket closes here
              peer = remote.address().to_string();
              // The live stream's frames are small and each should go at once, not wait for the one
              // before to be acknowledged (through the relay's tunnel that held an answer's events back).
              socket.set_option(tcp::no_delay(true), pec);
              // Only 127.0.0.1, where the tunnels bind: another loopback address may hold the same port.
              if (remote.address() == asio::ip::address(asio::ip::address_v4::loopback()) &&
                  OwnTunnelSources::instance().contains(remote.port())) {
                cls = ConnectionClass::Tunnel;
              }
            }
            (void)serve(self, net::ServedConnection(std::move(socket)), std::move(peer), cls);
          }};
  co_await net::accept_connections(acceptor, accept_pause, std::move(loop));
  // The loop can end on the stop before the close stop() posted has run: the port is let go here, so that
  // once stop() has waited for this task a new server can bind it (the held fallback port above all).
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accepting = false;
  VLOG_INFO("[Mobile] server 已停止");
}

asio::awaitable<void> MobileServer::Impl::http_session(std::shared_ptr<Impl> self, net::ServedConnection connection,
                                                       std::shared_ptr<Session> session) {
  (void)self;  // held so the server outlives its connection's frame
  // A forced stop's cancellation is read from each operation's error, not thrown at the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string peer = session->peer;
  // The admission is given back however the coroutine ends, also when it is destroyed suspended.
  struct Admitted {
    Impl* impl;
    std::uint64_t id;
    ~Admitted() { impl->release(id); }
  } admitted{this, session->admission};
  const auto strand = connection.get_executor();
  auto stream = std::make_shared<net::ServedConnection>(std::move(connection));
  session->http = stream;
  const auto id = session->admission;
  const bool registered = add_connection(id, [strand, session, token = ctx.token](Signal signal) {
    asio::post(strand, [session, signal, token] {
      if (signal == Signal::Stop) session->ending = true;
      if (signal == Signal::TokenChanged) {
        auto ws = session->ws.lock();
        if (ws && (!token || !token_valid(session->presented, *token))) {
          WsConn::end_with(ws, net::CloseCode::PolicyError);
        }
        return;
      }
      if (auto ws = session->ws.lock()) {
        if (signal == Signal::Force) {
          ws->end();
        } else {
          WsConn::end_with(ws, net::CloseCode::GoingAway);
        }
      }
      // A connection waiting for its next request is closed at once; one whose request is being
      // answered gets its answer first, unless the stop's wait ran out.
      if (signal == Signal::Force || session->phase == Session::Phase::Reading) {
        if (auto http = session->http.lock()) http->cancel();
      }
      if (signal == Signal::Force) session->cancel.emit(asio::cancellation_type::terminal);
    });
  });
  bool streamed = false;
  for (;;) {
    // A stop signalled before this point finds `stopping` set; one after it cancels the read below.
    if (stopping || !registered || session->ending) break;
    session->phase = Session::Phase::Reading;
    auto refuse = [&](int status, std::string text, const Request& r) -> asio::awaitable<void> {
      auto resp = Response::text(status, std::move(text));
      routing->add_cors(resp, r);
      co_await stream->write(to_served(resp), 11, false);
    };
    // The body's own limit is set once the head is read: the Content-Length is checked against the limit
    // in force when the head ends, so that one is the largest and the smaller one is applied below.
    // Without the token (and not a tunnel) a whole request must come soon; a connection that sends none is cut.
    const auto head_read = co_await stream->read_head(options.limits.header, kBodyLimit,
                                                      patient(id) ? kRequestReadLimit : options.limits.request_wait);
    if (head_read != net::ReadOutcome::Done) {
      session->phase = Session::Phase::Busy;
      if (head_read == net::ReadOutcome::TooLarge && !stopping) {
        co_await refuse(413, "Failed to buffer the request body: length limit exceeded", to_request(stream->current(), peer));
      }
      break;
    }
    {
      // Before any byte of the body: a name this server is not reached by, and how much a client without
      // the token may send.
      const Request head = to_request(stream->current(), peer);
      if (!host_allowed(head.header("Host"), host_inputs())) {
        session->phase = Session::Phase::Busy;
        if (!stopping) co_await refuse(421, "This server does not answer to that Host name", head);
        break;
      }
      if (ctx.authorized(head)) {
        authenticate(id);
        stream->expires_after(kRequestReadLimit);
      } else {
        const auto declared = stream->declared_length();
        if (declared && *declared > options.limits.unauthenticated_body) {
          session->phase = Session::Phase::Busy;
          if (!stopping) co_await refuse(413, "Failed to buffer the request body: length limit exceeded", head);
          break;
        }
        stream->limit_body(options.limits.unauthenticated_body);
      }
    }
    const auto body_read = co_await stream->read_body();
    session->phase = Session::Phase::Busy;
    if (body_read == net::ReadOutcome::TooLarge && !stopping) {
      co_await refuse(413, "Failed to buffer the request body: length limit exceeded", to_request(stream->current(), peer));
      break;
    }
    if (body_read != net::ReadOutcome::Done) break;
    net::ServedRequest req = stream->take();
    const unsigned version = req.version;
    const bool wants_keep_alive = req.keep_alive;
    Request request = to_request(std::move(req), peer);
    if (request.path == "/ws" && request.method == "GET") {
      stream->expires_never();
      streamed = true;
      co_await ws_session(std::move(stream), session, std::move(request), version);
      break;
    }
    Response resp;
    // Pairing has a pool of its own (see ConnectionLimits::pair_threads).
    BlockingPool* pool = request.path == "/pair" && pair_pool ? pair_pool.get() : options.pool.get();
    if (pool) {
      auto job = [routing = routing, request]() { return routing->answer(request); };
      auto done = co_await run_blocking(*pool, std::move(job));
      resp = done ? std::move(*done) : Response::error(503, render(TextCode::PhoneServerBusy));
    } else {
      resp = routing->answer(request);
    }
    if (forced) break;
    // A stop during the request ends the connection once it is answered.
    const bool keep_alive = wants_keep_alive && !stopping && !session->ending;
    const bool written = co_await stream->write(to_served(resp), version, keep_alive);
    if (!written || !keep_alive) break;
  }
  if (registered) remove_connection(id);
  if (!streamed) stream->close();
  // Whatever was posted to this strand for the connection (signals, the live stream's pumps) has run
  // before the connection counts as ended.
  co_await asio::post(strand, asio::use_awaitable);
}

asio::awaitable<void> MobileServer::Impl::ws_session(std::shared_ptr<net::ServedConnection> stream,
                                                     std::shared_ptr<Session> session, Request request,
                                                     unsigned version) {
  // The token: the header, or on this route also the query or an "auth.<token>" sub-protocol, which is
  // how a browser's WebSocket can carry it without a header.
  PresentedToken presented;
  presented.header = request.header(kTokenHeader);
  auto query = read_auth_query(request);
  if (!query) {
    Response resp = query.error();
    routing->add_cors(resp, request);
    co_await stream->write(to_served(resp), version, false);
    co_return;
  }
  presented.query = query->token;
  const auto offered = request.header("Sec-WebSocket-Protocol");
  const auto subprotocol = choose_subprotocol(offered);
  if (subprotocol) presented.subprotocol = subprotocol->substr(5);
  Response refusal;
  bool refused = false;
  if (!stream->websocket_upgrade()) {
    refusal = Response::text(400, "Connection header did not include 'upgrade'");
    refused = true;
  } else if (!ctx.token || !token_valid(presented, *ctx.token)) {
    refusal = Response::empty(401);
    refused = true;
  }
  if (refused) {
    routing->add_cors(refusal, request);
    co_await stream->write(to_served(refusal), version, false);
    co_return;
  }
  authenticate(session->admission);
  std::optional<std::string> snapshot;
  if (auto built = session_snapshot(ctx)) {
    snapshot = std::move(*built);
  } else {
    VLOG_WARN("[Mobile] session snapshot build failed: {}", built.error());
  }

  auto conn = std::make_shared<WsConn>(std::move(*stream));
  stream.reset();
  // From here a stop or a token change reaches the stream. Both were checked in this same turn on the
  // strand (the token just above, the stop below), so neither can slip in between.
  session->http.reset();
  session->ws = conn;
  session->presented = presented;
  if (stopping) co_return;
  Response cors_only = Response::empty(101);
  routing->add_cors(cors_only, request);
  if (subprotocol) cors_only.set("Sec-WebSocket-Protocol", *subprotocol);
  const bool accepted = co_await conn->ws.accept(std::move(cors_only.headers), kWsHandshakeLimit);
  if (!accepted || conn->ended || stopping) co_return;

  // Subscribed before the greeting: what is published from here on reaches this phone.
  if (ctx.events) WsConn::subscribe_events(conn, *ctx.events, fan_out);
  // Workflow frames from the server's pump; the stream leaves the pump's list however it ends.
  struct PumpEntry {
    Impl* impl;
    std::optional<std::uint64_t> id;
    ~PumpEntry() { impl->remove_stream(id); }
  } pump_entry{this, add_stream(conn)};

  // One write at a time, of whatever was gathered: the frames' payloads are held until it completes.
  auto send_frames = [&](std::span<const net::OutgoingFrame> frames) -> asio::awaitable<bool> {
    if (conn->ended) co_return false;
    conn->sending = true;
    const bool sent = co_await conn->ws.write_frames(frames);
    conn->sending = false;
    conn->cut.cancel();
    co_return sent;
  };

  std::vector<net::OutgoingFrame> batch;
  batch.reserve(kBatchFrames);
  batch.push_back({net::WsOpcode::Text, kGreeting});
  if (snapshot) batch.push_back({net::WsOpcode::Text, *snapshot});
  bool greeted = co_await send_frames(batch);
  greeted = greeted && !conn->ended && !stopping;
  if (greeted) {
    VLOG_INFO("[Mobile] WS client connected");
    // Frames from the phone are read and dropped; a ping is answered by the writer, and the phone's close
    // or going away ends the stream.
    spawn_counted(tasks, conn->ws.get_executor(), [conn]() -> asio::awaitable<void> {
      while (auto control = co_await conn->ws.read_control()) {
        if (control->kind == net::ClientControl::Kind::Ping) {
          // Only the latest ping needs its answer, so a phone that pings and reads nothing queues nothing.
          conn->pong = std::move(control->payload);
        } else {
          conn->peer_closed = true;
        }
        asio::post(conn->ws.get_executor(), [conn] { conn->waker.notify(); });
      }
      conn->peer_gone = true;
      // The writer is woken from a handler of its own, not from inside this coroutine.
      asio::post(conn->ws.get_executor(), [conn] { conn->waker.notify(); });
    });
    WsConn::arm_beat(conn, std::chrono::steady_clock::now() + options.heartbeat, options.heartbeat);

    // What is waiting goes out in one write, in order: the answer to a ping, a due heartbeat, the
    // workflow's frames, the agent events. A phone whose last write is still going gets everything that
    // came meanwhile in its next one. The texts of a write are held here until it completes: the workflow's
    // in `owned` (a deque, so a text stays where it is as more are added), the events as the channel's
    // shared texts, each the one copy all phones write from.
    std::string pong;
    std::deque<std::string> owned;
    std::vector<SharedText> held;
    held.reserve(kBatchFrames);
    bool open = true;
    while (open) {
      while (open && !conn->ended && !conn->peer_gone) {
        batch.clear();
        owned.clear();
        held.clear();
        const auto room = [&] { return batch.size() < kBatchFrames; };
        if (conn->pong) {
          pong = std::move(*conn->pong);
          conn->pong.reset();
          batch.push_back({net::WsOpcode::Pong, pong});
        }
        if (conn->beat_due) {
          conn->beat_due = false;
          batch.push_back({net::WsOpcode::Text, kHeartbeat});
        }
        bool last = false;  // the stream ends after this write
        while (!conn->queue.empty() && room()) {
          WsItem item = std::move(conn->queue.front());
          conn->queue.pop_front();
          --conn->ahead;
          auto* text = std::get_if<std::string>(&item);
          if (!text) {
            last = true;
            break;
          }
          owned.push_back(std::move(*text));
          batch.push_back({net::WsOpcode::Text, owned.back()});
        }
        if (!last && conn->events && room()) {
          // Having taken everything, the writer is woken by the channel at its next event.
          const auto got = conn->events->take(held, kBatchFrames - batch.size());
          if (got) {
            for (const auto& text : held) batch.push_back({net::WsOpcode::Text, *text});
          } else {
            if (got.error().kind == RecvError::Kind::Lagged) conn->lagged = got.error().missed;
            last = true;
          }
        }
        if (batch.empty()) break;
        open = co_await send_frames(batch) && !last;
        // A full write leaves more waiting; a short one took all there was.
        if (open && room()) break;
      }
      if (!open || conn->peer_gone || conn->lagged || conn->ended || stopping) break;
      co_await conn->waker.wait();
    }
    if (conn->lagged) {
      VLOG_WARN("[Mobile] WS client lagged, dropped {} event(s) — closing to force resync", *conn->lagged);
    }
    VLOG_INFO("[Mobile] WS client disconnected");
  }
  // No more wake-ups from the channel or the heartbeat: what they posted before runs in the session's
  // last turn on the strand, and finds nothing to do.
  conn->events.reset();
  conn->beat.cancel();
  // A stop seen before its signal reached this stream ends it the same way.
  if (stopping && !conn->ended && !conn->lagged) conn->close_with = net::CloseCode::GoingAway;
  if (conn->peer_closed && !forced && !conn->ended) {
    // The phone closed: its close is answered, as the protocol asks, before the socket goes.
    co_await conn->ws.answer_close(kCloseHandshakeBound);
  } else if (conn->close_with && !conn->peer_gone && !forced) {
    // The closing handshake: the phone learns why the stream ends (going away, or a token it must
    // replace) and answers; bounded, since it may answer nothing.
    co_await conn->ws.close(*conn->close_with, kCloseHandshakeBound);
  }
  conn->done = true;
  conn->ws.cut();
}

void MobileServer::Impl::stop() {
  if (!stopping.exchange(true)) {
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      self->accept_pause.cancel();
    });
    signal_all(Signal::Stop);
  }
  // Its frames go to streams that are ending; nothing of it runs once stop() returns.
  stop_workflow_pump();
  // A second stop() waits like the first: nothing of the server runs once either returns.
  if (runtime.in_worker_thread()) {
    // A worker would wait on itself.
    if (const auto left = tasks->live()) {
      VLOG_WARN("[Mobile] server stopped from a network thread: {} task(s) end without being waited for", left);
    }
    return;
  }
  if (!runtime.is_running()) {
    if (const auto left = tasks->live()) {
      VLOG_ERROR("[Mobile] server stopped after its runtime: {} task(s) left to the runtime's end", left);
    }
    return;
  }
  if (tasks->wait_idle(options.stop_wait)) return;
  // What is still busy (an answer to a client that reads nothing, a slow route) is cut now.
  if (!forced.exchange(true)) signal_all(Signal::Force);
  if (tasks->wait_idle(options.stop_wait)) return;
  VLOG_ERROR("[Mobile] server stop: {} task(s) still running after {} ms (a route that does not return)",
             tasks->live(), 2 * options.stop_wait.count());
}

// ---- public side ----------------------------------------------------------------------------------------

MobileServer::MobileServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
MobileServer::~MobileServer() { stop(); }

std::uint16_t MobileServer::port() const { return impl_->ctx.port; }
const std::string& MobileServer::bind_address() const { return impl_->bound_address; }
std::uint64_t MobileServer::accept_failures() const { return impl_->accept_errors; }
bool MobileServer::serving() const { return impl_->accepting && !impl_->stopping; }
std::size_t MobileServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->admission.open();
}
const MobileCtx& MobileServer::ctx() const { return impl_->ctx; }

Router MobileServer::create_router(const MobileCtx& ctx, const MobileServerOptions& options) {
  Router router;
  router.get("/health", [](const Request&) { return health(); });
  router.post("/pair", [ctx](const Request& r) { return post_pair(ctx, r); });
  // A paired page asks for a one-time code to put in the links it opens, instead of its token.
  router.post("/pair-code", [ctx](const Request& r) {
    if (!ctx.authorized(r)) return Response::empty(401);
    Json j = Json::object();
    j["code"] = ctx.pair_codes->issue();
    j["expires_in"] = kPairCodeLifetime.count();
    return Response::json(200, j);
  });
  if (options.extra_routes) options.extra_routes(router, ctx);
  router.reserve("GET", "/ws");
  auto files = std::make_shared<FileServing>(options.files);
  router.get("/", [files](const Request&) { return serve_asset_with_rel(*files, "mobile.html"); });
  router.get_prefix("/plugins/", [files](const Request& r) { return serve_plugin(*files, r); });
  for (const char* name : {"tokens.css", "base.css", "theme.css", "bridge.js"}) {
    router.get(std::string("/plugins-shared/") + name,
               [files, name](const Request&) { return serve_plugins_shared(*files, name); });
  }
  router.fallback([files](const Request& r) { return serve_asset_fallback(*files, r); });
  return router;
}

std::expected<std::unique_ptr<MobileServer>, std::string> MobileServer::start(Runtime& runtime,
                                                                            MobileServerOptions options,
                                                                            MobileCtx ctx) {
  // What cannot be made throws: the runtime's reactor (an eventfd and an epoll descriptor, made with the
  // runtime's first socket or timer) when the process has no descriptor left, the workflow events' thread.
  // The server is then not started: nothing of it was spawned yet, and what was made goes with its Impl.
  try {
    return start_serving(runtime, std::move(options), std::move(ctx));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(render(TextCode::PhoneServerNotStarted, {e.code().message()}));
  } catch (const std::system_error& e) {
    return std::unexpected(render(TextCode::PhoneServerNotStarted, {e.code().message()}));
  }
}

std::expected<std::unique_ptr<MobileServer>, std::string> MobileServer::start_serving(Runtime& runtime,
                                                                                    MobileServerOptions options,
                                                                                    MobileCtx ctx) {
  auto impl = std::make_shared<Impl>(runtime, std::move(options), std::move(ctx));
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(impl->options.bind_address, ec);
  if (ec) return std::unexpected(render(TextCode::PhoneServerNotStarted, {ec.message()}));
  auto bind = [&](std::uint16_t port) -> boost::system::error_code {
    boost::system::error_code e;
    impl->acceptor = tcp::acceptor(asio::make_strand(runtime.context()));
    impl->acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), e);
    if (!e) impl->acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) impl->acceptor.bind(tcp::endpoint(address, port), e);
    if (!e) impl->acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
    }
    return e;
  };
  if (auto e = bind(impl->options.port)) {
    VLOG_WARN("[Mobile] 端口 {} 绑定失败（{}），退化为 OS 分配端口", impl->options.port, e.message());
    // The port held for this (the window's pages admit it), else whatever the OS gives.
    const auto held = impl->options.fallback_port;
    const bool on_held = held != 0 && held != impl->options.port && !bind(held);
    if (!on_held) {
      if (auto e2 = bind(0)) return std::unexpected(render(TextCode::PhoneServerNotStarted, {e2.message()}));
    }
  }
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(render(TextCode::PhoneListenAddressUnread, {ec.message()}));
  impl->ctx.port = local.port();
  impl->bound_address = impl->options.bind_address;
  impl->machine_name = impl->options.machine_name;
  if (impl->machine_name.empty()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) impl->machine_name = name;
  }
  if (impl->options.limits.pair_threads > 0) {
    impl->pair_pool = std::make_shared<BlockingPool>(impl->options.limits.pair_threads, impl->options.limits.pair_queue);
  }
  impl->start_workflow_pump();
  impl->routing = std::make_shared<const Routing>(Routing{.router = create_router(impl->ctx, impl->options),
                                                          .ctx = impl->ctx,
                                                          .relay = impl->options.relay,
                                                          .allow_dev_origins = impl->options.allow_dev_origins});
  impl->accepting = true;
  spawn_counted(impl->tasks, impl->acceptor.get_executor(), impl->accept_loop(impl));
  return std::unique_ptr<MobileServer>(new MobileServer(std::move(impl)));
}

void MobileServer::stop() {
  if (impl_) impl_->stop();
}

bool MobileServer::serve_tunnel(net::LocalStream stream) {
  if (!impl_ || impl_->stopping) return false;
  return impl_->serve(impl_, net::ServedConnection(std::move(stream)), "127.0.0.1", ConnectionClass::Tunnel);
}

void MobileServer::token_changed() {
  if (impl_) impl_->signal_all(Signal::TokenChanged);
}

}  // namespace velkor::mobile
