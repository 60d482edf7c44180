#include "workflow/executor.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"
#include "workflow/compiler.hpp"
#include "workflow/inputs.hpp"
#include "workflow/store.hpp"

// Sources share a unit in unity builds, so the log target is set for this file only.
#pragma push_macro("VLOG_TARGET")
#undef VLOG_TARGET
#define VLOG_TARGET "velkor::workflow::executor::execute"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return "Bool";
    case Json::value_t::string: return "String";
    case Json::value_t::array: return "Array";
    case Json::value_t::object: return "Object";
    default: return "Number";
  }
}

void log_input_value(const std::string& name, const Json& value, bool sensitive) {
  if (sensitive) return;
  VLOG_DEBUG("[executor] inputs.{} = {}({})", name, json_kind(value), dump_compact(value));
}

bool any_skipped(const RunRecord& run) {
  for (const auto& s : run.steps) {
    if (s.status.kind == StepRunStatus::Kind::Skipped) return true;
  }
  return false;
}

}  // namespace

// ---- the run context ---------------------------------------------------------------------------------

Timestamp RunContext::now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now()); }

Json hud_update(std::string text, std::string_view phase, std::optional<std::string_view> step_kind) {
  Json j = Json::object();
  j["type"] = "hud_update";
  j["text"] = std::move(text);
  j["phase"] = std::string(phase);
  if (step_kind) j["step_kind"] = std::string(*step_kind);
  return j;
}

std::string_view step_kind(const Action& action) {
  if (std::holds_alternative<action::Sleep>(action) || std::holds_alternative<action::Custom>(action)) return "tool";
  if (std::holds_alternative<action::Chat>(action)) return "chat_agent";
  return action_kind_name(action);
}

std::stop_token RunContext::stop_token() const {
  return stop_scopes_.empty() ? handle_->stop_token() : stop_scopes_.back().token();
}

RunContext::StopScope::StopScope(RunContext& run) : run_(run), source_(StopSource::linked_to(run.stop_token())) {
  run_.stop_scopes_.push_back(source_);
}

RunContext::StopScope::~StopScope() { run_.stop_scopes_.pop_back(); }

std::string RunContext::redact(std::string_view text) const {
  if (!trace_) return control_.redact(run_id(), text);
  // The trace knows every secret of the run; the run's own list still masks anything it does not.
  return control_.redact(run_id(), trace_->redacted_text(text));
}

void RunContext::add_secret(std::string_view value) {
  handle_->add_secret(value);
  if (trace_) trace_->add_secret(value);
}

Status RunContext::check_cancel() const {
  if (debug_) {
    if (auto budget = debug_->check_budget(); !budget) return budget;
  }
  if (handle_->cancelled()) return fail(VelkorError::agent(std::string(kCancelledText)));
  return {};
}

Status RunContext::check_pause(const Step& step, std::uint32_t depth) {
  Json vars = Json::object();
  for (const auto& [k, v] : variables_) vars[k] = v;
  return check_pause(step, depth, vars);
}

Status RunContext::check_pause(const Step& step, std::uint32_t depth, const Json& variables) {
  if (!handle_->pause_requested()) return {};
  store_pause(variables);
  publish(event::StepRunPaused{step.id, step.name, std::string(kPausedReason)});
  if (trace_) trace_->status("paused");
  wait_while_paused();
  // Whatever ended the pause, the stored record no longer says the run stands paused.
  checkpoint();
  if (auto c = check_cancel(); !c) return c;
  if (trace_) trace_->status("running");
  // A time-out around the step passed while it stood paused: the step does not start.
  if (stop_token().stop_requested()) return fail(VelkorError::agent(std::string(kCancelledText)));
  publish(event::StepRunStarted{step.id, step.name, depth, std::string(step_kind(step.action))});
  return {};
}

