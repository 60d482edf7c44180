/*
 * Runs agent chats and workflows on behalf of plugins. Both take the same path: validate the
 * request, mark the plugin's slot, queue at the gate for a permit, take the automation lease, then
 * do the work. A chat also claims the window's stage and runs its turn on a thread of its own
 * under a time limit; a workflow first needs the user's grant, which is kept in the plugin
 * registry. Slot, permit, lease and stage are scoped objects, so an early return gives back
 * whatever was taken so far.
 */
#include "plugins/plugin_runs.hpp"
#include "plugins/plugin_fields.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/pending_approvals.hpp"
#include "core/texts.hpp"
#include "agent/security_gate.hpp"
#include "llm/client.hpp"
#include "plugins/manage.hpp"
#include "plugins/manifest.hpp"
#include "plugins/registry.hpp"
#include "session/session.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/overloaded.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/store.hpp"
#include "workflow/types.hpp"

namespace velkor::plugins {
namespace {

// Puts the general lock text inside the theme lock text; PluginSlot::acquire answers it when the
// marks cannot be read.
std::string poisoned_text() { return render(TextCode::PluginThemeLockPoisoned, {render(TextCode::PoisonedLock)}); }

// Exact match against the permissions in the registry entry, not those in the manifest.
bool granted(const PluginRegistryEntry& entry, std::string_view permission) {
  return std::find(entry.permissions.begin(), entry.permissions.end(), permission) != entry.permissions.end();
}

// The plugin's manifest lists the permission and the installed entry carries it (what the user took in).
std::expected<void, std::string> check_permission(const std::filesystem::path& apps_root, const std::string& id,
                                                  std::string_view permission) {
  // Runs first, so an unusable plugin is answered with this call's own error before its manifest
  // is read. After that both lists must hold the permission: one found only in the manifest or
  // only in the entry is refused.
  auto entry = ensure_plugin_enabled(apps_root, id);
  if (!entry) return std::unexpected(entry.error());
  auto manifest = read_manifest(apps_root / id);
  if (!manifest) return std::unexpected(render(TextCode::PluginManifestMissing, {id}));
  if (!manifest->has_permission(permission) || !granted(*entry, permission)) {
    return std::unexpected(render(TextCode::PluginPermissionNotDeclared, {id, permission}));
  }
  return {};
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. The time point must come from the same clock,
// which is steady and so does not run backwards.
std::uint64_t elapsed_ms(Clock::Steady::time_point since, const Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count());
}

}  // namespace

// ---- the gate and the slots ----

PluginGate::Permit::~Permit() {
  // A permit with a null gate holds nothing and gives nothing back. The gate must outlive its
  // permits.
  if (gate_ != nullptr) gate_->release();
}

// Tells whether acquire() would pass without waiting at this moment. The answer may be stale once
// the lock is dropped, so it serves for log lines, not for decisions.
bool PluginGate::free_now() const {
  std::lock_guard lock(mutex_);
  return free_ > 0 && next_ticket_ == serving_;
}

// Tickets handed out less tickets served: next_ticket_ 5 and serving_ 3 mean two callers are
// waiting.
std::size_t PluginGate::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

PluginGate::Permit PluginGate::acquire() {
  std::unique_lock lock(mutex_);
  // Tickets make the gate first come, first served. A caller with ticket 5 stays back while
  // serving_ is 4, even with a permit free, so a late arrival cannot overtake.
  const std::uint64_t ticket = next_ticket_++;
  // A plugin job waits for its turn without a bound: the jobs before it hold a permit for at most their
  // own time limit.
  cv_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
  --free_;
  ++serving_;
  // With two permits free, ticket 5 may have woken and gone back to sleep because 4 was still
  // being served. This wakes it again now that its turn has come.
  cv_.notify_all();
  return Permit(this);
}

void PluginGate::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // All waiters are woken because only the one whose ticket equals serving_ can go on; waking a
  // single one could pick the wrong thread and leave the permit unused.
  cv_.notify_all();
}

