#include "tools/execution.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/automation_lock.hpp"
#include "core/texts.hpp"
#include "tools/background_ledger.hpp"
#include "tools/cancellation_notice.hpp"
#include "tools/browser_family.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::tools {
namespace {

// How long a stopped shell call waits for its command's own answer to the stop (given within one step of
// its wait) before the registry answers for it.
constexpr auto kShellStopAnswerGrace = std::chrono::seconds(3);

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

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

std::string timeout_message(std::string_view name, TimeoutNotice notice, std::uint64_t seconds) {
  if (notice == TimeoutNotice::BackgroundShell) {
    return fmt::format(
        "工具 '{}' 已等待 {}秒仍未结束（到达等待上限，非取消）。\n"
        "默认语义：进程**未被终止**，仍在后台运行 —— 输出持续追加到文件，稍后直接读取续取，**勿重复执行**"
        "（重复触发会让长任务从零重跑）。\n"
        "仅当本次调用显式声明 background=false 时，进程才会在超时（或取消）时被终止（含子孙进程）。",
        name, seconds);
  }
  if (notice == TimeoutNotice::KeyDispatch) {
    return fmt::format(
        "工具 '{}' 执行超过 {}秒未返回（到达超时上限，非取消）。\n"
        "同步投递序列无法被强制中止——dispatch_steps 可能仍在后台逐条执行。\n"
        "处置：先核对目标窗口/进程实况（windows_list / 截图看回显），确认指令是否已进入终端：\n"
        "已进入 → 勿重复投递（双序列会交错敲键、任务被外部 Agent 执行两遍）；\n"
        "确认未进入 → 才补输单行指令「Read {{brief_path}} and execute it.」补完投递，brief 无需重新上板。",
        name, seconds);
  }
  return fmt::format(
      "工具 '{}' 执行超过 {}秒未返回（到达超时上限，非取消）。同步执行无法被超时强制中止，它可能仍在后台运行——"
      "重试前请先核对该工具的副作用实况（文件/窗口/进程），避免重复执行。",
      name, seconds);
}

std::optional<FamilyToolDeclaration> DesktopToolFamily::declaration(std::string_view name) const {
  auto has = [&](const std::vector<ToolDefinition>& schemas) {
    return std::ranges::any_of(schemas, [&](const ToolDefinition& d) { return d.function.name == name; });
  };
  auto declared = [](ToolFamily family, LeaseNeed lease) {
    FamilyToolDeclaration d = family_traits(family);
    d.lease = std::move(lease);
    return d;
  };
  // Either form of the semantic set: the enhanced mode changes their definitions, not their names.
  if (has(semantic_schemas(false)) || has(semantic_schemas(true))) {
    return declared(ToolFamily::SemanticDesktop, LeaseNeed::desktop());
  }
  if (has(desktop_schemas())) return declared(ToolFamily::Desktop, {});
  return std::nullopt;
}

ToolDeclaration DesktopToolFamily::guessed_declaration(ToolFamily family, std::string_view) const {
  return family_traits(family);
}

ToolResult automation_disabled_result(std::string_view name) {
  return ToolResult::failure(fmt::format("Tool '{}' is unavailable for this agent role (automation tools disabled).", name));
}

std::string unknown_tool_text(std::string_view name) {
  return fmt::format("未知工具「{}」。请仅使用工具列表中已注册的工具名，不要编造工具名。", name);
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

// The desktop lease for `owner` when `leased`, then the cross-process lock: the order every desktop call keeps.
std::expected<ToolRegistry::DesktopHold, std::string> ToolRegistry::hold_desktop(
    std::string_view holder, bool leased, const std::optional<std::string>& owner) const {
  DesktopHold hold;
  if (leased) {
    auto lease = acquire_semantic_desktop_lease(owner);
    if (!lease) return std::unexpected(std::move(lease.error()));
    hold.lease = std::move(*lease);
  }
  auto guard = AutomationLock().acquire(holder);
  if (!guard) return std::unexpected(std::move(guard.error()));
  hold.lock.emplace(std::move(*guard));
  return hold;
}

bool ToolRegistry::leases_desktop(std::string_view name, const Json& arguments) const {
  const std::optional<FamilyToolDeclaration> declared = declaration_of(name);
  return declared && declared->lease.needed_for(arguments);
}

std::optional<FamilyToolDeclaration> ToolRegistry::declaration_of(std::string_view name) const {
  if (const ToolDef* def = get(name); def != nullptr && def->declared.family != ToolFamily::General) return def->declared;
  if (const auto& family = services_->desktop_family) {
    if (auto declared = family->declaration(name)) return declared;
  }
  if (const auto& browser = services_->browser_tools) {
    if (auto declared = browser->declaration(name)) return declared;
  }
  return std::nullopt;
}

std::optional<ResourceClass> family_resource(ToolFamily family) {
  switch (family) {
    case ToolFamily::Browser: return ResourceClass::Browser;
    case ToolFamily::Desktop:
    case ToolFamily::SemanticDesktop: return ResourceClass::Desktop;
    case ToolFamily::General: break;
  }
  return std::nullopt;
}

ToolDeclaration ToolRegistry::declared(std::string_view name) const {
  // A family builds its definitions to answer; its tools all live in the family namespaces, so a
  // registered tool outside them is answered from its own declaration without asking the family.
  if (const ToolDef* def = get(name); def != nullptr && !family_by_namespace(name)) return def->declared;
  if (auto family = declaration_of(name)) return std::move(*family);
  if (const ToolDef* def = get(name)) return def->declared;
  if (auto added = find_added_tool(name)) return std::move(added->declared);
  if (auto family = family_by_namespace(name)) {
    const auto& desktop = services_->desktop_family;
    if (*family != ToolFamily::Browser && desktop) return desktop->guessed_declaration(*family, name);
    return family_traits(*family);
  }
  return {};
}

ToolOutcome ToolRegistry::execute(std::string_view name, const Json& arguments, const ToolRun& run) const {
  const std::optional<FamilyToolDeclaration> declared = declaration_of(name);
  // A name no family declares keeps the answers its prefix has always had, so a model that guesses a
  // browser or desktop tool reads the same text whichever families are installed.
  const std::optional<ToolFamily> namespaced = family_by_namespace(name);
  const bool browser = declared ? declared->family == ToolFamily::Browser : namespaced == ToolFamily::Browser;
  if (!automation_tools_enabled_ && (declared || namespaced)) return automation_disabled_result(name);
  // The registry routes by the declaration: a browser tool goes to its family's entry.
  if (browser) return execute_browser_tool(name, arguments, run);
  const ToolDef* def = get(name);
  // A tool published after this registry was taken (an MCP server started meanwhile) runs all the same.
  const std::optional<ToolDef> added = def == nullptr ? find_added_tool(name) : std::nullopt;
  if (added) def = &*added;
  if (declared) {
    bool fall_through = false;
    ToolOutcome routed = run_family_call(*declared, def, name, arguments, run, fall_through);
    if (!fall_through) return routed;
  }
  if (def == nullptr) {
    return std::unexpected(unknown_tool_text(name));
  }
  return run_registered(*def, name, arguments, run);
}

ToolOutcome ToolRegistry::execute_browser_tool(std::string_view name, const Json& arguments, const ToolRun& run) const {
  if (!automation_tools_enabled_) return automation_disabled_result(name);
  if (const auto& family = services_->browser_tools; family && family->declaration(name)) {
    return family->execute(*this, name, arguments, run);
  }
  // A browser tool registered by name (an added tool of the family) runs its own handler under the lock.
  const ToolDef* def = get(name);
  if (def != nullptr && def->declared.family == ToolFamily::Browser && def->handler) {
    const AutomationLock lock;
    auto guard = lock.acquire(name);
    if (!guard) return ToolResult::failure(std::move(guard.error()));
    return run_registered(*def, name, arguments, run);
  }
  return std::unexpected(unknown_tool_text(name));
}

// The lease is always taken before the cross-process lock and released after it; locals are destroyed in
// reverse order of declaration, which gives exactly that. A registered tool of the family runs its own
// handler; the family's offered tools run through its executors.
ToolOutcome ToolRegistry::run_family_call(const FamilyToolDeclaration& declared, const ToolDef* def,
                                          std::string_view name, const Json& arguments, const ToolRun& run,
                                          bool& fall_through) const {
  const auto& family = services_->desktop_family;
  const bool leased = declared.lease.needed_for(arguments);

  if (declared.family == ToolFamily::SemanticDesktop) {
    auto lease = acquire_semantic_desktop_lease(run.execution_owner);
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (def != nullptr) return run_registered(*def, name, arguments, run);
    if (!family) return ToolResult::failure(std::string(kDesktopFamilyUnavailable));
    return family->execute_semantic_desktop_tool(*this, name, arguments, run);
  }

  if (leased) {
    auto hold = hold_desktop(name, true, run.execution_owner);
    if (!hold) return std::unexpected(std::move(hold.error()));
    if (def != nullptr) return run_registered(*def, name, arguments, run);
    const auto client = desktop_client();
    if (!client) return std::unexpected(std::string(text_pattern(TextCode::SemDesktopNotConnected)));
    if (!family) return ToolResult::failure(std::string(kDesktopFamilyUnavailable));
    return family->execute_desktop_tool(*this, *client, name, arguments, run);
  }

  const AutomationLock lock;
  auto guard = lock.acquire(name);
  if (!guard) return ToolResult::failure(std::move(guard.error()));
  if (def != nullptr && def->declared.family == ToolFamily::Desktop) return run_registered(*def, name, arguments, run);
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
  return family->execute_desktop_tool(*this, *client, name, arguments, run);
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
              .bridges = service_bridges(),
              .shown_arguments = run.shown_arguments};
  ctx.schedule_tool_callback = schedule_tool_callback();
  const std::chrono::milliseconds timeout = timing_.timeout_override.value_or(def.declared.timeout);
  // A run stopped before the call starts does not start its handler.
  if (run.stop.stop_requested()) return settle_cancellation(name, run.execution_owner);
  // The time-out counts from the hand-over, so it includes any wait for a free thread.
  const auto deadline = SteadyClock::now() + timeout;
  ctx.deadline = deadline;
  auto state = std::make_shared<HandlerRun>();

  // The task owns its copies of the arguments and the context: it may outlive this call.
  auto submitted = handler_pool_->submit_for(run.execution_owner, [handler = def.handler, args = arguments, ctx = std::move(ctx), state] {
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
    body();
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

  // The wait ends on the answer, the deadline or the run's stop (through the token's stop callback, not
  // by polling).
  std::stop_token run_stop = run.stop;
  std::unique_lock lock(state->mutex);
  state->done_cv.wait_until(lock, run_stop, deadline, [&] { return state->done; });
  // Examined in a fixed order: completion, then time-out, then cancellation.
  if (state->done) {
    if (!state->outcome) {
      // What the handler threw stays in the log: it can carry internals (paths, addresses, a request's
      // parameters) that the model and the provider have no business reading.
      VLOG_DEBUG("[PANIC] {} threw: {}", name, state->failure);
      return failure_logged_error("PANIC", fmt::format("工具 '{}' 执行时发生内部错误（panic），已拦截", name));
    }
    return std::move(*state->outcome);
  }
  lock.unlock();
  call.request_stop();
  if (SteadyClock::now() >= deadline || !run_stop.stop_requested()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return failure_logged_error("TIMEOUT",
                                timeout_message(name, def.declared.timeout_notice, static_cast<std::uint64_t>(seconds)));
  }
  // A shell command kept in the background answers its own stop at once, naming its process and the file
  // its output goes on to; that answer is the call's, so what the command writes can still be found.
  if (def.declared.role == LoopRole::Shell) {
    lock.lock();
    (void)state->done_cv.wait_for(lock, kShellStopAnswerGrace, [&] { return state->done; });
    if (state->done && state->outcome && *state->outcome && leaves_command_running(**state->outcome)) {
      ToolResult own = std::move(**state->outcome);
      lock.unlock();
      (void)settle_cancellation(name, run.execution_owner);
      return own;
    }
    lock.unlock();
  }
  return settle_cancellation(name, run.execution_owner);
}

ToolResult ToolRegistry::settle_cancellation(std::string_view name, const std::optional<std::string>& owner) const {
  const KillReport report = services_->ledger ? services_->ledger->kill_foreground(owner) : KillReport{};
  for (const auto& failed : report.failed) {
    VLOG_ERROR("[CANCEL] 终止前台进程失败 {} (PID {}): {}", failed.id, failed.pid, failed.error);
  }
  VLOG_INFO("[CANCEL] 已终止 {} 个前台进程, 保留 {} 个, 失败 {} 个, 已自行退出 {} 个", report.killed.size(),
            report.retained, report.failed.size(), report.already_exited);

  CancellationNotice notice;
  if (declared(name).role == LoopRole::Shell && !report.killed.empty()) {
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
                                                  const Json& arguments, const ToolRun& run) const {
  std::string resolved(name);
  if (auto alias = aliases_.find(resolved); alias != aliases_.end()) resolved = alias->second;
  if (auto it = tools_.find(resolved); it != tools_.end()) {
    if (auto denial = policy.authorize_by_category(resolved, it->second->category)) {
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
  return execute(name, arguments, run);
}

}  // namespace velkor::tools
