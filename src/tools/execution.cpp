#include "tools/execution.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/automation_lock.hpp"
#include "tools/background_ledger.hpp"
#include "tools/cancellation_notice.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::tools {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNoDesktopService = "本地桌面服务尚未连接";

bool has_any_key(const Json& arguments, std::initializer_list<const char*> keys) {
  if (!arguments.is_object()) return false;
  return std::ranges::any_of(keys, [&](const char* key) { return arguments.contains(key); });
}

// Where the pool thread leaves the handler's answer (or why it has none) and wakes the waiting run.
// Shared, because a handler that is given up keeps running and answers into it later.
struct HandlerRun {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  bool done = false;
  std::optional<ToolOutcome> outcome;
  std::string failure;  // what the handler threw, when it threw
};

ToolResult failure_logged_error(std::string_view tag, std::string text) {
  VLOG_ERROR("[{}] {}", tag, text);
  return ToolResult::failure(std::move(text));
}

}  // namespace

std::chrono::seconds tool_timeout(std::string_view name) {
  if (name == "system_shell" || name == "system_sleep") return 1800s;
  if (name == "video_generate" || name == "video_subtitle_extract") return 900s;
  if (name == "Read" || name == "agent_dispatch") return 180s;
  if (name == "web_search" || name == "web_extract" || name == "http_request" || name == "image_generate") return 120s;
  if (name == "memory_search") return 60s;
  return 15s;
}

std::string timeout_message(std::string_view name, std::uint64_t seconds) {
  if (name == "system_shell") {
    return fmt::format(
        "工具 'system_shell' 已等待 {}秒仍未结束（到达等待上限，非取消）。\n"
        "默认语义：进程**未被终止**，仍在后台运行 —— 输出持续追加到文件，稍后直接读取续取，**勿重复执行**"
        "（重复触发会让长任务从零重跑）。\n"
        "仅当本次调用显式声明 background=false 时，进程才会在超时（或取消）时被终止（含子孙进程）。",
        seconds);
  }
  if (name == "agent_dispatch") {
    return fmt::format(
        "工具 'agent_dispatch' 执行超过 {}秒未返回（到达超时上限，非取消）。\n"
        "同步投递序列无法被强制中止——dispatch_steps 可能仍在后台逐条执行。\n"
        "处置：先核对目标窗口/进程实况（windows_list / 截图看回显），确认指令是否已进入终端：\n"
        "已进入 → 勿重复投递（双序列会交错敲键、任务被外部 Agent 执行两遍）；\n"
        "确认未进入 → 才补输单行指令「Read {{brief_path}} and execute it.」补完投递，brief 无需重新上板。",
        seconds);
  }
  return fmt::format(
      "工具 '{}' 执行超过 {}秒未返回（到达超时上限，非取消）。同步执行无法被超时强制中止，它可能仍在后台运行——"
      "重试前请先核对该工具的副作用实况（文件/窗口/进程），避免重复执行。",
      name, seconds);
}

bool is_browser_tool(std::string_view name) { return name.size() >= 8 && name.starts_with("browser_"); }
bool is_desktop_tool(std::string_view name) { return name.size() >= 8 && name.starts_with("desktop_"); }

bool is_semantic_desktop_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames{
      "desktop_agent_step",      "desktop_target_bind",      "desktop_targets_list",     "desktop_verify_state",
      "desktop_semantic_action", "desktop_semantic_observe", "desktop_semantic_execute", "desktop_semantic_candidate",
  };
  return std::ranges::find(kNames, name) != kNames.end();
}

bool is_lease_bound_desktop_call(std::string_view name, const Json& arguments) {
  if (name == "desktop_screenshot" || name == "desktop_perceive" || name == "desktop_window_screenshot") return true;
  if (name == "desktop_mouse") return has_any_key(arguments, {"capture_id", "element_id"});
  if (name == "desktop_mouse_drag") {
    return has_any_key(arguments, {"start_capture_id", "start_element_id", "end_capture_id", "end_element_id"});
  }
  if (name == "desktop_input") return has_any_key(arguments, {"target_locator"});
  return false;
}

std::string manual_lease_owner() { return "manual-tool:" + new_uuid_v4(); }

// ---- ToolRegistry members ----

std::expected<std::optional<AutomationLease>, std::string> ToolRegistry::acquire_semantic_desktop_lease(
    const std::optional<std::string>& owner) const {
  if (!automation_gate_) return std::optional<AutomationLease>();
  auto lease = owner ? automation_gate_->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, *owner)
                     : automation_gate_->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, manual_lease_owner());
  if (!lease) return std::unexpected(lease.error().to_string());
  return std::optional<AutomationLease>(std::move(*lease));
}

