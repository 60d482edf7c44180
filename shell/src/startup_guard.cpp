/*
 * Runs a thread that wakes once per tick and compares the time since the last recorded start-up
 * activity with the time-out. Its loop ends when the finished flag is set, when the silence
 * reaches the time-out and fire opens the main window, or when stop cancels the sleep. Splash
 * reports renew the same activity stamp through the shared StartupState, which puts the firing
 * off.
 */
#include "src/startup_guard.hpp"

#include <pthread.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell {

std::uint64_t parse_startup_timeout(std::optional<std::string_view> raw) {
  if (!raw || !is_valid_utf8(*raw)) return kDefaultStartupTimeoutSecs;
  std::string_view text = trim_white_space(*raw);
  // "+30" gives 30, while "+" alone and "++30" give the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultStartupTimeoutSecs;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultStartupTimeoutSecs;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that the next step cannot wrap: after 1844674407370955161 a
    // digit 5 still fits, and a 6 gives the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultStartupTimeoutSecs;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t startup_timeout_from_env() {
  const char* raw = std::getenv(kStartupTimeoutEnv);
  return parse_startup_timeout(raw == nullptr ? std::nullopt : std::optional<std::string_view>(raw));
}

namespace startup_guard {

// The steps do not depend on each other: a failed reload still leads to show, and a missing main
// window still closes the splash and sends the notice.
void fire(WindowShell& shell, std::uint64_t idle_ms, std::uint64_t timeout_secs) {
  VLOG_ERROR(
      "[StartupGuard] 前端 {}s 无任何启动动静（未收到 finish_startup，splash 亦无进度事件）——判定卡死，强行打开主界面。"
      "dev 模式常见原因：Vite 预打包重建 / 前端 dev server 不可达 / 主窗页面加载失败；若主界面仍空白请重启应用。",
      idle_ms / 1000);
  if (auto main = shell.get_window(kMainWindow)) {
    (void)main->reload();
    (void)main->show();
    (void)main->set_focus();
  } else {
    VLOG_ERROR("[StartupGuard] main 窗口缺失，无法打开主界面");
  }
  if (auto splash = shell.get_window(kSplashWindow)) (void)splash->close();
  hud_update(shell, render(TextCode::StartupTimedOut, {std::to_string(timeout_secs)}), "error");
}

}  // namespace startup_guard

StartupGuard::StartupGuard(std::shared_ptr<WindowShell> shell, std::shared_ptr<StartupState> startup,
                           const Clock& clock, std::chrono::nanoseconds tick)
    : shell_(std::move(shell)),
      startup_(startup ? std::move(startup) : std::make_shared<StartupState>()),
      clock_(clock),
      tick_(tick) {}

StartupGuard::~StartupGuard() { stop(); }

void StartupGuard::start() { start(startup_timeout_from_env()); }

void StartupGuard::start(std::uint64_t timeout_secs) {
  // A thread that ended by itself stays joinable, so a new start has no effect until stop() has
  // joined it.
  if (thread_.joinable()) return;
  if (timeout_secs == 0) {
    VLOG_INFO("[StartupGuard] 看门狗已禁用（VELKOR_STARTUP_TIMEOUT_SECS=0）");
    return;
  }
  // Must come before the thread exists: run takes a stamp of 0 as silence for the full time-out
  // and fires on its first check.
  startup_->last_activity_ms.store(static_cast<std::uint64_t>(now_unix_ms(clock_)));
  stop_.reset();
  done_.store(false);
  try {
    thread_ = std::thread([this, timeout_secs] {
      pthread_setname_np(pthread_self(), "startup-guard");
      // A failure here must not end the program: without the watchdog start-up merely loses its fallback.
      try {
        run(timeout_secs);
      } catch (const std::exception& e) {
        VLOG_ERROR("[StartupGuard] watchdog failed, no startup fallback: {}", e.what());
      } catch (...) {
        VLOG_ERROR("[StartupGuard] watchdog failed with a non-standard exception, no startup fallback");
      }
      done_.store(true);
    });
  } catch (const std::system_error& e) {
    VLOG_WARN("[StartupGuard] Failed to spawn watchdog thread (no startup fallback): {}", e.what());
  }
}

void StartupGuard::stop() {
  // Cancelling first cuts the current sleep short; a bare join would wait until start-up finished
  // or the watchdog fired.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void StartupGuard::run(std::uint64_t timeout_secs) {
  // A time-out too large for milliseconds is as good as never firing on silence.
  const std::uint64_t timeout_ms = timeout_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : timeout_secs * 1000;
  while (clock_.sleep_for(tick_, stop_.token())) {
    if (startup_->finished.load()) {
      VLOG_INFO("[StartupGuard] 前端已就绪，看门狗退出");
      return;
    }
    const std::uint64_t last = startup_->last_activity_ms.load();
    if (last == 0) {
      startup_guard::fire(*shell_, timeout_ms, timeout_secs);
      return;
    }
    const auto now = static_cast<std::uint64_t>(now_unix_ms(clock_));
    // Wall-clock time can step back below the stamp; the unsigned subtraction would then wrap to a
    // huge idle time and fire at once.
    const std::uint64_t idle = now > last ? now - last : 0;
    // Checked only on ticks, so firing can come up to about a tick late: with 45 s, a 3 s tick and
    // the last activity 10 s in, the check at 54 s sees 44 s and the one at 57 s fires.
    if (idle >= timeout_ms) {
      startup_guard::fire(*shell_, idle, timeout_secs);
      return;
    }
  }
}

}  // namespace velkor::shell