std::expected<PluginSlot, std::string> PluginSlot::acquire(app::Appearance& runs, app::PluginRun kind,
                                                           const std::string& id, std::string_view busy) {
  // Only Marked yields a slot, whose destructor later clears the mark with the same kind and id. A
  // run already under way is answered with the caller's busy text at once, without queueing.
  switch (runs.mark_plugin_run(kind, id)) {
    case app::PluginMark::Marked: return PluginSlot(&runs, kind, id);
    case app::PluginMark::AlreadyUnderWay: return std::unexpected(std::string(busy));
    case app::PluginMark::Unreadable: break;
  }
  return std::unexpected(poisoned_text());
}

PluginSlot::~PluginSlot() {
  // A null runs_ means this object holds no mark, so there is nothing to clear.
  if (runs_ != nullptr) runs_->unmark_plugin_run(kind_, id_);
}

// ---- the chat's events ----

void PluginChatEmitter::emit(const agent::VelkorEvent& event) {
  namespace ev = agent::events;
  const std::string& id = plugin_id_;
  // Overloaded prefers the handler with the exact event type, so the generic one at the end takes
  // just the events not named here and drops them. A new event that must reach the user needs its
  // own handler.
  std::visit(Overloaded{
                 [&](const ev::ExecutionStarted&) { VLOG_INFO("[plugin:{}] 执行开始", id); },
                 [&](const ev::ToolCallStart& e) {
                   // Reported ahead of the log line; run_chat_turn passes the stage's reporter in
                   // here, and it may be empty.
                   if (tool_call_) tool_call_();
                   VLOG_INFO("[plugin:{}] 工具调用开始 iter={} tool={}", id, e.iteration, e.tool_name);
                 },
                 [&](const ev::ToolCallEnd& e) {
                   VLOG_INFO("[plugin:{}] 工具调用结束 tool={} ok={} {}ms", id, e.tool_name, e.success, e.duration_ms);
                 },
                 [&](const ev::ExecutionCompleted& e) {
                   VLOG_INFO("[plugin:{}] 执行完成 calls={} {}ms", id, e.total_calls, e.total_duration_ms);
                 },
                 [&](const ev::ExecutionError& e) { VLOG_WARN("[plugin:{}] 执行错误: {}", id, e.error); },
                 [&](const ev::Warning& e) { VLOG_WARN("[plugin:{}] 警告[{}]: {}", id, e.code, e.message); },
                 // The user must see what the chat asks of them, where every run's questions appear.
                 [&](const ev::SecurityCheck&) {
                   // Without a prompt emitter the question is dropped here and the user does not
                   // see it.
                   if (prompts_) prompts_->emit(event);
                 },
                 [&](const ev::PromptTimeout&) {
                   if (prompts_) prompts_->emit(event);
                 },
                 [&](const ev::UserInputRequest&) {
                   if (prompts_) prompts_->emit(event);
                 },
                 [](const auto&) {},
             },
             event);
}

// ---- the chat ----

tools::ToolRegistry plugin_chat_tools(const tools::ToolRegistry& leader) {
  // Starts empty on the leader's services and adds only what passes every test below, so the
  // leader's own registry stays as it is.
  tools::ToolRegistry out(leader.services());
  for (const auto& name : leader.tool_names()) {
    const tools::ToolDef* def = leader.get(name);
    if (def == nullptr) continue;
    // A tool needs the General family, a category other than system automation, no declared
    // written paths, and a name that maps to no family by its namespace. The name test also
    // catches a tool that declares itself General while its name says otherwise.
    if (def->declared.family != tools::ToolFamily::General) continue;
    if (def->category == ToolCategory::SystemAutomation) continue;
    if (!def->declared.written_paths.empty()) continue;
    if (tools::family_by_namespace(def->name)) continue;
    out.register_tool(*def);
  }
  out.set_automation_tools_enabled(false);
  return out;
}

