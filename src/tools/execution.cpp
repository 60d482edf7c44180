#include "tools/execution.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "core/automation_lock.hpp"
#include "tools/background_tasks.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::tools {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNoDesktopService = "本地桌面服务尚未连接";

std::atomic<SecurityCheck> g_security_check{nullptr};

bool has_any_key(const Json& arguments, std::initializer_list<const char*> keys) {
  if (!arguments.is_object()) return false;
  return std::ranges::any_of(keys, [&](const char* key) { return arguments.contains(key); });
}

// What the pool thread hands back: the handler's answer, or that it threw.
struct HandlerRun {
  std::optional<ToolOutcome> outcome;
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

void set_security_check(SecurityCheck check) { g_security_check.store(check, std::memory_order_release); }

// ---- ToolRegistry members ----

std::expected<std::optional<AutomationLease>, std::string> ToolRegistry::acquire_semantic_desktop_lease() const {
  if (!automation_gate_) return std::optional<AutomationLease>();
  auto owner = current_execution_owner();
  auto lease = owner ? automation_gate_->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, std::move(*owner))
                     : automation_gate_->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, manual_lease_owner());
  if (!lease) return std::unexpected(lease.error().to_string());
  return std::optional<AutomationLease>(std::move(*lease));
}

ToolOutcome ToolRegistry::execute(std::string_view name, const Json& arguments) const {
  if (!automation_tools_enabled_ && (is_browser_tool(name) || is_desktop_tool(name))) {
    return ToolResult::failure(
        fmt::format("Tool '{}' is unavailable for this agent role (automation tools disabled).", name));
  }
  if (is_browser_tool(name)) {
    return ToolResult::failure("Browser tools require async execution. Use execute_browser_tool() instead.");
  }
  if (is_desktop_tool(name)) {
    bool fall_through = false;
    ToolOutcome routed = run_desktop_call(name, arguments, fall_through);
    if (!fall_through) return routed;
  }
  const ToolDef* def = get(name);
  if (def == nullptr) {
    return std::unexpected(fmt::format("未知工具「{}」。请仅使用工具列表中已注册的工具名，不要编造工具名。", name));
  }
  return run_registered(*def, name, arguments);
}

// The lease is always taken before the cross-process lock and released after it; locals are destroyed in
// reverse order of declaration, which gives exactly that.
ToolOutcome ToolRegistry::run_desktop_call(std::string_view name, const Json& arguments, bool& fall_through) const {
  const auto family = desktop_tool_family();

  if (is_semantic_desktop_tool(name)) {
    auto lease = acquire_semantic_desktop_lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (!family) return ToolResult::failure(std::string(kDesktopFamilyUnavailable));
    return family->execute_semantic_desktop_tool(*this, name, arguments);
  }

  if (is_lease_bound_desktop_call(name, arguments)) {
    auto lease = acquire_semantic_desktop_lease();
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

ToolOutcome ToolRegistry::run_registered(const ToolDef& def, std::string_view name, const Json& arguments) const {
  ToolCtx ctx{.signals = signals_, .schedule_tool_callback = nullptr, .cancel_flag = cancel_flag_, .bridges = bridges_};
  if (auto slot = schedule_callback_slot_->read_checked()) ctx.schedule_tool_callback = **slot;
  const std::chrono::milliseconds timeout = timing_.timeout_override.value_or(tool_timeout(name));
  const std::optional<CancelFlag> watched = cancel_flag_;

  // The task owns its copies of the arguments and the context: it may outlive this call.
  auto submitted = handler_pool_->submit([handler = def.handler, args = arguments, ctx = std::move(ctx)] {
    HandlerRun run;
    try {
      if (handler != nullptr) run.outcome = handler(args, ctx);
    } catch (...) {
      run.outcome.reset();
    }
    return run;
  });
  if (!submitted) {
    return failure_logged_error("BLOCKING",
                                fmt::format("工具 '{}' 执行线程异常退出: {}", name, submitted.error().to_string()));
  }
  auto& task = *submitted;

  // The time-out counts from the hand-over, so it includes any wait for a free thread.
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout;
  auto next_poll = start + timing_.cancel_poll;
  for (;;) {
    const auto wake = watched ? std::min(deadline, next_poll) : deadline;
    const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(wake - SteadyClock::now()), 0ms);
    // Examined in a fixed order at every wake-up: completion, then time-out, then cancellation.
    if (task.wait_for(wait) || task.wait_for(0ms)) {
      auto run = task.get_for(0ms);
      if (!run) {
        return failure_logged_error("BLOCKING",
                                    fmt::format("工具 '{}' 执行线程异常退出: {}", name, run.error().to_string()));
      }
      if (!run->outcome) {
        return failure_logged_error("PANIC", fmt::format("工具 '{}' 执行时发生内部错误（panic），已拦截", name));
      }
      return std::move(*run->outcome);
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return failure_logged_error("TIMEOUT", timeout_message(name, static_cast<std::uint64_t>(seconds)));
    }
    if (watched && now >= next_poll) {
      if (watched->is_cancelled()) return settle_cancellation(name);
      next_poll += timing_.cancel_poll;
    }
  }
}

ToolResult ToolRegistry::settle_cancellation(std::string_view name) const {
  const KillReport report = global().kill_foreground();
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
  if (const SecurityCheck check = g_security_check.load(std::memory_order_acquire)) {
    const SecurityVerdict verdict = check(resolved, arguments);
    switch (verdict.kind) {
      case SecurityVerdict::Kind::Confirm: return ToolResult::failure("需用户确认: " + verdict.reason);
      case SecurityVerdict::Kind::Block: return ToolResult::failure("安全拦截: " + verdict.reason);
      case SecurityVerdict::Kind::Allow: break;
    }
  }
  return execute(name, arguments);
}

}  // namespace velkor::tools
