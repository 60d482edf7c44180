#include "handoff/doorbell_server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "handoff/boards.hpp"
#include "net/accept_loop.hpp"
#include "net/admission.hpp"
#include "net/served_connection.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace velkor::handoff {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the routes answer and read; named, since the server's coroutines hold these types.
namespace doorbell_routes {

// A request must arrive whole within this; the answer leave within it too.
constexpr std::chrono::seconds kRequestLimit{15};
// A connection that has not sent a request's head by then is cut: the reports queued behind a flood of
// idle connections get their turn within a few seconds.
constexpr std::chrono::seconds kHeadLimit{5};
// The blocking pool is the whole program's and its queue is bounded. The doorbell keeps at most this many of
// its requests in it at once (running or waiting there), and never more than half its threads, so a team's
// reports arriving together wait in the doorbell's own line rather than fill the pool's queue or hold all
// its threads, which the tools and the rest of the program need; a report's work is a few small file writes.
constexpr std::size_t kPoolShare = 4;
// A request waits for its turn, and asks again after a moment when the pool is full all the same (others
// filled it), for this long at most before its 503.
constexpr std::chrono::seconds kPoolWait{30};
constexpr std::chrono::milliseconds kPoolRetry{20};
constexpr std::string_view kDefaultDescription = "外部 Agent，按 Leader 派发的 brief 完成任务并通过门铃上报";

struct Answer {
  int status = 200;
  std::string body;  // JSON when not empty
};

Answer json_answer(int status, const Json& body) { return Answer{status, dump_compact(body)}; }

// The agent part of an event id: before the first "::", the whole id without one.
std::string agent_of(std::string_view id) {
  const auto at = id.find("::");
  return std::string(at == std::string_view::npos ? id : id.substr(0, at));
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

bool json_content(const net::ServedRequest& req) {
  const std::string* value = req.header("Content-Type");
  if (value == nullptr) return false;
  std::string type(value->substr(0, value->find(';')));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text::trim(type) == "application/json";
}

// The body as a JSON object with the named members of the right types, or the reader's refusal.
struct Members {
  Json body;
  std::optional<Answer> refusal;
};
Members read_members(const net::ServedRequest& req, std::initializer_list<const char*> required,
                     std::initializer_list<const char*> optional_text) {
  if (!json_content(req)) return {{}, Answer{415, {}}};
  auto parsed = parse_json(req.body);
  if (!parsed) return {{}, Answer{400, {}}};
  if (!parsed->is_object()) return {{}, Answer{422, {}}};
  for (const char* key : required) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return {{}, Answer{422, {}}};
  }
  for (const char* key : optional_text) {
    auto it = parsed->find(key);
    if (it != parsed->end() && !it->is_string() && !it->is_null()) return {{}, Answer{422, {}}};
  }
  return {std::move(*parsed), std::nullopt};
}

std::optional<std::string> posted_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool token_ok(const HandoffDoorbell& bell, const net::ServedRequest& req, std::string_view agent) {
  const std::string* token = req.header("X-Handoff-Token");
  if (token == nullptr) return false;
  const std::string_view value = *token;
  return !value.empty() && visible_ascii(value) && bell.verify_agent_token(agent, value);
}

// POST /handoff, once the body has been read. Runs on the blocking pool: the board and git are file work.
Answer report(const DoorbellHost& host, const net::ServedRequest& req) {
  auto members = read_members(req, {"id", "status", "summary"}, {"report_path"});
  if (members.refusal) return *members.refusal;
  const Json& body = members.body;
  const std::string id = *posted_text(body, "id");
  const std::string status = *posted_text(body, "status");
  const std::string summary = *posted_text(body, "summary");
  const std::optional<std::string> report_path = posted_text(body, "report_path");
  if (!token_ok(*host.bell, req, agent_of(id))) return Answer{403, {}};

  const auto queued = host.bell->push_event(HandoffReport{.id = id, .status = status, .summary = summary, .report_path = report_path});
  if (!queued) {
    VLOG_WARN("[Handoff] 拒绝非法事件: {}", queued.error());
    return Answer{400, {}};
  }
  const auto root = handoff_root(*host.places);
  std::optional<std::string_view> path;
  if (report_path) path = *report_path;
  const auto audit = update_agent_status_from_doorbell_at(root, id, status, summary, path);
  if (host.hidden) revive_hidden_ext_agent_on_event(root, *host.hidden, id);
  // The wake-up points the leader at the report in its next prompt: a repeated end of a task, which is not
  // queued, has none to point at.
  if ((status == "done" || status == "blocked") && *queued && host.wake) host.wake(wake_text(audit, id));
  return Answer{200, {}};
}

// POST /handoff/dispatch.
Answer dispatch(const DoorbellHost& host, const net::ServedRequest& req) {
  auto members = read_members(req, {"agent", "task_id", "brief"}, {"project", "workspace", "description"});
  if (members.refusal) return *members.refusal;
  const Json& body = members.body;
  const std::string agent = *posted_text(body, "agent");
  if (!token_ok(*host.bell, req, agent)) return json_answer(403, Json{{"ok", false}});
  const auto refuse = [](const std::string& error) {
    VLOG_WARN("[Handoff] 派发拒绝: {}", error);
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = error;
    return json_answer(400, out);
  };
  const auto root = handoff_root(*host.places);
  const std::string task_id = *posted_text(body, "task_id");
  if (auto refused = validate_agent(agent)) return refuse(*refused);
  if (auto refused = validate_task_id(task_id)) return refuse(*refused);
  const std::string project = posted_text(body, "project").value_or("");
  if (!project.empty() && !std::all_of(project.begin(), project.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
      })) {
    return refuse(render(TextCode::HandoffProjectInvalid));
  }
  std::string description = posted_text(body, "description").value_or("");
  if (description.empty()) description = kDefaultDescription;
  if (auto made = init_agent_at(root, agent, description); !made) return refuse(made.error());
  if (!project.empty()) {
    std::error_code ec;
    create_data_dirs(root / agent / "projects" / project, ec);
    if (ec) return refuse(render(TextCode::HandoffProjectDirNotMade, {ec.message()}));
  }
  const auto workspace = posted_text(body, "workspace");
  std::optional<std::string_view> ws;
  if (workspace) ws = *workspace;
  auto contract = ensure_handoff_at(*host.places, agent, task_id, *posted_text(body, "brief"), ws);
  if (!contract) return refuse(contract.error());
  Json out = Json::object();
  out["ok"] = true;
  out["contract"] = *contract;
  return json_answer(200, out);
}

}  // namespace doorbell_routes

