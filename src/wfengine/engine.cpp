#include "wfengine/engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "llm/client_factory.hpp"
#include "text/unicode.hpp"
#include "tools/registry.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"
#include "wfengine/layout_commands.hpp"
#include "workflow/compiler.hpp"
#include "workflow/debug_run.hpp"
#include "workflow/human_step.hpp"
#include "workflow/inputs.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"

namespace velkor::wfengine {

namespace fs = std::filesystem;

std::string_view run_source_label(RunSource source) {
  switch (source) {
    case RunSource::Leader: return "leader";
    case RunSource::Workflow: return "workflow";
    case RunSource::Custom: return "custom";
    case RunSource::Ui: return "ui";
    case RunSource::Schedule: return "schedule";
    case RunSource::Plugin: return "plugin";
  }
  return "ui";
}

bool is_agent_source(RunSource source) {
  return source == RunSource::Leader || source == RunSource::Workflow || source == RunSource::Custom;
}

// Holds the active-run slot for one run; empties it on every way out.
class WorkflowEngine::SlotGuard {
 public:
  explicit SlotGuard(WorkflowEngine* engine) : engine_(engine) {}
  SlotGuard(SlotGuard&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)) {}
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() {
    if (engine_ != nullptr) engine_->release_slot();
  }

 private:
  WorkflowEngine* engine_;
};

WorkflowEngine::WorkflowEngine(EngineOptions options, const StepRunnerFactory& steps)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &system_clock()),
      store_(std::make_unique<workflow::WorkflowStore>(options_.workflows_root, *clock_)),
      debug_sessions_(std::make_shared<workflow::DebugSessions>()) {
  steps_ = steps(*this);
  workflow::ExecutorOptions executor_options;
  executor_options.clock = clock_;
  executor_options.validate = [config = options_.config, knowledge = options_.knowledge_root](
                                  const workflow::Workflow& wf, const std::vector<ToolDefinition>& tools) {
    return workflow::Compiler::validate_workflow_with_tools(wf, tools, config, knowledge);
  };
  executor_ = std::make_unique<workflow::Executor>(*steps_, std::move(executor_options));
}

WorkflowEngine::~WorkflowEngine() = default;

Status WorkflowEngine::initialize() {
  Status loaded = store_->load_all();
  // Runs the program was making when it ended stay "running" for ever unless the first copy to start
  // again says they were interrupted; with another copy present they may be its own, still going.
  if (auto presence = CopyPresence::announce(options_.workflows_root.string() + ".copies"); !presence) {
    VLOG_WARN("WorkflowEngine: interrupted runs not checked: {}", presence.error().to_string());
  } else {
    if (loaded && presence->alone()) {
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now());
      if (auto marked = store_->mark_interrupted_runs(now); !marked) {
        VLOG_WARN("WorkflowEngine: interrupted runs not marked: {}", marked.error().to_string());
      } else if (*marked > 0) {
        VLOG_INFO("WorkflowEngine: runs of {} workflow(s) left running by an earlier start marked interrupted", *marked);
      }
      // Their traces too: nothing else would ever end them, and the editor would show them going on.
      if (const std::size_t ended = workflow::trace::end_interrupted_runs(store_->root(), now); ended > 0) {
        VLOG_INFO("WorkflowEngine: {} run trace(s) left open by an earlier start marked interrupted", ended);
      }
    }
    presence->settle();
    presence_ = std::move(*presence);
  }
  if (loaded) {
    VLOG_INFO("WorkflowEngine initialized at startup (plugin root: {})", options_.workflows_root.parent_path().string());
  } else {
    VLOG_ERROR("WorkflowEngine init 失败: {} (plugin root: {} — 可用 VELKOR_WORKSPACE / VELKOR_PLUGIN_DIR 覆盖)",
               loaded.error().to_string(), options_.workflows_root.parent_path().string());
  }
  return loaded;
}

// ---- handed services ----

void WorkflowEngine::set_signals(SharedSignals signals) {
  std::lock_guard lock(handed_mutex_);
  handed_.signals = std::move(signals);
}
SharedSignals WorkflowEngine::signals() const {
  std::lock_guard lock(handed_mutex_);
  return handed_.signals;
}