std::expected<std::optional<AutomationLease>, std::string> ToolRegistry::acquire_semantic_desktop_lease() const {
  return acquire_semantic_desktop_lease(current_execution_owner());
}

ToolRun ToolRegistry::current_run() const {
  return ToolRun{.stop = cancel_flag_ ? cancel_flag_->token() : std::stop_token(),
                 .execution_owner = current_execution_owner()};
}

ToolOutcome ToolRegistry::execute(std::string_view name, const Json& arguments) const {
  return execute(name, arguments, current_run());
}

ToolOutcome ToolRegistry::execute(std::string_view name, const Json& arguments, const ToolRun& run) const {
  if (!automation_tools_enabled_ && (is_browser_tool(name) || is_desktop_tool(name))) {
    return ToolResult::failure(
        fmt::format("Tool '{}' is unavailable for this agent role (automation tools disabled).", name));
  }
  if (is_browser_tool(name)) {
    return ToolResult::failure("Browser tools require async execution. Use execute_browser_tool() instead.");
  }
  if (is_desktop_tool(name)) {
    bool fall_through = false;
    // The family's executors run on this thread and may ask for the lease themselves: they see the run's
    // owner bound here as well.
    auto route = [&] { return run_desktop_call(name, arguments, run, fall_through); };
    ToolOutcome routed = run.execution_owner ? with_execution_owner(*run.execution_owner, route) : route();
    if (!fall_through) return routed;
  }
  const ToolDef* def = get(name);
  if (def == nullptr) {
    return std::unexpected(fmt::format("未知工具「{}」。请仅使用工具列表中已注册的工具名，不要编造工具名。", name));
  }
  return run_registered(*def, name, arguments, run);
}

// The lease is always taken before the cross-process lock and released after it; locals are destroyed in
// reverse order of declaration, which gives exactly that.
ToolOutcome ToolRegistry::run_desktop_call(std::string_view name, const Json& arguments, const ToolRun& run,
                                           bool& fall_through) const {
  const auto& family = services_->desktop_family;

  if (is_semantic_desktop_tool(name)) {
    auto lease = acquire_semantic_desktop_lease(run.execution_owner);
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (!family) return ToolResult::failure(std::string(kDesktopFamilyUnavailable));
    return family->execute_semantic_desktop_tool(*this, name, arguments);
  }

  if (is_lease_bound_desktop_call(name, arguments)) {
    auto lease = acquire_semantic_desktop_lease(run.execution_owner);
    if (!lease) return std::unexpected(std::move(lease.error()));
    const AutomationLock lock;
    auto guard = lock.acquire(name);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto client = desktop_client();
    if (!client) return std::unexpected(std::string(kNoDesktopService));
    if (!family) return ToolResult::failure(std::string(kDesktopFamilyUnavailable));
    return family->execute_desktop_tool(*this, *client, name, arguments);
  }

  const AutomationLock lock;
  auto guard = lock.acquire(name);
  if (!guard) return ToolResult::failure(std::move(guard.error()));
  std::optional<DesktopClient> client;
  {
    auto slot = desktop_client_slot_->read_checked();
    if (!slot) return std::unexpected(std::string(kPoisonedLockText));
    client = **slot;
  }
  if (!client) {
    fall_through = true;
    return ToolResult{};
  }
  if (!family) return ToolResult::failure(std::string(kDesktopFamilyUnavailable));
  return family->execute_desktop_tool(*this, *client, name, arguments);
}