std::expected<void, std::string> validate_agent_chat_request(const std::filesystem::path& apps_root,
                                                             const std::string& id, const std::string& message) {
  // The permission comes first, so a plugin without it learns nothing about its message.
  if (auto ok = check_permission(apps_root, id, kPermissionChat); !ok) return ok;
  if (trim_white_space(message).empty()) return std::unexpected(render(TextCode::PluginChatMessageEmpty));
  // Counts bytes, not characters, of the message as sent: the trimmed text is used only for the
  // blank test, and the surrounding white space counts towards the limit.
  if (message.size() > kChatMaxMessageBytes) {
    return std::unexpected(render(TextCode::PluginChatMessageTooLarge, {std::to_string(kChatMaxMessageBytes)}));
  }
  return {};
}

std::expected<void, std::string> validate_agent_chat_history(const std::optional<std::vector<HistoryEntry>>& history) {
  // A missing history is fine, and so is an empty one, which passes through the loop untouched.
  if (!history) return {};
  if (history->size() > kChatMaxHistoryEntries) {
    return std::unexpected(render(TextCode::PluginChatHistoryTooLong, {std::to_string(kChatMaxHistoryEntries)}));
  }
  std::size_t total = 0;
  for (const auto& entry : *history) {
    // A page speaks for the user and quotes the answers; it does not write the agent's instructions.
    if (entry.role != "user" && entry.role != "assistant") return std::unexpected(render(TextCode::PluginChatHistoryBadRole, {entry.role}));
    if (trim_white_space(entry.content).empty()) return std::unexpected(render(TextCode::PluginChatHistoryEmptyContent));
    // The role counts too: a user entry saying "hello" adds 4 + 5 = 9. The sum is checked after
    // each entry, so counting stops as soon as the limit is passed, and a total equal to the limit
    // is still accepted.
    total += char_count(entry.role) + char_count(entry.content);
    if (total > kChatMaxHistoryChars) return std::unexpected(render(TextCode::PluginChatHistoryTooLarge, {std::to_string(kChatMaxHistoryChars)}));
  }
  return {};
}

namespace {

// Where the turn's thread leaves its result for the waiting caller. The mutex guards outcome,
// which stays empty until the turn has ended, well or badly.
struct TurnResult {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<runtime::AgentOutput, std::string>> outcome;
};

std::expected<std::string, std::string> run_chat_turn(const PluginRunDeps& deps, const std::string& id,
                                                      const std::string& message,
                                                      const std::optional<std::vector<HistoryEntry>>& history,
                                                      const std::string& owner, const ChatModel& model,
                                                      ToolPermissions switches, const app::StageLease& stage) {
  const Clock& clock = *deps.clock;
  const auto started = clock.now();
  VLOG_INFO("[plugin:{}] agent.chat 开始 model={} provider={} msg_chars={} history={} 条", id, model.model, model.provider,
            char_count(message), history ? history->size() : 0);
  // The chat gets its own filtered registry, so the signals, cancel flag and gate set below are
  // not set on the leader's.
  tools::ToolRegistry registry = plugin_chat_tools(deps.leader_tools());
  registry.set_signals(deps.signals);
  const CancelFlag cancel;  // the chat's own: the window's stop button belongs to the window's run
  registry.set_cancel_flag(cancel);
  if (deps.automation) registry.set_automation_gate(deps.automation);

  // Fetched now because the registry is moved into the turn's thread below, while settle_tools
  // needs the owners after that.
  const std::shared_ptr<tools::HandlerOwners> handlers = registry.handler_pool().owners();
  // A tool the turn gave up (its time-out, or the chat's limit) runs on until it sees the stop; the lease
  // is given back once it has returned, or after the settling time with a warning.
  auto settle_tools = [&] {
    if (!handlers->wait_idle(owner, deps.tool_settle)) {
      VLOG_WARN("[plugin:{}] agent.chat 的工具在 {} ms 内仍未结束，释放执行权", id, deps.tool_settle.count());
    }
  };
  auto shared = std::make_shared<TurnResult>();
  // Most arguments are captured by reference, which holds only because each path below joins the
  // thread before this function returns. The lambda is mutable so that the registry can be moved
  // out of it.
  std::jthread turn([&deps, &id, &message, &history, &owner, &model, switches, cancel, shared,
                     registry = std::move(registry), report_call = stage.tool_call_reporter()]() mutable {
    // Each way out of the thread must pass through here: the last wait below has no time limit and
    // would not end without an outcome.
    auto finish = [&](std::expected<runtime::AgentOutput, std::string> value) {
      std::lock_guard lock(shared->m);
      shared->outcome = std::move(value);
      shared->cv.notify_all();
    };
    runtime::RuntimeConfig config;
    config.agent.model = model.model;
    config.agent.provider = model.provider;
    config.agent.file_access = switches.file_access;
    config.agent.web_search = switches.web_search;
    config.agent.system_automation = switches.system_automation;
    if (deps.permissions) config.tool_permissions = deps.permissions;
    // A copy, so that the settings below touch this chat alone. The model's own config replaces
    // the shared one only if it has one.
    runtime::RuntimeServices services = deps.chat_services;
    services.signals = deps.signals;
    services.inbox = deps.inbox;
    if (model.config) services.config = model.config;
    auto built = runtime::RuntimeBuilder()
                     .llm(model.client)
                     .tools(std::move(registry))
                     .config(std::move(config))
                     .emitter(std::make_shared<PluginChatEmitter>(id, deps.prompts ? deps.prompts() : nullptr,
                                                                  report_call))
                     .services(std::move(services))
                     .build();
    if (!built) return finish(std::unexpected(built.error()));
    auto& rt = **built;
    // The earlier messages must be in the session before run() adds the new one.
    if (history && !history->empty()) {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& e : *history) pairs.emplace_back(e.role, e.content);
      rt.set_session(session::Session::from_history(pairs));
    }
    rt.set_source("plugin:" + id);
    // The run is begun under the same owner that settle_tools later waits on, which ties the
    // turn's tools to that wait.
    auto out = rt.run(message, std::nullopt, cancel.begin_run(owner));
    if (!out) return finish(std::unexpected(out.error().to_string()));
    finish(std::move(*out));
  });