void WorkflowEngine::set_llm_client(std::shared_ptr<llm::ApiClient> client) {
  std::lock_guard lock(handed_mutex_);
  handed_.llm_client = std::move(client);
}
std::shared_ptr<llm::ApiClient> WorkflowEngine::llm_client() const {
  std::lock_guard lock(handed_mutex_);
  return handed_.llm_client;
}
void WorkflowEngine::set_tools(std::shared_ptr<const tools::ToolRegistry> registry) {
  std::lock_guard lock(handed_mutex_);
  handed_.tools = std::move(registry);
}
std::shared_ptr<const tools::ToolRegistry> WorkflowEngine::tools() const {
  std::lock_guard lock(handed_mutex_);
  // A run checks its steps against the tools as they are now, added ones included.
  handed_.tools = tools::with_current_added_tools(std::move(handed_.tools));
  return handed_.tools;
}
void WorkflowEngine::set_client_factory(std::shared_ptr<const llm::ClientFactory> factory) {
  std::lock_guard lock(handed_mutex_);
  handed_.client_factory = std::move(factory);
}
std::shared_ptr<const llm::ClientFactory> WorkflowEngine::client_factory() const {
  std::lock_guard lock(handed_mutex_);
  return handed_.client_factory;
}
void WorkflowEngine::set_model_resolver(std::function<ModelsFound()> resolve) {
  std::lock_guard lock(handed_mutex_);
  handed_.resolve_models = std::move(resolve);
}
WorkflowEngine::ModelsFound WorkflowEngine::resolve_models() const {
  std::function<ModelsFound()> resolve;
  RunModels handed;
  {
    std::lock_guard lock(handed_mutex_);
    resolve = handed_.resolve_models;
    handed = RunModels{handed_.llm_client, handed_.client_factory};
  }
  if (!resolve) return handed;
  return resolve();
}
WorkflowEngine::RunModels WorkflowEngine::run_models() const {
  {
    std::lock_guard lock(slot_mutex_);
    if (running_models_) return *running_models_;
  }
  return RunModels{llm_client(), client_factory()};
}
void WorkflowEngine::set_busy_provider(std::function<bool()> busy) {
  std::lock_guard lock(busy_mutex_);
  busy_ = std::move(busy);
}
void WorkflowEngine::set_run_hud(workflow::HudSink hud) {
  std::lock_guard lock(handed_mutex_);
  handed_.run_hud = std::move(hud);
}
void WorkflowEngine::set_schedule_removal(std::shared_ptr<ScheduleRemoval> removal) {
  std::lock_guard lock(handed_mutex_);
  handed_.schedule_removal = std::move(removal);
}
void WorkflowEngine::set_chat_agent_profiles(std::shared_ptr<ChatAgentProfiles> profiles) {
  std::lock_guard lock(handed_mutex_);
  handed_.chat_profiles = std::move(profiles);
}

// ---- slot and run control ----

std::optional<ActiveRunInfo> WorkflowEngine::active_run_info() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

Result<WorkflowEngine::SlotGuard> WorkflowEngine::claim_slot(const std::string& workflow_id,
                                                             std::optional<std::string> run_id, RunSource source) {
  std::lock_guard lock(slot_mutex_);
  if (slot_) {
    if (is_agent_source(source)) {
      return fail(VelkorError::agent(fmt::format("工作流正在执行中，请等待完成后重试（当前：{}）", slot_->owner)));
    }
    return fail(VelkorError::agent(std::string(kBusyText)));
  }
  if (!is_agent_source(source)) {
    // The predicate only reads the shared execution stage; it never calls back into the engine.
    std::lock_guard busy_lock(busy_mutex_);
    if (busy_ && busy_()) return fail(VelkorError::agent(std::string(kBusyText)));
  }
  // A user's stop is told to whoever started the run holding the slot: one left by an earlier run that
  // nobody asked about (a window's or a schedule's) is not this run's.
  user_cancelled_.store(false);
  slot_ = ActiveRunInfo{.workflow_id = workflow_id,
                        .run_id = run_id ? std::move(*run_id) : new_uuid_v4(),
                        .owner = std::string(run_source_label(source)),
                        .started_at_ms = static_cast<std::uint64_t>(now_unix_ms(clock()))};
  return SlotGuard(this);
}

void WorkflowEngine::release_slot() {
  std::lock_guard lock(slot_mutex_);
  slot_.reset();
  running_models_.reset();
}

bool WorkflowEngine::is_paused(std::string_view workflow_id) const {
  std::lock_guard lock(paused_mutex_);
  return paused_.contains(workflow_id);
}

