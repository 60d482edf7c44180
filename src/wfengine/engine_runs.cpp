/*
 * Runs stored workflows for the window, for plugin apps and for schedules, each by filling an
 * ExecuteRequest and handing it to the engine. All three give the steps a tool runner tied to the
 * owner of an execution lease and to the engine's unattended rules. The window's run takes its
 * lease here and goes on in a RunTasks thread, the plugin's brings a lease and blocks its caller
 * up to a limit, and the schedule's relies on the lease of the firing. The engine's tools, client
 * factory and model client are set separately, before a run needs them.
 */
#include "wfengine/engine_runs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <utility>

#include "agent/security_gate.hpp"
#include "core/automation_gate.hpp"
#include "llm/client_factory.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"
#include "workflow/inputs.hpp"
#include "workflow/schedule_history.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {

workflow::ToolRunner registry_tool_runner(std::shared_ptr<const tools::ToolRegistry> registry,
                                          std::optional<std::string> execution_owner,
                                          std::shared_ptr<const agent::SecurityGuard> rules) {
  return workflow::ToolRunner::showing([registry = std::move(registry), owner = std::move(execution_owner),
                                        rules = std::move(rules)](const std::string& tool, const Json& params,
                                                                  const Json& shown, std::stop_token stop)
                                           -> std::expected<std::string, std::string> {
    if (rules) {
      // The rules judge the real parameters, not the shown ones, since the real ones are what the
      // tool will act on.
      const agent::GuardVerdict verdict = rules->check(tool, params);
      // Every verdict but Allow is refused, also one that would only ask for confirmation, and the
      // text goes back to the step as its failure without the tool being called.
      if (verdict.kind != agent::GuardVerdict::Kind::Allow) {
        return std::unexpected(fmt::format(
            "安全规则拦截:{}。此操作需要用户确认，而工作流无人值守，无法确认；请改写步骤，避开这个位置。", verdict.message));
      }
    }
    tools::ToolRun run{.stop = std::move(stop), .execution_owner = owner};
    // The shown form is attached only when it differs, so without it the run carries the real
    // parameters alone.
    if (!shown.is_null() && shown != params) run.shown_arguments = shown;
    tools::ToolOutcome outcome = registry->execute(tool, params, run);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*outcome).into_exec_result();
  });
}

// ---- run threads ----

void RunTasks::start(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Threads of runs that ended are joined here, so the list stays as short as the runs going on.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });
  // The flag is shared by the list entry and the thread, and is set after the task returns. An
  // entry that start erases therefore has a thread with nothing but its exit left, and the join in
  // the jthread's destructor is short even though the mutex is held.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{.done = done, .thread = std::jthread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        })});
}

void RunTasks::stop(WorkflowEngine& engine) {
  // Cancelling comes first, because join_all has no time limit and would otherwise wait for the
  // run to end by itself.
  if (auto active = engine.active_run_info()) engine.cancel_workflow(active->workflow_id);
  join_all();
}

void RunTasks::join_all() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // The list is emptied under the lock but joined outside it, so a long wait does not block
    // start. A thread added after the swap is not waited for by this call.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// ---- the window's run ----

std::expected<std::string, std::string> start_window_run(const WindowRunDeps& deps, const std::string& id,
                                                         const std::optional<Json>& inputs, bool fresh) {
  // Absent and null inputs both leave this empty, and the request then carries no inputs at all;
  // any other value that is not an object is refused.
  Json given = Json::object();
  if (inputs && !inputs->is_null()) {
    if (!inputs->is_object()) return std::unexpected("inputs 必须是 JSON 对象");
    for (const auto& [name, value] : inputs->items()) {
      VLOG_DEBUG("[wf_run] 收到输入键: {}", name);
      given[name] = value;
    }
  }
  WorkflowEngine& engine = *deps.engine;
  auto wf = engine.store().get(id);
  if (!wf) {
    // A definition on disk that does not read is named with what is wrong in it: the window shows the
    // reason, where "not found" would send the user looking for a workflow that is there.
    if (auto why = engine.store().validation_load_error(id)) return std::unexpected(std::move(*why));
    return std::unexpected(fmt::format("Workflow not found: {}", id));
  }
  // Only the check's verdict is used: the run receives the inputs as given, not the resolved ones.
  if (auto checked = workflow::resolve_declared_inputs(wf->inputs, given); !checked) {
    return std::unexpected(checked.error().to_string());
  }
  // Asked before bind, so a start refused as busy does not change the client or tools the active
  // run's engine holds.
  if (engine.active_run_info() || deps.signals.execution_stage() != kStageIdle) {
    return std::unexpected(std::string(kBusyText));
  }
  if (deps.bind) deps.bind(engine);

  auto lease = acquire_execution_body_with_owner(deps.gate, "wf_run");
  if (!lease) return std::unexpected(std::move(lease.error()));

  std::optional<Json> run_inputs;
  if (!given.empty()) run_inputs = std::move(given);
  // The lease moves into the task and is let go when the run has ended, after the active-run slot.
  auto held = std::make_shared<std::pair<AutomationLease, std::string>>(std::move(*lease));
  // The closure shares ownership of the engine and the tools, so the run does not depend on deps
  // staying alive. The lease sits behind a shared_ptr because std::function needs a copyable
  // callable.
  deps.tasks->start([engine = deps.engine, tools = deps.app_tools, held, id, run_inputs = std::move(run_inputs), fresh]() mutable {
    ExecuteRequest request;
    request.workflow_id = id;
    request.inputs = std::move(run_inputs);
    request.tools = registry_tool_runner(tools, held->second, engine->options().unattended_rules);
    request.source = RunSource::Ui;
    request.fresh = fresh;
    request.announced = true;
    if (auto result = engine->execute_workflow(std::move(request)); !result) {
      VLOG_ERROR("[wf_run] Workflow {} failed: {}", id, result.error().to_string());
    }
    // The closure lets go of the lease here, before the wrapper in RunTasks marks the thread as
    // done.
    held.reset();
  });
  // Says only that the thread was started; a failure of the run itself comes later and is written
  // to the log.
  return "started";
}