using namespace doorbell_routes;

std::string wake_text(const std::optional<HeadAudit>& audit, std::string_view id) {
  std::string text(kHandoffWakeInstruction);
  if (audit && audit->changed) {
    VLOG_WARN("[Handoff] {} 工作区 {} HEAD 从 {} 变为 {}（{}）", id, audit->workspace, audit->base_head, audit->head, audit->branch);
    text += fmt::format("；⚠ 审计：工作区 {} 在派发后 HEAD 变了（{} → {}，分支 {}）——本轮出现了不是你派发的提交，验收前请先复核这些提交该不该存在",
                        audit->workspace, audit->base_head.substr(0, 8), audit->head.substr(0, 8), audit->branch);
  }
  return text;
}

// Places in the pool for the doorbell's requests, handed out in the order they were asked for. A waiter is
// woken on its own executor when a place is handed to it, when its deadline passes or at the stop. Each
// caller's executor is a strand (its connection's): the wake posted there runs only once the coroutine has
// begun its wait.
class PoolShare {
 public:
  explicit PoolShare(std::size_t places) : free_(places) {}

  // True once a place is this caller's (give it back with release()); false at the deadline or the stop.
  asio::awaitable<bool> acquire(std::chrono::steady_clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return false;
      if (free_ > 0) {
        --free_;
        co_return true;
      }
      waiter->timer.expires_at(deadline);
      waiters_.push_back(waiter);
    }
    boost::system::error_code waited;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return true;
    std::erase(waiters_, waiter);
    co_return false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (stopped_ || waiters_.empty()) {
      ++free_;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    wake(next);
  }
  // Every waiter is woken without a place, and later callers get none.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& waiter : waiters_) wake(waiter);
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool granted = false;  // under mutex_
  };
  // The timer is its coroutine's: cancelled on that executor.
  static void wake(const std::shared_ptr<Waiter>& waiter) {
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
  std::mutex mutex_;
  std::size_t free_;
  bool stopped_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct DoorbellServer::Impl : std::enable_shared_from_this<DoorbellServer::Impl> {
  Impl(Runtime& rt, BlockingPool& p, DoorbellHost h)
      : runtime(rt), pool(p), host(std::move(h)), strand(asio::make_strand(rt.context())), acceptor(strand), pause(strand) {}
  Runtime& runtime;
  BlockingPool& pool;
  DoorbellHost host;
  // The acceptor, its pause and the stop's close take turns on one strand.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // the wait after a failed accept
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> accepting{false};
  std::atomic<std::uint64_t> accept_errors{0};
  std::atomic<std::size_t> open{0};
  PoolShare pool_share{std::clamp<std::size_t>(pool.max_threads() / 2, 1, kPoolShare)};

  // Admission (under `mutex`): who reads a request now, by address, and how to cut each.
  std::mutex mutex;
  net::Admission admission{net::AdmissionLimits{.unauthenticated = kDoorbellReading,
                                                .unauthenticated_per_address = kDoorbellConnections,
                                                .authenticated = kDoorbellAnswering,
                                                .tunnels = 0}};
  std::map<std::uint64_t, std::function<void()>> cutters;

  std::optional<std::uint64_t> admit(const std::string& peer) {
    std::lock_guard lock(mutex);
    // Every client is on this machine: each loopback address counts apart.
    auto admitted = admission.admit(peer, net::ConnectionClass::Unauthenticated);
    if (!admitted) return std::nullopt;
    // One that has not begun to read yet is spared (a report of a burst, whose session has not run): its
    // own time limits bound it, and only connections waiting for what they do not send are cut.
    if (admitted->evicted) {
      if (auto it = cutters.find(*admitted->evicted); it != cutters.end()) it->second();
    }
    return admitted->id;
  }
  void enter(std::uint64_t id, std::function<void()> cut) {
    std::lock_guard lock(mutex);
    cutters.emplace(id, std::move(cut));
  }
  // The request arrived whole: it is answered, whatever floods come now.
  void answering(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (admission.authenticate(id)) cutters.erase(id);
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    cutters.erase(id);
    admission.release(id);
  }

  // The route's work, as a named callable for run_blocking.
  struct Route {
    std::shared_ptr<Impl> self;
    std::shared_ptr<const net::ServedRequest> request;
    bool is_dispatch = false;
    // Set once the pool runs it: a run that failed is never run again.
    std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
    Answer operator()() const {
      ran->store(true);
      return is_dispatch ? dispatch(self->host, *request) : report(self->host, *request);
    }
  };

  asio::awaitable<Answer> route(std::shared_ptr<const net::ServedRequest> req) {
    const std::string_view path = req->path();
    if (path == "/handoff/health") {
      if (req->method != "GET") co_return Answer{405, {}};
      co_return Answer{200, R"({"status":"ok","service":"handoff-doorbell"})"};
    }
    if (path != "/handoff" && path != "/handoff/dispatch") co_return Answer{404, {}};
    if (req->method != "POST") co_return Answer{405, {}};
    const bool is_dispatch = path == "/handoff/dispatch";
    const auto give_up = std::chrono::steady_clock::now() + kPoolWait;
    if (!co_await pool_share.acquire(give_up)) {
      VLOG_WARN("[Handoff] 门铃请求未能处理: {}", stopped.load() ? "the doorbell stopped" : "no turn in the blocking pool within 30 s");
      co_return Answer{503, {}};
    }
    struct Turn {
      PoolShare& share;
      ~Turn() { share.release(); }
    } turn{pool_share};
    asio::steady_timer again(co_await asio::this_coro::executor);
    for (;;) {
      Route job{shared_from_this(), req, is_dispatch};
      const auto ran = job.ran;
      auto answered = co_await run_blocking(pool, std::move(job));
      if (answered) co_return std::move(*answered);
      // Only a request the pool never took (full, or stopped) asks again: one that ran and failed, or whose
      // wait was cancelled while the pool may still run it, is answered as it stands.
      const auto* agent = answered.error().agent_error();
      const bool refused = !ran->load() && !(agent && agent->kind() == AgentError::Kind::Cancelled);
      if (!refused || stopped.load() || std::chrono::steady_clock::now() + kPoolRetry >= give_up) {
        VLOG_WARN("[Handoff] 门铃请求未能处理: {}", answered.error().to_string());
        co_return Answer{503, {}};
      }
      again.expires_after(kPoolRetry);
      boost::system::error_code waited;
      co_await again.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    }
  }

  // `keep` holds the server's state for as long as the connection lasts; `id` is its admission.
  asio::awaitable<void> session(std::shared_ptr<Impl> keep, tcp::socket socket, std::uint64_t id) {
    struct Counted {
      Impl* impl;
      std::uint64_t id;
      ~Counted() {
        impl->leave(id);
        --impl->open;
        // The accept loop may be waiting for room.
        asio::post(impl->strand, [keep = impl->shared_from_this()] { keep->pause.cancel(); });
      }
    } counted{keep.get(), id};
    const auto executor = socket.get_executor();
    auto stream_ptr = std::make_shared<net::ServedConnection>(std::move(socket));
    net::ServedConnection& stream = *stream_ptr;
    // A newer connection of its address took its place: the read under way ends (on the connection's
    // strand, and only while it still reads: an answer under way is never cut).
    auto reading = std::make_shared<bool>(true);
    enter(id, [executor, reading, weak = std::weak_ptr<net::ServedConnection>(stream_ptr)] {
      asio::post(executor, [reading, weak] {
        if (auto live = weak.lock(); live && *reading) live->cancel();
      });
    });
    try {
      Answer answer;
      unsigned version = 11;
      // The head within kHeadLimit of the accept, the body then within kRequestLimit.
      auto read = co_await stream.read_head(16 * 1024, kDoorbellBodyLimit, kHeadLimit);
      if (read == net::ReadOutcome::Done) {
        stream.expires_after(kRequestLimit);
        read = co_await stream.read_body();
      }
      if (read == net::ReadOutcome::Done) {
        *reading = false;
        answering(id);
      }
      if (read == net::ReadOutcome::TooLarge) {
        answer = Answer{413, {}};
      } else if (read != net::ReadOutcome::Done) {
        co_return;  // timed out, closed or not HTTP: nothing to answer
      } else {
        auto request = std::make_shared<const net::ServedRequest>(stream.take());
        version = request->version;
        answer = co_await route(std::move(request));
      }
      net::ServedResponse res{.status = answer.status, .headers = {{"Server", "velkor-doorbell"}}, .body = std::move(answer.body)};
      if (!res.body.empty()) res.headers.emplace_back("Content-Type", "application/json");
      stream.expires_after(kRequestLimit);
      co_await stream.write(res, version, false);
      stream.close();
    } catch (const std::exception& e) {
      VLOG_DEBUG("[Handoff] 门铃连接结束: {}", e.what());
    }
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    struct Accepting {
      Impl* impl;
      ~Accepting() { impl->accepting = false; }
    } accepting_now{this};
    net::AcceptLoop loop{
        .retry = kDoorbellAcceptRetry,
        .next_executor = [this] { return asio::any_io_executor(asio::make_strand(runtime.context())); },
        .stopping = [this] { return stopped.load(); },
        .failed =
            [this](const boost::system::error_code& ec, bool first) {
              // Running out of descriptors passes once connections end; the one waiting is accepted then.
              if (first) VLOG_WARN("[Handoff] 门铃 accept 失败（{}），{} ms 后重试", ec.message(), kDoorbellAcceptRetry.count());
              ++accept_errors;
            },
        .recovered = {},
        .accepted =
            [this, &self](tcp::socket socket) {
              boost::system::error_code pec;
              const auto remote = socket.remote_endpoint(pec);
              if (pec) return;  // gone already; the socket closes here
              const auto admitted = admit(remote.address().to_string());
              if (!admitted) return;
              ++open;
              const auto executor = socket.get_executor();
              asio::co_spawn(executor, session(self, std::move(socket), *admitted), [](std::exception_ptr error) {
                if (error) detail::log_detached_failure(error);
              });
            },
        .full = [this] { return open >= kDoorbellOpenLimit; }};
    co_await net::accept_connections(acceptor, pause, std::move(loop));
  }
};

DoorbellServer::DoorbellServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DoorbellServer::~DoorbellServer() { stop(); }

std::shared_ptr<DoorbellServer> DoorbellServer::start(Runtime& runtime, BlockingPool& pool, DoorbellHost host, std::uint16_t port) {
  // The runtime's reactor (an epoll descriptor and an eventfd, made with its first socket) throws when the
  // process has no descriptor left; the doorbell then stays unbound as when no port can be had.
  try {
    return start_serving(runtime, pool, std::move(host), port);
  } catch (const boost::system::system_error& e) {
    VLOG_WARN("[Handoff] 门铃 server 启动失败，优雅降级（不影响应用）: {}", e.code().message());
  } catch (const std::system_error& e) {
    VLOG_WARN("[Handoff] 门铃 server 启动失败，优雅降级（不影响应用）: {}", e.code().message());
  }
  return nullptr;
}

std::shared_ptr<DoorbellServer> DoorbellServer::start_serving(Runtime& runtime, BlockingPool& pool, DoorbellHost host,
                                                              std::uint16_t port) {
  auto impl = std::make_shared<Impl>(runtime, pool, std::move(host));
  const auto bind = [&](std::uint16_t p) -> boost::system::error_code {
    boost::system::error_code ec;
    impl->acceptor = tcp::acceptor(impl->strand);
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), p);
    if (impl->acceptor.open(at.protocol(), ec); ec) return ec;
    // The doorbell ends each connection after its answer, so the last run's connections hold the port for
    // the kernel's minute after a restart. A port another program listens on is still refused.
    if (impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return ec;
    if (impl->acceptor.bind(at, ec); ec) return ec;
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  if (auto ec = bind(port)) {
    VLOG_WARN("[Handoff] 默认端口 {} 绑定失败（{}），退化为 OS 分配端口", port, ec.message());
    if (auto again = bind(0)) {
      VLOG_WARN("[Handoff] 门铃 server 启动失败，优雅降级（不影响应用）: {}", again.message());
      return nullptr;
    }
  }
  boost::system::error_code ec;
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) {
    VLOG_WARN("[Handoff] 读取监听地址失败，门铃降级不可用: {}", ec.message());
    return nullptr;
  }
  impl->port = local.port();
  impl->host.bell->set_bound_port(impl->port);
  VLOG_INFO("[Handoff] 门铃 server 监听 http://127.0.0.1:{}/handoff", impl->port);
  impl->accepting = true;
  asio::co_spawn(impl->strand, impl->serve(), [](std::exception_ptr error) {
    if (error) detail::log_detached_failure(error);
  });
  return std::shared_ptr<DoorbellServer>(new DoorbellServer(std::move(impl)));
}

std::uint16_t DoorbellServer::port() const { return impl_->port; }
bool DoorbellServer::serving() const { return impl_->accepting && !impl_->stopped; }
std::uint64_t DoorbellServer::accept_failures() const { return impl_->accept_errors; }
std::size_t DoorbellServer::open_connections() const { return impl_->open; }

void DoorbellServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->pool_share.stop();
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->pause.cancel();
  });
}

}  // namespace velkor::handoff