bool WorkflowEngine::has_run(std::string_view workflow_id) const {
  return !executor_->control().active_runs(workflow_id).empty();
}

void WorkflowEngine::pause_workflow(std::string_view workflow_id) {
  {
    std::lock_guard lock(paused_mutex_);
    paused_.emplace(workflow_id);
  }
  executor_->pause(workflow_id);
}

bool WorkflowEngine::pause_run(std::string_view workflow_id) {
  // Held across the executor's pause: a run ending meanwhile forgets its pause only after this.
  std::lock_guard lock(paused_mutex_);
  if (!executor_->pause_running(workflow_id)) return false;
  paused_.emplace(workflow_id);
  return true;
}

void WorkflowEngine::resume_workflow(std::string_view workflow_id) {
  forget_pause(workflow_id);
  executor_->resume(workflow_id);
}

void WorkflowEngine::cancel_workflow(std::string_view workflow_id) {
  debug_sessions_->cancel_workflow(workflow_id);
  forget_pause(workflow_id);
  executor_->cancel(workflow_id);
}

bool WorkflowEngine::stop_run(std::string_view workflow_id) {
  if (!has_run(workflow_id) && !debug_sessions_->has_workflow(workflow_id)) return false;
  cancel_workflow(workflow_id);
  mark_user_cancelled();
  return true;
}

std::optional<std::string> WorkflowEngine::cancel_hud_owner() {
  auto owner = executor_->hud_active_id();
  if (!owner) return std::nullopt;
  cancel_workflow(*owner);
  mark_user_cancelled();
  return owner;
}

void WorkflowEngine::forget_pause(std::string_view workflow_id) {
  std::lock_guard lock(paused_mutex_);
  if (auto it = paused_.find(workflow_id); it != paused_.end()) paused_.erase(it);
}

// ---- runs ----

Result<std::string> WorkflowEngine::execute_workflow(ExecuteRequest request) {
  bool announced = false;
  Result<std::string> result = [&]() -> Result<std::string> {
    auto slot = claim_slot(request.workflow_id, request.run_id, request.source);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return run_claimed(request, announced);
  }();
  if (!result && request.announced && !announced) {
    // The caller told the windows the run started; without this they would wait for an end that never comes.
    bus_.emit(workflow::event::Error{result.error().to_string()});
  }
  return result;
}

