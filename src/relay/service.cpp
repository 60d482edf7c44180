#define VLOG_TARGET "velkor::relay"
#include "relay/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <vector>

#include "utils/asio_runtime.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay {

namespace asio = boost::asio;

namespace service_detail {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One loop's controls; every member but the promise is used on the loop's strand only.
struct LoopCtl {
  explicit LoopCtl(asio::io_context& context) : strand(asio::make_strand(context)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  bool stop = false;
  // Ends the connection in progress.
  std::function<void()> end_current;
  std::promise<void> done;
};

// true when the loop was told to stop before `delay` passed.
asio::awaitable<bool> sleep_or_shutdown(std::shared_ptr<LoopCtl> ctl, std::chrono::milliseconds delay) {
  if (ctl->stop) co_return true;
  ctl->timer.expires_after(delay);
  auto [ec] = co_await ctl->timer.async_wait(kTuple);
  (void)ec;
  co_return ctl->stop;
}

struct LoopInputs {
  RelayClientConfig config;
  RelayServiceDeps deps;
  std::shared_ptr<RelayStateStore> store;
};

asio::awaitable<void> task_loop(std::shared_ptr<LoopCtl> ctl, LoopInputs in) {
  const std::string url = task_url(in.config.url, in.config.device_id);
  const Clock& clock = *in.deps.clock;
  VLOG_INFO("[Relay] 客户端启动，连接 {}", url);
  in.store->set(Channel::Relay, Retrying{.last_error = {}, .since = unix_seconds(clock), .attempts = 0});
  Backoff backoff = Backoff::start(clock);
  try {
    for (;;) {
      if (ctl->stop) break;
      ConnectionHook hook = [ctl](RelayWs* ws) {
        ctl->end_current = ws != nullptr ? std::function<void()>([ws] { ws->close_now(); }) : nullptr;
      };
      auto run = connect_once(url, in.config.token, in.deps.handle_task, in.deps.pool, *in.store, in.deps.dial,
                              std::move(hook));
      ConnectError error = co_await std::move(run);
      if (ctl->stop) break;
      if (error.kind == ConnectError::Kind::Disconnected) backoff.reset();
      const auto delay =
          register_failure(*in.store, Channel::Relay, "[Relay]", backoff, error.is_fault(), error.summary(), clock);
      auto sleep = sleep_or_shutdown(ctl, delay);
      if (co_await std::move(sleep)) break;
    }
  } catch (const std::exception& e) {
    // A shut-down cancels the wait in progress, which surfaces here.
    if (!ctl->stop) throw;
  }
  VLOG_INFO("[Relay] 收到关停信号，任务通道回路退出");
}

asio::awaitable<void> tunnel_loop(std::shared_ptr<LoopCtl> ctl, LoopInputs in) {
  const Clock& clock = *in.deps.clock;
  VLOG_INFO("[Relay-Tunnel] 隧道客户端启动，连接 {}", in.config.url);
  in.store->set(Channel::Tunnel, Retrying{.last_error = {}, .since = unix_seconds(clock), .attempts = 0});
  Backoff backoff = Backoff::start(clock);
  try {
    for (;;) {
      if (ctl->stop) break;
      const auto port = in.deps.local_port ? in.deps.local_port() : std::nullopt;
      const std::string url = tunnel_url(in.config.url, in.config.device_id, local_lan_ip(), port);
      SessionHook hook = [ctl](std::function<void()> end) { ctl->end_current = std::move(end); };
      std::optional<ConnectError> error;
      std::string text;
      bool fault = false;
      try {
        auto session = connect_tunnel_once(url, in.config.token, in.deps.local_port, in.deps.local_serve, *in.store,
                                           in.deps.tunnel, in.deps.dial, std::move(hook));
        error = co_await std::move(session);
        if (!error) {
          backoff.reset();
          text = render(TextCode::RelayTunnelClosed);
        } else {
          if (error->kind == ConnectError::Kind::Disconnected) backoff.reset();
          fault = error->is_fault();
          text = error->summary();
        }
      } catch (const std::exception& e) {
        ctl->end_current = nullptr;
        if (ctl->stop) break;
        text = render(TextCode::RelayTunnelPanicked, {e.what()});
      }
      if (ctl->stop) break;
      const auto delay = register_failure(*in.store, Channel::Tunnel, "[Relay-Tunnel]", backoff, fault, text, clock);
      auto sleep = sleep_or_shutdown(ctl, delay);
      if (co_await std::move(sleep)) break;
    }
  } catch (const std::exception& e) {
    if (!ctl->stop) throw;
  }
  VLOG_INFO("[Relay-Tunnel] 收到关停信号，隧道回路退出");
}

void start_loop(const std::shared_ptr<LoopCtl>& ctl, asio::awaitable<void> body) {
  asio::co_spawn(ctl->strand, std::move(body),
                 asio::bind_cancellation_slot(ctl->signal.slot(), [ctl](std::exception_ptr error) {
                   if (error) detail::log_detached_failure(error);
                   ctl->done.set_value();
                 }));
}

}  // namespace service_detail

using service_detail::LoopCtl;
using service_detail::LoopInputs;
using service_detail::task_loop;
using service_detail::tunnel_loop;
using service_detail::start_loop;

struct RelayService::Loops {
  std::shared_ptr<LoopCtl> task;
  std::shared_ptr<LoopCtl> tunnel;
};

RelayService::RelayService(RelayServiceDeps deps) : deps_(std::move(deps)) {
  // A task that arrives after the user switched relay access off is refused, whatever the loops hold.
  if (deps_.handle_task) {
    deps_.handle_task = [inner = std::move(deps_.handle_task), path = deps_.config_path](
                            std::string content, const CancelFlag& cancel) -> TaskOutcome {
      if (!load_config(path).enabled) return std::unexpected(render(TextCode::RelayAccessOff));
      return inner(std::move(content), cancel);
    };
  }
}

RelayService::~RelayService() { stop(); }

bool RelayService::running() const {
  std::lock_guard lock(mutex_);
  return loops_ != nullptr;
}

void RelayService::spawn() {
  std::lock_guard lock(mutex_);
  if (loops_) return;
  RelayClientConfig config = load_config(deps_.config_path);
  if (!config.enabled) return;
  if (!config.complete()) {
    VLOG_WARN("[Relay] enabled=true 但配置不完整（url/device_id/token），跳过");
    return;
  }
  VLOG_INFO("[Relay] 配置 enabled=true，启动中继双回路 {}", config.url);
  auto loops = std::make_shared<Loops>();
  loops->task = std::make_shared<LoopCtl>(deps_.runtime->context());
  loops->tunnel = std::make_shared<LoopCtl>(deps_.runtime->context());
  start_loop(loops->task, task_loop(loops->task, LoopInputs{config, deps_, store_}));
  start_loop(loops->tunnel, tunnel_loop(loops->tunnel, LoopInputs{config, deps_, store_}));
  loops_ = std::move(loops);
}

void RelayService::stop() {
  std::shared_ptr<Loops> loops;
  {
    std::lock_guard lock(mutex_);
    loops = std::move(loops_);
  }
  if (!loops) return;
  std::vector<std::future<void>> finished;
  for (const auto& ctl : {loops->task, loops->tunnel}) {
    finished.push_back(ctl->done.get_future());
    asio::post(ctl->strand, [ctl] {
      ctl->stop = true;
      ctl->timer.cancel();
      if (ctl->end_current) ctl->end_current();
      ctl->signal.emit(asio::cancellation_type::terminal);
    });
  }
  for (auto& f : finished) {
    if (f.wait_for(kLoopStopWait) != std::future_status::ready) {
      VLOG_WARN("[Relay] 回路 {}s 内未退出", kLoopStopWait.count());
    }
  }
  store_->set(Channel::Relay, Disabled{});
  store_->set(Channel::Tunnel, Disabled{});
  VLOG_INFO("[Relay] 中继双回路已优雅退出");
}

}  // namespace velkor::relay