  std::unique_lock lock(shared->m);
  // The predicate covers both a wake-up without cause and a turn that ended before the wait began.
  // False means the limit passed with no outcome.
  if (!shared->cv.wait_for(lock, deps.chat_limit, [&] { return shared->outcome.has_value(); })) {
    // Stopped, and waited for: the lease is given back only once no tool of the turn is running.
    cancel.cancel();
    // This bounded wait decides only whether the warning is logged; the one after it waits for as
    // long as the turn takes.
    if (!shared->cv.wait_for(lock, deps.chat_settle, [&] { return shared->outcome.has_value(); })) {
      VLOG_WARN("[plugin:{}] agent.chat 已请求停止，仍在等待其工具结束", id);
      shared->cv.wait(lock, [&] { return shared->outcome.has_value(); });
    }
    lock.unlock();
    // Joined before settling, so the turn can start no further tools while its remaining ones are
    // waited for.
    turn.join();
    settle_tools();
    const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(deps.chat_limit).count();
    VLOG_WARN("[plugin:{}] agent.chat 超时（{}s），已强制终止", id, limit_s);
    // Once the limit has passed the answer is a time-out, even if the turn produced a reply while
    // it was stopping.
    return std::unexpected(render(TextCode::PluginChatTimedOut, {std::to_string(limit_s)}));
  }
  // Taken out while the lock is held; the shared outcome is not read again after this.
  auto outcome = std::move(*shared->outcome);
  lock.unlock();
  turn.join();
  settle_tools();
  // Measured after the tools have settled, so that wait is part of the logged time.
  const std::uint64_t elapsed = elapsed_ms(started, clock);
  if (!outcome) {
    VLOG_WARN("[plugin:{}] agent.chat 执行失败 elapsed={}ms: {}", id, elapsed, outcome.error());
    return std::unexpected(outcome.error());
  }
  std::string reply = std::move(outcome->text);
  // A blank reply from a successful run becomes a fixed text, while a blank one from an
  // unsuccessful run fails below. Text that is not blank is returned whatever the success flag
  // says.
  if (trim_white_space(reply).empty() && outcome->success) reply = render(TextCode::RunEmptyAnswer);
  if (trim_white_space(reply).empty()) {
    VLOG_WARN("[plugin:{}] agent.chat 失败（无有效输出），elapsed={}ms", id, elapsed);
    return std::unexpected(render(TextCode::PluginChatNoOutput));
  }
  VLOG_INFO("[plugin:{}] agent.chat 完成 elapsed={}ms reply_chars={}", id, elapsed, char_count(reply));
  return reply;
}

}  // namespace