Result<std::string> WorkflowEngine::run_claimed(ExecuteRequest& request, bool& announced) {
  // The run's models, found once as it begins: a settings change published meanwhile is the next run's.
  RunModels models{llm_client(), client_factory()};
  if (!is_agent_source(request.source)) {
    auto resolved = resolve_models();
    if (resolved) {
      models = std::move(*resolved);
    } else {
      // The run keeps the client and factory the engine was handed; its chat steps talk to those.
      VLOG_WARN("[workflow] the run of '{}' keeps the model it was handed, its binding failing: {}", request.workflow_id, resolved.error());
    }
  }
  {
    std::lock_guard lock(slot_mutex_);
    running_models_ = std::move(models);
  }
  workflow::WorkflowStore& store = request.store != nullptr ? *request.store : *store_;
  std::optional<std::vector<ToolDefinition>> schemas = std::move(request.tool_definitions);
  if (!schemas) {
    if (auto registry = tools()) schemas = registry->get_schemas();
  }

  if (auto wf = store.get(request.workflow_id)) {
    workflow::ValidationReport report =
        schemas ? workflow::Compiler::validate_workflow_with_tools(*wf, *schemas, options_.config, options_.knowledge_root)
                : workflow::Compiler::validate_workflow(*wf, options_.config, options_.knowledge_root);
    for (auto& e : workflow::Compiler::validate_calls(*wf, store)) report.errors.push_back(std::move(e));
    for (const auto& w : report.warnings) VLOG_WARN("Workflow validation warning: {}", w);
    if (!report.errors.empty()) {
      std::string joined;
      for (const auto& e : report.errors) joined += (joined.empty() ? "" : "; ") + e;
      return fail(VelkorError::agent("Workflow validation failed: " + joined));
    }
    if (request.source == RunSource::Schedule) {
      if (auto blocker = workflow::human_blocker_with_calls(store, wf->steps, wf->id)) {
        return fail(VelkorError::agent(
            fmt::format("定时运行未执行：{}。该环节需要人在场，请改用手动运行或去掉它。", *blocker)));
      }
    }
  }

  workflow::RunRequest run;
  run.workflow_id = request.workflow_id;
  run.store = &store;
  run.events = &bus_;
  run.tools = std::move(request.tools);
  // The driver reports the heads-up display right after it announced the run; that first report is how
  // a failure is told apart from one before the announcement.
  workflow::HudSink shown = std::move(request.hud);
  if (!shown && !is_agent_source(request.source) && request.debug == nullptr) {
    std::lock_guard lock(handed_mutex_);
    shown = handed_.run_hud;
  }
  run.hud = [&announced, hud = std::move(shown)](const Json& update) {
    announced = true;
    if (hud) hud(update);
  };
  run.tool_definitions = std::move(schemas);
  run.inputs = request.inputs.value_or(Json(nullptr));
  run.secrets = std::move(request.secrets);
  run.fresh = request.fresh;
  run.trace = std::move(request.trace);
  const bool debug = request.debug != nullptr;
  run.debug = std::move(request.debug);
  // A debug run goes by its own id everywhere: the slot, its trace, its events and its record.
  if (request.run_id) run.run_id = *request.run_id;

  // Every run of a stored workflow leaves a trace (a debug run brings its own). A trace that cannot be made
  // is worth a log line; the run goes untraced. A dry run and one whose inputs are refused never start, and
  // leave none.
  std::shared_ptr<workflow::TraceRecorder> trace;
  if (!run.trace && !debug) {
    const Json given = run.inputs.is_object() ? run.inputs : Json::object();
    if (auto wf = store.get(request.workflow_id); wf && !wf->dry_run && workflow::resolve_declared_inputs(wf->inputs, given)) {
      run.run_id = new_uuid_v4();
      std::vector<std::string> secrets = workflow::trace::run_secrets(wf->inputs, given);
      secrets.insert(secrets.end(), run.secrets.values.begin(), run.secrets.values.end());
      auto created = workflow::TraceRecorder::create(std::move(secrets), store.root(), *wf, run.run_id, false);
      if (created) {
        trace = *created;
        run.trace = trace;
      } else {
        VLOG_WARN("Workflow evidence storage unavailable: {}", created.error());
      }
    }
  }
  const std::string run_id = run.run_id;

  Result<std::string> result = executor_->execute_v2(std::move(run));
  if (trace) {
    std::optional<workflow::RunRecord> record;
    if (auto after = store.get(request.workflow_id)) {
      for (auto& r : after->run_history) {
        if (r.run_id == run_id) {
          record = std::move(r);
          break;
        }
      }
    }
    trace->conclude(result, record ? &*record : nullptr, false);
  }
  forget_pause(request.workflow_id);
  if (result && !debug && request.store == nullptr) {
    if (Status exported = export_workflow(request.workflow_id); !exported) {
      VLOG_WARN("Auto-export failed for workflow '{}': {}", request.workflow_id, exported.error().to_string());
    }
  }
  return result;
}

std::vector<std::string> WorkflowEngine::bound_schedules() const {
  std::shared_ptr<ScheduleRemoval> schedules;
  {
    std::lock_guard lock(handed_mutex_);
    schedules = handed_.schedule_removal;
  }
  return schedules ? schedules->bound_schedules() : std::vector<std::string>{};
}

std::vector<workflow::Workflow> WorkflowEngine::list_workflows() {
  std::vector<workflow::Workflow> out;
  for (const auto& row : store_->list()) {
    if (auto wf = store_->get(row.id)) out.push_back(std::move(*wf));
  }
  return out;
}

namespace {

void collect_agent_ids(const std::vector<workflow::Step>& steps, std::set<std::string>& out) {
  for (const auto& step : steps) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, workflow::action::Chat>) {
            if (a.with.agent_id && !a.with.agent_id->empty()) out.insert(*a.with.agent_id);
          } else if constexpr (std::is_same_v<A, workflow::action::Seq>) {
            collect_agent_ids(a.steps, out);
          } else if constexpr (std::is_same_v<A, workflow::action::Loop>) {
            collect_agent_ids(a.def.body, out);
          } else if constexpr (std::is_same_v<A, workflow::action::If>) {
            collect_agent_ids(a.def.then_steps, out);
            collect_agent_ids(a.def.else_steps, out);
          } else if constexpr (std::is_same_v<A, workflow::action::Wait>) {
            collect_agent_ids(a.auto_steps, out);
          }
        },
        step.action);
  }
}

}  // namespace