void RunContext::store_pause(const Json& variables) {
  RunRecord run;
  {
    std::lock_guard lock(journal_mutex_);
    if (journal_ == Journal::Abandoned) return;
    run = record_;
  }
  // The stored copy says "Paused" with the steps done so far and the variables a resumed run restores: a
  // program that ends during the pause leaves a run the next start resumes from here.
  run.status = RunStatus{RunStatus::Kind::Paused, {}};
  run.variables_snapshot = strip_sensitive_from_snapshot(variables, sensitive_, handle_->secrets());
  auto wf = store_.get(workflow_id_);
  if (!wf) return;
  sync_run_record(*wf, run);
  if (auto saved = store_.save(*wf); !saved) {
    VLOG_WARN("[executor] pause of run {} not saved: {}", run.run_id, saved.error().to_string());
  }
}

bool RunContext::publish(WorkflowEvent e) {
  std::lock_guard lock(journal_mutex_);
  if (journal_ == Journal::Abandoned) return false;
  events_.emit(std::move(e));
  return true;
}

bool RunContext::append_step_record(StepRunRecord record) {
  std::lock_guard lock(journal_mutex_);
  if (journal_ != Journal::Open) return false;
  record_.steps.push_back(std::move(record));
  return true;
}

bool RunContext::mark_skipped(const StepPath& path, Timestamp at) {
  std::lock_guard lock(journal_mutex_);
  if (journal_ != Journal::Open) return false;
  for (auto it = record_.steps.rbegin(); it != record_.steps.rend(); ++it) {
    if (it->step_id != path.text()) continue;
    it->status = StepRunStatus{StepRunStatus::Kind::Skipped, {}};
    it->finished_at = at;
    return true;
  }
  return false;
}

RunRecord RunContext::record() const {
  std::lock_guard lock(journal_mutex_);
  return record_;
}

void RunContext::checkpoint() {
  RunRecord run;
  {
    std::lock_guard lock(journal_mutex_);
    if (journal_ == Journal::Abandoned) return;
    run = record_;
  }
  auto wf = store_.get(workflow_id_);
  if (!wf) return;
  sync_run_record(*wf, run);
  if (auto saved = store_.save(*wf); !saved) {
    VLOG_WARN("[executor] checkpoint of run {} not saved: {}", run.run_id, saved.error().to_string());
  }
}

bool RunContext::abandon() {
  std::lock_guard lock(journal_mutex_);
  if (journal_ != Journal::Open) return false;
  journal_ = Journal::Abandoned;
  return true;
}

bool RunContext::finish() {
  std::lock_guard lock(journal_mutex_);
  if (journal_ == Journal::Abandoned) return false;
  journal_ = Journal::Finished;
  return true;
}

// ---- the executor ------------------------------------------------------------------------------------

Executor::Executor(StepRunner& steps, ExecutorOptions options) : steps_(steps), options_(std::move(options)) {
  if (!options_.validate) {
    options_.validate = [](const Workflow& wf, const std::vector<ToolDefinition>& tools) {
      // A stand-alone executor has no configuration of its own: the model checks read the default search.
      return Compiler::validate_workflow_with_tools(wf, tools, nullptr);
    };
  }
}

const Clock& Executor::clock() const { return options_.clock != nullptr ? *options_.clock : system_clock(); }

std::optional<std::string> Executor::hud_active_id() const {
  std::lock_guard lock(hud_mutex_);
  return hud_active_;
}

std::optional<Json> Executor::read_params(const WorkflowStore& store, const std::string& workflow_id) const {
  // The id comes from the workflow file, which may have been copied in from elsewhere: one that is not a
  // single folder name names no parameter file.
  if (!is_valid_workflow_id(workflow_id)) return std::nullopt;
  // The file the debug run reads too.
  auto text = read_regular_text_file(store.params_file(workflow_id));
  if (!text) return std::nullopt;  // no parameter file: nothing to say
  auto parsed = parse_json(*text);
  if (!parsed) {
    VLOG_WARN("[executor] params.json 解析失败，{{params.xxx}} 引用将不可用: {}", parsed.error().detail());
    return std::nullopt;
  }
  return std::move(*parsed);
}