ToolOutcome ToolRegistry::run_registered(const ToolDef& def, std::string_view name, const Json& arguments,
                                         const ToolRun& run) const {
  // The call's own source: stopped with the run, or alone when the run gives the call up (time-out), so
  // a handler left running is told it is no longer awaited.
  const StopSource call = StopSource::linked_to(run.stop);
  ToolCtx ctx{.signals = signals_,
              .schedule_tool_callback = nullptr,
              .stop = call.token(),
              .execution_owner = run.execution_owner,
              .bridges = bridges_};
  if (auto slot = schedule_callback_slot_->read_checked()) ctx.schedule_tool_callback = **slot;
  const std::chrono::milliseconds timeout = timing_.timeout_override.value_or(tool_timeout(name));
  // A run stopped before the call starts does not start its handler.
  if (run.stop.stop_requested()) return settle_cancellation(name);
  auto state = std::make_shared<HandlerRun>();

  // The task owns its copies of the arguments and the context: it may outlive this call.
  auto submitted = handler_pool_->submit([handler = def.handler, args = arguments, ctx = std::move(ctx), state] {
    std::optional<ToolOutcome> outcome;
    std::string failure;
    auto body = [&] {
      try {
        if (handler) outcome = handler(args, ctx);
        else failure = "no handler";
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
    };
    // The pool thread is a hop away from the run's thread: the owner is bound here again, so desktop
    // calls the handler makes through the thread-bound path still count as the run's own.
    if (ctx.execution_owner) with_execution_owner(*ctx.execution_owner, body);
    else body();
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
      state->failure = std::move(failure);
      state->done = true;
    }
    state->done_cv.notify_all();
  });
  if (!submitted) {
    return failure_logged_error("BLOCKING",
                                fmt::format("工具 '{}' 执行线程异常退出: {}", name, submitted.error().to_string()));
  }

  // The time-out counts from the hand-over, so it includes any wait for a free thread. The wait ends on
  // the answer, the deadline or the run's stop (through the token's stop callback, not by polling).
  const auto deadline = SteadyClock::now() + timeout;
  std::stop_token run_stop = run.stop;
  std::unique_lock lock(state->mutex);
  state->done_cv.wait_until(lock, run_stop, deadline, [&] { return state->done; });
  // Examined in a fixed order: completion, then time-out, then cancellation.
  if (state->done) {
    if (!state->outcome) {
      return failure_logged_error("PANIC", fmt::format("工具 '{}' 执行时发生内部错误（panic），已拦截: {}", name,
                                                       state->failure));
    }
    return std::move(*state->outcome);
  }
  lock.unlock();
  call.request_stop();
  if (SteadyClock::now() >= deadline || !run_stop.stop_requested()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return failure_logged_error("TIMEOUT", timeout_message(name, static_cast<std::uint64_t>(seconds)));
  }
  return settle_cancellation(name);
}

ToolResult ToolRegistry::settle_cancellation(std::string_view name) const {
  const KillReport report = services_->ledger ? services_->ledger->kill_foreground() : KillReport{};
  for (const auto& failed : report.failed) {
    VLOG_ERROR("[CANCEL] 终止前台进程失败 {} (PID {}): {}", failed.id, failed.pid, failed.error);
  }
  VLOG_INFO("[CANCEL] 已终止 {} 个前台进程, 保留 {} 个, 失败 {} 个, 已自行退出 {} 个", report.killed.size(),
            report.retained, report.failed.size(), report.already_exited);

  CancellationNotice notice;
  if (name == "system_shell" && !report.killed.empty()) {
    notice = CancellationNotice::terminated_notice(report.killed.front().command, report.killed.front().pid);
  } else {
    notice.terminated = true;
    notice.message = fmt::format(
        "取消已生效：等待已立即解除，工具 '{}' 的执行体已交还控制权。注意：同步执行体本身不可强制中止，它可能仍在"
        "后台收尾 —— 重试前请先核对实况（文件/窗口/进程），避免重复执行。",
        name);
  }
  if (report.retained > 0) {
    notice.message = fmt::format("{}\n另有 {} 个被显式保留的后台任务仍在运行（取消不会杀它们），需按需结束。",
                                 notice.message, report.retained);
  }
  return cancelled_result("", notice);
}

ToolOutcome ToolRegistry::execute_with_permission(const PermissionPolicy& policy, std::string_view name,
                                                  const Json& arguments) const {
  std::string resolved(name);
  if (auto alias = aliases_.find(resolved); alias != aliases_.end()) resolved = alias->second;
  if (auto it = tools_.find(resolved); it != tools_.end()) {
    if (auto denial = policy.authorize_by_category(resolved, it->second.category)) {
      return ToolResult::failure("Permission denied: " + *denial);
    }
  }
  if (const auto& check = services_->security_check; check && *check) {
    const SecurityVerdict verdict = (*check)(resolved, arguments);
    switch (verdict.kind) {
      case SecurityVerdict::Kind::Confirm: return ToolResult::failure("需用户确认: " + verdict.reason);
      case SecurityVerdict::Kind::Block: return ToolResult::failure("安全拦截: " + verdict.reason);
      case SecurityVerdict::Kind::Allow: break;
    }
  }
  return execute(name, arguments);
}

}  // namespace velkor::tools
