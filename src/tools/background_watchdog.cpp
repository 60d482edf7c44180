// The watchdog of the background ledger: ends entries past their age limit and drops ended ones.

#include "tools/background_watchdog.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace velkor::tools {
namespace {

std::string quoted_id_list(const std::vector<BackgroundTask>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", tasks[i].id);
  }
  out += "]";
  return out;
}

}  // namespace

// ---- the watchdog -----------------------------------------------------------------------------------------

BackgroundTaskWatchdog::BackgroundTaskWatchdog(BackgroundTaskRegistry& ledger, const Clock& clock)
    : ledger_(ledger), clock_(clock) {}

BackgroundTaskWatchdog::~BackgroundTaskWatchdog() { stop(); }

Status BackgroundTaskWatchdog::start() {
  if (thread_.joinable()) return {};
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error& e) {
    VLOG_ERROR("[BG] 看门狗线程启动失败（退回读时清理）: {}", e.code().message());
    return fail(VelkorError::io(e));
  }
  return {};
}

void BackgroundTaskWatchdog::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void BackgroundTaskWatchdog::run_pass() {
  const auto expired = ledger_.kill_expired(now_ms(clock_));
  if (!expired.empty()) {
    VLOG_WARN("[BG] 看门狗强杀超期任务 {} 个（最长存活 {}s）：{}", expired.size(), kBackgroundTaskMaxAgeMs / 1000,
              quoted_id_list(expired));
  }
  if (const std::size_t pruned = ledger_.prune_dead(); pruned > 0) {
    VLOG_INFO("[BG] 看门狗清理已自行退出的条目 {} 个", pruned);
  }
}

void BackgroundTaskWatchdog::run(const std::stop_token& stop) {
  // Thread names hold at most 15 bytes; "bg-task-watchdog" is one longer, so tools show "bg-task-watchdo".
  ::pthread_setname_np(::pthread_self(), "bg-task-watchdo");
  while (clock_.sleep_for(kWatchdogInterval, stop) && !stop.stop_requested()) {
    // A service thread must not take the program down: a failing pass is logged and the next one runs.
    try {
      run_pass();
    } catch (const std::exception& e) {
      VLOG_ERROR("[BG] 看门狗本轮检查失败（下一轮照常进行）: {}", e.what());
    } catch (...) {
      VLOG_ERROR("[BG] 看门狗本轮检查失败（下一轮照常进行）: unknown exception");
    }
  }
}

}  // namespace velkor::tools