// Works in steps, from the tools to the factory to the model client, and returns at the first that
// fails, keeping what is already set. With a readable registry but no main binding, for example,
// the engine has the new tools and factory and still its earlier client.
void inject_workflow_runtime(WorkflowEngine& engine, const tools::ToolRegistry& app_tools) {
  engine.set_tools(std::make_shared<const tools::ToolRegistry>(app_tools.clone()));
  llm::ClientFactory probe = llm::ClientFactory::from_files(engine.options().config);
  probe.set_opencode_session(engine.options().opencode);
  const auto registry = probe.registry();
  if (!registry) {
    VLOG_WARN("[workflow] Failed to load model registry: {}", registry.error().to_string());
    return;
  }
  engine.set_client_factory(std::make_shared<const llm::ClientFactory>(probe));
  auto binding = registry->resolve_main_binding();
  if (!binding) {
    VLOG_WARN("[workflow] No workflow provider+model binding: {}", binding.error().to_string());
    return;
  }
  auto client = probe.create_client_for(binding->provider, binding->model);
  if (!client) {
    VLOG_WARN("[workflow] Failed to create bound client ({}:{}): {}", binding->provider, binding->model,
              client.error().to_string());
    return;
  }
  engine.set_llm_client(std::move(*client));
}

// ---- the plugin run ----

std::string plugin_timeout_text(const std::string& id, std::chrono::seconds limit) {
  return fmt::format("工作流 {} 执行超时（{}s 硬超时）", id, limit.count());
}

PluginRunOutcome run_plugin_workflow(WorkflowEngine& engine, std::pair<AutomationLease, std::string> lease,
                                     const std::string& id, std::optional<Json> inputs,
                                     std::optional<std::vector<ToolDefinition>> schemas,
                                     std::shared_ptr<const tools::ToolRegistry> tools, std::chrono::seconds limit,
                                     std::chrono::milliseconds settle) {
  // Declared first and so destroyed last: the lease is held through the cancel, the join and the
  // wait for handlers, and goes back as the function returns.
  auto [held, owner] = std::move(lease);
  // Fetched now because the registry pointer is moved into the tool runner below; a null registry
  // means there are no handlers to wait for.
  std::shared_ptr<tools::HandlerOwners> handlers = tools ? tools->handler_pool().owners() : nullptr;
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  ExecuteRequest request;
  request.workflow_id = id;
  request.inputs = std::move(inputs);
  request.tools = registry_tool_runner(std::move(tools), owner, engine.options().unattended_rules);
  request.tool_definitions = std::move(schemas);
  request.source = RunSource::Plugin;
  request.fresh = false;
  // The engine is captured by reference, which holds because this thread is joined before the
  // function returns.
  std::jthread run([&engine, shared, request = std::move(request)]() mutable {
    auto result = engine.execute_workflow(std::move(request));
    std::lock_guard lock(shared->m);
    shared->result = std::move(result);
    shared->cv.notify_all();
  });
  PluginRunOutcome outcome{.result = std::nullopt, .limit = limit};
  {
    std::unique_lock lock(shared->m);
    // The predicate covers a run that ended before the wait began, whose notification nobody
    // heard, and also spurious wakeups.
    if (shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) outcome.result = std::move(shared->result);
  }
  // The outcome is settled at this point: with a limit of 300 s, a run that finishes at 301 s,
  // while it is being cancelled, is still reported as having passed the limit.
  if (!outcome.result) {
    // The run is given up where it waits: cancelled, and waited for so that nothing of it outlives the lease.
    engine.cancel_workflow(id);
  }
  // This join has no bound, so the run must react to the cancel; only the wait for handlers after
  // it is limited by settle.
  run.join();
  // A step's handler the run gave up keeps running until it sees the stop: the lease waits for it too.
  if (handlers && !handlers->wait_idle(owner, settle)) {
    VLOG_WARN("[plugin] workflow {}: a tool handler still runs {} ms after the run ended; the lease is given back",
              id, settle.count());
  }
  return outcome;
}

// ---- the scheduled run ----

ScheduledRunFn schedule_run_entry(std::shared_ptr<WorkflowEngine> engine,
                                  std::shared_ptr<const tools::ToolRegistry> app_tools) {
  return [engine = std::move(engine), tools = std::move(app_tools)](ScheduledRun fired) -> Result<std::string> {
    ExecuteRequest request;
    request.workflow_id = fired.workflow_id;
    // An empty object and a value that is not an object both count as no inputs.
    if (fired.inputs.is_object() && !fired.inputs.empty()) request.inputs = fired.inputs;
    request.secrets = std::move(fired.secrets);
    // The owner is that of the lease the firing already holds; no lease is taken here, so the
    // caller must keep it until this returns.
    request.tools = registry_tool_runner(tools, fired.execution_owner, engine->options().unattended_rules);
    request.source = RunSource::Schedule;
    request.fresh = false;
    // The firing that called this logs a failure, beside the history record it writes of it.
    return engine->execute_workflow(std::move(request));
  };
}

}  // namespace velkor::wfengine
