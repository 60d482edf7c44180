#include "src/stall_probe.hpp"

#include <pthread.h>

#include <system_error>

#include "utils/log.hpp"

namespace velkor::shell {
namespace {

// Travels with the posted task. Whether the task runs or the shell discards it unrun, dropping the last
// copy closes the channel, so the probe learns of a discarded task at once instead of waiting it out.
struct Ping {
  explicit Ping(std::shared_ptr<Channel<bool>> c) : channel(std::move(c)) {}
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;
  ~Ping() { channel->close(); }
  std::shared_ptr<Channel<bool>> channel;
};

}  // namespace

StallProbe::StallProbe(std::shared_ptr<WindowShell> shell, IdleConnections idle_connections, const Clock& clock,
                       StallProbeTimings timings)
    : shell_(std::move(shell)),
      idle_connections_(std::move(idle_connections)),
      clock_(clock),
      timings_(timings) {}

StallProbe::~StallProbe() { stop(); }

void StallProbe::start() {
  if (thread_.joinable()) return;
  stop_.reset();
  {
    std::lock_guard lock(rest_mutex_);
    stopping_ = false;
  }
  answered_at_.reset();
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "stall-probe");
      // A failing probe only loses its evidence; it must not take the program down with it.
      try {
        run();
      } catch (const std::exception& e) {
        VLOG_ERROR("[STALL-PROBE] 探针线程异常退出，主线程停摆将不再留证：{}", e.what());
      } catch (...) {
        VLOG_ERROR("[STALL-PROBE] 探针线程异常退出，主线程停摆将不再留证");
      }
    });
  } catch (const std::system_error& e) {
    VLOG_WARN("[STALL-PROBE] 探针线程创建失败，主线程停摆将不再留证：{}", e.what());
  }
}

void StallProbe::stop() {
  stop_.cancel();
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) pending_->close();
  }
  {
    std::lock_guard lock(rest_mutex_);
    stopping_ = true;
  }
  rest_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StallProbe::loop_woke() {
  loop_waiting_.store(false);
  loop_wakes_.fetch_add(1);
  if (resting_.load()) {
    { std::lock_guard lock(rest_mutex_); }
    rest_cv_.notify_one();
  }
}

void StallProbe::loop_waiting() {
  loop_reports_.store(true);
  loop_waiting_.store(true);
}

bool StallProbe::loop_quiet_since(std::uint64_t wakes_seen) const {
  return loop_reports_.load() && loop_waiting_.load() && loop_wakes_.load() == wakes_seen;
}

bool StallProbe::rest(std::uint64_t wakes_seen) {
  std::unique_lock lock(rest_mutex_);
  resting_.store(true);
  rest_cv_.wait(lock, [&] { return stopping_ || loop_wakes_.load() != wakes_seen; });
  resting_.store(false);
  return !stopping_;
}

void StallProbe::run() {
  while (clock_.sleep_for(timings_.interval, stop_.token())) {
    // The loop has been waiting ever since it ran the last answered ping: nothing can be frozen, so the
    // probe rests until the loop wakes, then sleeps an interval before it probes.
    if (answered_at_ && loop_quiet_since(*answered_at_)) {
      if (!rest(*answered_at_)) return;
      answered_at_.reset();
      continue;
    }
    if (!probe_once()) return;
  }
}

bool StallProbe::probe_once() {
  auto reply = std::make_shared<Channel<bool>>(1);
  {
    std::lock_guard lock(pending_mutex_);
    pending_ = reply;
  }
  // stop() either saw this round's channel or set the flag before it was published.
  if (stop_.is_cancelled()) return false;

  auto ping = std::make_shared<Ping>(reply);
  const bool posted = shell_->post_to_ui([ping] { (void)ping->channel->try_send(true); }).has_value();
  ping.reset();

  bool answered = false;
  if (posted) answered = reply->recv_for(timings_.reply_wait).has_value();
  // The turn of the loop that ran the ping was counted before it ran it.
  answered_at_ = answered ? std::optional<std::uint64_t>(loop_wakes_.load()) : std::nullopt;
  // A task that runs after the wait finds the channel closed and does nothing.
  reply->close();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  if (stop_.is_cancelled()) return false;
  if (posted && !answered) {
    VLOG_ERROR(
        "[STALL-PROBE] 主线程停摆 >{}ms（run_on_main_thread 未在时限内执行）——界面此刻无响应。连接池可用 {}；"
        "排查是否有同步命令体/长事务占住主线程。",
        timings_.reply_wait.count(), idle_connections_ ? fmt::to_string(idle_connections_()) : std::string("未知"));
  }
  return true;
}

}  // namespace velkor::shell