Result<std::string> Executor::execute_v2(RunRequest req) {
  WorkflowStore& store = *req.store;
  EventBus& events = *req.events;

  // Loading and the static checks: nothing is recorded for a run refused here.
  auto loaded = store.get(req.workflow_id);
  if (!loaded) {
    // A definition on disk that does not read is named with what is wrong in it, not as missing: told
    // "not found", a model writes a new workflow beside the broken one.
    if (auto why = store.validation_load_error(req.workflow_id)) return fail(VelkorError::agent(std::move(*why)));
    return fail(AgentError::not_found("Workflow", req.workflow_id));
  }
  Workflow wf = std::move(*loaded);
  const auto report = options_.validate(wf, req.tool_definitions.value_or(std::vector<ToolDefinition>{}));
  if (!report.passed) return fail(VelkorError::agent("Workflow validation failed: " + quoted_list(report.errors)));
  for (const auto& w : report.warnings) VLOG_WARN("[compiler] {}", w);
  if (auto call_errors = Compiler::validate_calls(wf, store); !call_errors.empty()) {
    return fail(VelkorError::agent("Workflow call validation failed: " + quoted_list(call_errors)));
  }

  // Registration: released on every way out of this call.
  auto handle = control_.register_run(req.run_id.empty() ? new_uuid_v4() : req.run_id, req.workflow_id);
  if (wf.dry_run) return fmt::format("工作流 '{}' 编译校验通过 (dry-run)", wf.name);

  const Json given = req.inputs.is_object() ? req.inputs : Json::object();
  auto resolved = resolve_declared_inputs(wf.inputs, given);
  if (!resolved) return fail(resolved.error());
  // What the caller holds secret is kept as the declared sensitive inputs are.
  std::set<std::string> sensitive = sensitive_names(wf.inputs);
  sensitive.insert(req.secrets.inputs.begin(), req.secrets.inputs.end());
  std::vector<std::string> secrets = run_secrets_of(wf.inputs, *resolved);
  for (const auto& value : req.secrets.values) {
    if (!value.empty()) secrets.push_back(value);
  }
  handle->set_secrets(std::move(secrets));

  ResumePlan plan = plan_resume(wf.run_history, req.fresh);
  if (plan.resumes()) {
    control_.adopt_chat_histories(plan.resumed_run_id, handle->run_id());
  } else {
    control_.drop_stale_chat_histories(req.workflow_id);
  }

  RunContext ctx(req.workflow_id, store, events, std::move(req.tools), std::move(req.hud),
                 req.tool_definitions ? &*req.tool_definitions : nullptr, control_, handle, clock());
  ctx.completed_ = plan.completed;
  ctx.trace_ = std::move(req.trace);
  ctx.debug_ = std::move(req.debug);
  ctx.sensitive_ = sensitive;
  ctx.record_.run_id = handle->run_id();
  ctx.record_.status = RunStatus{RunStatus::Kind::Running, {}};
  ctx.record_.started_at = ctx.now();
  ctx.record_.steps = plan.carried_records;

  events.emit(event::RunStarted{handle->run_id(), req.workflow_id});
  store.begin_run_backup_window();

  // Every step stays in the root, those the resumed run completed too: the dispatcher skips them, and the
  // progress counts each step at its place among all of them.
  const StepPath root_path = StepPath::root(wf.id);
  const Step root = Step::new_seq(wf.id, wf.name, wf.steps);

  // Variables: parameters, then the inputs, then what the resumed run had.
  auto& vars = ctx.variables_;
  if (auto params = read_params(store, wf.id)) vars["params"] = std::move(*params);
  if (!resolved->empty()) vars["inputs"] = *resolved;
  for (const auto& [name, value] : resolved->items()) {
    log_input_value(name, value, sensitive.contains(name));
    vars[name] = value;
  }
  for (const auto& [name, value] : given.items()) {
    if (resolved->contains(name)) continue;
    VLOG_DEBUG("[executor] inputs.{}（未声明，仅顶层注入）", name);
    vars[name] = value;
  }
  if (plan.resumes()) {
    for (const auto& [name, value] : plan.snapshot) vars[name] = value;
    VLOG_INFO("[executor] Restored {} variables from pause snapshot", plan.snapshot.size());
    // The snapshot was stored without the sensitive inputs: this run's values go back into "inputs", so
    // the steps still to run read them there as the interrupted run's did.
    if (auto it = vars.find("inputs"); it != vars.end() && it->second.is_object()) {
      for (const auto& name : sensitive) {
        if (resolved->contains(name)) it->second[name] = (*resolved)[name];
      }
    }
  }

  {
    std::lock_guard lock(hud_mutex_);
    hud_active_ = req.workflow_id;
  }
  if (ctx.hud_) ctx.hud_(hud_update(fmt::format("工作流: {} — 执行中", wf.name), "workflow"));
  ctx.checkpoint();

  // The root step, raced against the run's time-out: at the deadline the journal closes and the steps
  // are told to stop; whatever they still report is dropped.
  Result<std::string> result = fail(VelkorError::agent("execution failed"));
  if (!wf.timeout_secs) {
    result = steps_.run_step(ctx, root, root_path, 0);
    ctx.finish();
  } else {
    const std::uint64_t secs = *wf.timeout_secs;
    std::stop_source root_done;
    std::atomic<bool> timed_out{false};
    std::jthread deadline([&] {
      if (clock().sleep_for(seconds_span(secs), root_done.get_token()) && ctx.abandon()) {
        timed_out = true;
        handle->request_stop();
      }
    });
    auto finished = steps_.run_step(ctx, root, root_path, 0);
    root_done.request_stop();
    deadline.join();
    if (ctx.finish()) {
      result = std::move(finished);
    } else {
      control_.drop_chat_histories(handle->run_id());
      result = fail(VelkorError::agent(fmt::format("工作流 '{}' 超时（{}秒）", wf.name, secs)));
    }
  }

  // A "through" debug run whose path never ran its selected step failed its purpose: it is recorded and
  // reported as failed, not as the success its steps alone would make it.
  if (result && ctx.debug_ && ctx.debug_->stops_after_step() && !ctx.debug_->target_reached() &&
      !ctx.debug_->cancelled() && !handle->cancelled()) {
    result = fail(VelkorError::agent(std::string(kDebugTargetNotReached)));
  }

  // Recording the outcome.
  if (ctx.hud_) {
    ctx.hud_(hud_update(fmt::format("工作流: {} — {}", wf.name, result ? "完成" : "失败"), result ? "done" : "error"));
  }
  const bool cancelled = handle->cancelled();
  RunRecord& record = ctx.record_;
  record.finished_at = ctx.now();
  if (!result) {
    // The run's own error keeps the executor's mark, traced or not; the trace masks what only it knows.
    const std::string masked = control_.redact(record.run_id, result.error().to_string());
    record.error = ctx.trace() != nullptr ? ctx.trace()->redacted_text(masked) : masked;
  }
  if (cancelled) {
    record.status = RunStatus{RunStatus::Kind::Cancelled, {}};
  } else if (result && !any_skipped(record)) {
    record.status = RunStatus{RunStatus::Kind::Success, {}};
  } else if (result) {
    record.status = RunStatus::error(std::string(kSomeStepsSkippedText));
  } else {
    record.status = RunStatus::error(*record.error);
  }
  if (result) control_.drop_chat_histories(handle->run_id());
  record.variables_snapshot = strip_sensitive_from_snapshot(vars, sensitive, handle->secrets());
  // Stored before the end is announced: the windows read the workflow back as soon as they hear of it.
  if (auto stored = store.get(req.workflow_id)) {
    sync_run_record(*stored, record);
    if (auto saved = store.save(*stored); !saved) {
      VLOG_WARN("[executor] run record of {} not saved: {}", record.run_id, saved.error().to_string());
    }
  }
  events.emit(event::RunCompleted{record.run_id, record.status});
  {
    std::lock_guard lock(hud_mutex_);
    if (hud_active_ == req.workflow_id) hud_active_.reset();
  }

  if (result) return fmt::format("工作流完成，共 {} 步", wf.steps.size());
  if (ctx.debug_) {
    // A debug run ends with its step's own error: the editor shows it in the run's trace, and nothing
    // resumes a debug run, so the agents' resume summary has no place there.
    if (record.error == result.error().to_string()) return fail(std::move(result.error()));
    return fail(VelkorError::agent(*record.error));
  }
  return fail(VelkorError::agent(failure_object(record)));
}

}  // namespace velkor::workflow

#pragma pop_macro("VLOG_TARGET")