Status WorkflowEngine::delete_workflow(const std::string& id) {
  if (!workflow::is_valid_workflow_id(id)) {
    return fail(VelkorError::agent(fmt::format("Invalid workflow id '{}': it must be one path component", id)));
  }
  std::shared_ptr<ChatAgentProfiles> profiles;
  std::shared_ptr<ScheduleRemoval> schedules;
  {
    std::lock_guard lock(handed_mutex_);
    profiles = handed_.chat_profiles;
    schedules = handed_.schedule_removal;
  }
  // A saved chat agent is shared by every workflow that names it: only the ones no other workflow names go.
  // Only the workflow's top-level chat steps own their profiles; a nested step borrows one.
  std::set<std::string> own;
  if (auto wf = store_->get(id)) {
    for (const auto& step : wf->steps) {
      const auto* chat = std::get_if<workflow::action::Chat>(&step.action);
      if (chat != nullptr && chat->with.agent_id && !chat->with.agent_id->empty()) own.insert(*chat->with.agent_id);
    }
  }
  if (!own.empty()) {
    for (const auto& other : store_->list()) {
      if (other.id == id) continue;
      if (auto wf = store_->get(other.id)) {
        std::set<std::string> used;
        collect_agent_ids(wf->steps, used);
        for (const auto& agent : used) own.erase(agent);
      }
    }
  }
  // An older version's layout is shown while the workflow's own folder holds none: left behind, it would
  // open with the next workflow of the same id.
  if (const auto earlier = store_->is_frozen() ? std::nullopt : store_->earlier_root()) {
    if (Status gone = remove_canvas_layout(*earlier, id); !gone) return gone;
  }
  if (Status removed = store_->remove(id); !removed) return removed;
  // A schedule left behind would keep firing at a workflow that is gone.
  if (schedules) schedules->remove_schedule(id);
  if (profiles) {
    for (const auto& agent : own) {
      if (Status gone = profiles->delete_profile(agent); !gone) {
        VLOG_WARN("[workflow] saved chat agent '{}' of deleted workflow '{}' not removed: {}", agent, id,
                  gone.error().to_string());
      }
    }
  }
  return {};
}

workflow::ValidationReport WorkflowEngine::validate(const workflow::Workflow& wf) const {
  auto registry = tools();
  return validate(wf, registry ? registry->get_schemas() : std::vector<ToolDefinition>{});
}

workflow::ValidationReport WorkflowEngine::validate(const workflow::Workflow& wf, const std::vector<ToolDefinition>& tools) const {
  workflow::ValidationReport report =
      workflow::Compiler::validate_workflow_with_tools(wf, tools, options_.config, options_.knowledge_root);
  workflow::ValidationReport calls = workflow::Compiler::validate_call_report(wf, *store_);
  for (auto& e : calls.errors) report.errors.push_back(std::move(e));
  for (auto& d : calls.diagnostics) report.diagnostics.push_back(std::move(d));
  report.passed = report.errors.empty();
  return report;
}

Status WorkflowEngine::export_workflow(const std::string& id) {
  auto wf = store_->get(id);
  if (!wf) return fail(VelkorError::agent(fmt::format("Workflow not found: {}", id)));
  // The folder is named by the id the file holds, which a copied or hand-made file may set to a path.
  if (!workflow::is_valid_workflow_id(wf->id)) {
    return fail(VelkorError::io(
        fmt::format("invalid input: workflow id '{}' is not a single folder name; not exported", wf->id)));
  }
  const fs::path dir = store_->workflow_dir(wf->id);
  std::error_code ec;
  create_data_dirs(dir, ec);
  if (ec) return fail(VelkorError::io(ec));
  const std::string base = export_file_base(wf->name);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock().wall_now());
  if (Status s = write_file_atomic(dir / (base + ".export.json"), workflow::WorkflowStore::export_json(*wf, now)); !s) {
    return s;
  }
  return write_file_atomic(dir / (base + ".export.md"), workflow::WorkflowStore::export_md(*wf));
}

std::string export_file_base(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const DecodedChar c = decode_char_at(name, i);
    const std::size_t len = c.length == 0 ? 1 : c.length;
    if (c.value == U'-' || text::is_alphanumeric(c.value)) {
      out.append(name.substr(i, len));
    } else {
      out.push_back('_');
    }
    i += len;
  }
  return out;
}

}  // namespace velkor::wfengine