std::expected<std::string, std::string> plugin_agent_chat(const PluginRunDeps& deps, const std::string& id,
                                                          const std::string& message,
                                                          const std::optional<std::vector<HistoryEntry>>& history) {
  // Both checks run before anything is taken, so a bad request neither marks the slot nor joins
  // the queue.
  if (auto ok = validate_agent_chat_request(deps.apps_root, id, message); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_agent_chat_history(history); !ok) return std::unexpected(ok.error());
  // Taken before the gate, so a second chat from a busy plugin is turned away at once instead of
  // waiting in line.
  auto slot = PluginSlot::acquire(deps.runs, app::PluginRun::Chat, id, render(TextCode::PluginChatBusy));
  if (!slot) return std::unexpected(slot.error());
  if (!deps.gate->free_now()) VLOG_INFO("[plugin:{}] agent.chat 排队等待并发闸（2 路在跑）", id);
  // Held until the function returns, so the permit also covers the settling of the turn's tools.
  const auto permit = deps.gate->acquire();
  auto lease = acquire_execution_body_with_owner(deps.automation, "plugin-chat:" + id);
  if (!lease) return std::unexpected(lease.error());
  // Model and permission switches are read after the wait at the gate, so the turn uses the
  // settings of the moment it starts, not those of the moment it was asked for.
  auto model = deps.chat_model ? deps.chat_model() : std::unexpected(render(TextCode::PluginNoModel));
  if (!model) return std::unexpected(model.error());
  const ToolPermissions switches = deps.permissions ? deps.permissions() : ToolPermissions{};
  // The window sees the chat as a run: the stage reads running until the turn and its tools have ended.
  std::optional<app::StageLease> stage = deps.claim_stage ? deps.claim_stage() : std::nullopt;
  // Reached when the claim is refused and also when no claim function was given.
  if (!stage) return std::unexpected(render(TextCode::PluginChatStageHeld));
  auto reply = run_chat_turn(deps, id, message, history, lease->second, *model, switches, *stage);
  // The lease goes before the stage: a hand-off wake-up put off during the chat starts its round as the
  // stage comes back, and that round needs the lease.
  { const AutomationLease done = std::move(lease->first); }
  // Done by hand because scope exit would reverse the needed order: stage is declared after lease
  // and would be destroyed before it. Permit and slot follow when the function returns.
  stage.reset();
  return reply;
}

// ---- workflow runs ----

void to_json(Json& j, const PluginWorkflowSummary& s) { j = workflow_summary_to_json(s); }

void to_json(Json& j, const PluginWorkflowRunOutcome& o) {
  // The record is a template argument, so the choice of fields is fixed when this is compiled.
  j = ::velkor::records::write_record<plugin_fields::kRunOutcomeRec>(o);
}

Json workflow_summary_to_json(const PluginWorkflowSummary& s) {
  return ::velkor::records::write_record<plugin_fields::kWorkflowSummaryRec>(s);
}

namespace {

// A failed reload is only logged, and the answer is then whatever the store lists at that point.
// Callers therefore cannot tell a fresh list from an older one.
std::vector<workflow::WorkflowSummary> refreshed_summaries(wfengine::WorkflowEngine& engine, std::string_view tag) {
  if (auto loaded = engine.store().load_all(); !loaded) {
    VLOG_WARN("{} 热刷新失败: {}", tag, loaded.error().to_string());
  }
  return engine.store().list();
}

// Unanswered is kept apart from Refused because it is not stored: the next run asks again, whereas
// a stored refusal answers without a question.
enum class Grant { Granted, Refused, Unanswered };

// The user's answer to the plugin's request to run the workflow: kept from an earlier answer, else asked
// in the main window as a security prompt and kept.
std::expected<Grant, std::string> workflow_grant(const PluginRunDeps& deps, const std::string& plugin_id,
                                                 const std::string& workflow_id, const std::string& workflow_name) {
  {
    // The registry copy lives only in this block, so nothing read here is reused after the wait
    // for the user, when it may be out of date.
    const PluginRegistry registry = load_registry_from(deps.apps_root);
    auto it = registry.find(plugin_id);
    if (it == registry.end()) return std::unexpected(render(TextCode::PluginNotInstalled, {plugin_id}));
    if (auto known = it->second.workflow_grants.find(workflow_id); known != it->second.workflow_grants.end()) {
      return known->second ? Grant::Granted : Grant::Refused;
    }
  }
  auto prompts = deps.prompts ? deps.prompts() : nullptr;
  if (!prompts) return Grant::Unanswered;
  const std::string action_id = new_uuid_v4();
  constexpr std::string_view kTool = "plugin_workflow_run";
  // Recorded before the prompt is shown, so an answer given at once already finds its action id
  // known.
  agent::record_security_prompt(deps.signals, action_id, {.conversation_id = "plugin:" + plugin_id, .tool = std::string(kTool)});
  Json params = Json::object();
  params["pluginId"] = plugin_id;
  params["workflowId"] = workflow_id;
  prompts->emit(agent::events::SecurityCheck{
      .action_id = action_id, .tool = std::string(kTool), .params = params.dump(), .risk = RiskLevel::Medium,
      .reason = render(TextCode::PluginWorkflowAsk, {plugin_id, workflow_name, workflow_id})});
  // Ends with the user's answer, when the wait runs out, or when closing is signalled.
  auto answer = agent::wait_for_security_answer(deps.signals, action_id, *deps.clock, deps.closing.token(), deps.grant_wait);
  agent::forget_security_prompt(deps.signals, action_id);
  const bool* given = std::get_if<bool>(&answer);
  // Anything but a bool means no answer came. The window is told, and nothing is written to the
  // registry.
  if (given == nullptr) {
    agent::emit_prompt_timeout(prompts.get(), action_id);
    return Grant::Unanswered;
  }
  auto kept = update_registry(deps.apps_root, [&](PluginRegistry& registry) -> std::expected<void, std::string> {
    // Looked up afresh, since the plugin may have been removed while the question was open; in
    // that case nothing is stored and no entry is created.
    auto it = registry.find(plugin_id);
    if (it != registry.end()) it->second.workflow_grants[workflow_id] = *given;
    return {};
  });
  // The answer still counts for this run. Only the memory of it is lost, so a later run asks
  // again.
  if (!kept) VLOG_WARN("[plugin:{}] workflow grant not kept: {}", plugin_id, kept.error());
  return *given ? Grant::Granted : Grant::Refused;
}

}  // namespace

// With a plugin id the list holds only workflows granted to that plugin, and an unknown plugin
// gets an empty list. Without an id, the whole store is listed.
std::vector<PluginWorkflowSummary> plugin_workflow_list(const PluginRunDeps& deps, const std::optional<std::string>& plugin_id) {
  std::vector<PluginWorkflowSummary> out;
  if (!deps.engine) return out;
  std::map<std::string, bool> grants;
  if (plugin_id) {
    const PluginRegistry registry = load_registry_from(deps.apps_root);
    auto it = registry.find(*plugin_id);
    if (it == registry.end()) return out;
    // Copied out because the registry ends with this block.
    grants = it->second.workflow_grants;
  }
  for (const auto& s : refreshed_summaries(*deps.engine, "[plugin_workflow_list]")) {
    if (plugin_id) {
      auto g = grants.find(s.id);
      // With grants a = true and b = false and workflows a, b and c, only a is listed: a refusal
      // and a missing answer are treated alike.
      if (g == grants.end() || !g->second) continue;
    }
    out.push_back({.id = s.id, .name = s.name, .status = std::string(workflow::to_text(s.status)), .step_count = s.step_count});
  }
  return out;
}

std::expected<void, std::string> validate_workflow_run_request(const std::filesystem::path& apps_root,
                                                               const std::string& plugin_id,
                                                               const std::string& workflow_id) {
  // As in the chat's check, the permission comes first. The id is trimmed only for the blank test,
  // so one with spaces around it is later compared as sent.
  if (auto ok = check_permission(apps_root, plugin_id, kPermissionWorkflow); !ok) return ok;
  if (trim_white_space(workflow_id).empty()) return std::unexpected(render(TextCode::PluginWorkflowIdEmpty));
  return {};
}

std::expected<PluginWorkflowRunOutcome, std::string> plugin_workflow_run(const PluginRunDeps& deps,
                                                                         const std::string& plugin_id,
                                                                         const std::string& workflow_id) {
  if (auto ok = validate_workflow_run_request(deps.apps_root, plugin_id, workflow_id); !ok) return std::unexpected(ok.error());
  if (!deps.engine) return std::unexpected(render(TextCode::PluginWorkflowMissing, {workflow_id}));
  // The slot is held while the user is being asked, so a repeated request is answered as busy and
  // does not raise a second prompt.
  auto slot = PluginSlot::acquire(deps.runs, app::PluginRun::Workflow, plugin_id, render(TextCode::PluginWorkflowBusy));
  if (!slot) return std::unexpected(slot.error());

  // Asked before the gate, so that a question the user leaves open holds no permit and no lease.
  const std::string tag = fmt::format("[plugin:{}] workflow.run", plugin_id);
  const auto summaries = refreshed_summaries(*deps.engine, tag);
  // Found before asking, both to avoid a question about a workflow that does not exist and to show
  // its name in the prompt.
  auto found = std::find_if(summaries.begin(), summaries.end(), [&](const auto& s) { return s.id == workflow_id; });
  if (found == summaries.end()) return std::unexpected(render(TextCode::PluginWorkflowMissing, {workflow_id}));
  auto grant = workflow_grant(deps, plugin_id, workflow_id, found->name);
  if (!grant) return std::unexpected(grant.error());
  // A refusal and an unanswered question give the plugin the same error.
  if (*grant != Grant::Granted) return std::unexpected(render(TextCode::PluginWorkflowNotGranted, {plugin_id, workflow_id}));

  if (!deps.gate->free_now()) VLOG_INFO("[plugin:{}] workflow.run 排队等待并发闸（2 路在跑）", plugin_id);
  const auto permit = deps.gate->acquire();
  auto lease = acquire_execution_body_with_owner(deps.automation, "plugin-workflow:" + plugin_id);
  if (!lease) return std::unexpected(lease.error());
  // The wait for the user, the gate and the lease can be long, so the store is read again in case
  // the workflow has been deleted since.
  const auto now = refreshed_summaries(*deps.engine, tag);
  if (std::none_of(now.begin(), now.end(), [&](const auto& s) { return s.id == workflow_id; })) {
    return std::unexpected(render(TextCode::PluginWorkflowMissing, {workflow_id}));
  }
  // Done under the lease and just before the run.
  if (deps.bind) deps.bind(*deps.engine);
  auto tools = deps.app_tools ? deps.app_tools() : nullptr;
  std::optional<std::vector<ToolDefinition>> schemas;
  // If the engine has no tools, schemas stays empty as an optional, which differs from passing an
  // empty list.
  if (auto held = deps.engine->tools()) schemas = held->get_schemas();
  // The lease is moved in and is no longer this function's to give back, while the permit and the
  // slot stay held here until the return.
  auto outcome = wfengine::run_plugin_workflow(*deps.engine, std::move(*lease), workflow_id, std::nullopt,
                                               std::move(schemas), std::move(tools), deps.workflow_limit,
                                               deps.tool_settle);
  // No result at all means the time limit passed, which is an error to the caller.
  if (!outcome.result) return std::unexpected(wfengine::plugin_timeout_text(workflow_id, outcome.limit));
  PluginWorkflowRunOutcome answer{.status = "completed"};
  // A workflow that ran and failed is still a normal answer, with status "failed" and the error
  // text. The error side of the return value is left for requests that were refused, could not
  // start or timed out.
  if (!*outcome.result) answer = PluginWorkflowRunOutcome{.status = "failed", .error = outcome.result->error().to_string()};
  return answer;
}

}  // namespace velkor::plugins
