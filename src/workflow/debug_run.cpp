#include "workflow/debug_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"
#include "workflow/compiler.hpp"
#include "workflow/inputs.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/references.hpp"

namespace velkor::workflow {

namespace {

std::expected<DebugMode, std::string> read_mode(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(std::string("invalid type, expected enum DebugMode"));
  }
  if (name == "node") return DebugMode::Node;
  if (name == "through") return DebugMode::Through;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `node` or `through`", name));
}

std::expected<std::map<std::string, Json>, std::string> read_map(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type for `{}`, expected a map", key));
  std::map<std::string, Json> out;
  for (const auto& [k, item] : v.items()) out[k] = item;
  return out;
}

// The nine fields in declaration order; a null entry stands for an absent field.
std::expected<DebugRequest, std::string> read_fields(const std::array<const Json*, 9>& f) {
  static constexpr std::array<const char*, 9> kNames = {"workflow_id", "steps", "inputs", "selected_step_id", "mode",
                                                        "variables", "runtime_inputs", "use_retry_policy", "source"};
  for (int required : {0, 1, 3, 4}) {
    if (f[required] == nullptr) return std::unexpected(fmt::format("missing field `{}`", kNames[required]));
  }
  DebugRequest r;
  if (!f[0]->is_string()) return std::unexpected(std::string("invalid type for `workflow_id`, expected a string"));
  r.workflow_id = f[0]->get<std::string>();
  auto steps = read_steps(*f[1]);
  if (!steps) return std::unexpected(steps.error().to_string());
  r.steps = std::move(*steps);
  if (f[2] != nullptr && !f[2]->is_null()) {
    auto inputs = read_input_specs(*f[2]);
    if (!inputs) return std::unexpected(inputs.error().to_string());
    r.inputs = std::move(*inputs);
  }
  if (!f[3]->is_string()) return std::unexpected(std::string("invalid type for `selected_step_id`, expected a string"));
  r.selected_step_id = f[3]->get<std::string>();
  auto mode = read_mode(*f[4]);
  if (!mode) return std::unexpected(mode.error());
  r.mode = *mode;
  for (int i : {5, 6}) {
    if (f[i] == nullptr) continue;
    auto m = read_map(*f[i], kNames[i]);
    if (!m) return std::unexpected(m.error());
    (i == 5 ? r.variables : r.runtime_inputs) = std::move(*m);
  }
  if (f[7] != nullptr) {
    if (!f[7]->is_boolean()) return std::unexpected(std::string("invalid type for `use_retry_policy`, expected a boolean"));
    r.use_retry_policy = f[7]->get<bool>();
  }
  if (f[8] != nullptr && !f[8]->is_null()) r.source = *f[8];
  return r;
}

void each_nested(const Step& step, const std::function<void(const std::vector<Step>&)>& fn) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Seq>) {
          fn(a.steps);
        } else if constexpr (std::is_same_v<A, action::Loop>) {
          fn(a.def.body);
        } else if constexpr (std::is_same_v<A, action::If>) {
          fn(a.def.then_steps);
          fn(a.def.else_steps);
        } else if constexpr (std::is_same_v<A, action::Wait>) {
          fn(a.auto_steps);
        }
      },
      step.action);
}

void call_targets(const std::vector<Step>& steps, std::vector<std::string>& out) {
  for (const auto& s : steps) {
    if (const auto* call = std::get_if<action::Call>(&s.action)) {
      if (auto called = called_workflow_id(*call)) out.push_back(std::move(*called));
    }
    each_nested(s, [&](const std::vector<Step>& nested) { call_targets(nested, out); });
  }
}

void add_secret_texts(std::vector<std::string>& out, const Json& value) {
  out.push_back(dump_compact(value));
  if (value.is_string()) out.push_back(value.get<std::string>());
}

}  // namespace

std::expected<DebugRequest, std::string> read_debug_request(const Json& value) {
  std::array<const Json*, 9> fields{};
  if (value.is_array()) {
    if (value.size() < 9) {
      return std::unexpected(fmt::format("invalid length {}, expected struct DebugRequest with 9 elements", value.size()));
    }
    if (value.size() > 9) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < 9; ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type, expected struct DebugRequest"));
  static constexpr std::array<const char*, 9> kKeys = {"workflow_id", "steps", "inputs", "selected_step_id", "mode",
                                                       "variables", "runtime_inputs", "use_retry_policy", "source"};
  for (std::size_t i = 0; i < 9; ++i) {
    if (auto it = value.find(kKeys[i]); it != value.end()) fields[i] = &*it;
  }
  return read_fields(fields);
}

const Step* find_step(const std::vector<Step>& steps, std::string_view id) {
  for (const auto& s : steps) {
    if (s.id == id) return &s;
    const Step* found = nullptr;
    each_nested(s, [&](const std::vector<Step>& nested) {
      if (found == nullptr) found = find_step(nested, id);
    });
    if (found != nullptr) return found;
  }
  return nullptr;
}

// ---- the session ---------------------------------------------------------------------------------------

DebugSession::DebugSession(std::string run_id, std::string workflow_id, std::unique_ptr<WorkflowStore> store,
                           std::string target_step_id, std::shared_ptr<TraceRecorder> recorder,
                           std::map<std::string, Json> variables, std::map<std::string, Json> runtime_inputs,
                           bool through, bool use_retry_policy)
    : run_id_(std::move(run_id)), workflow_id_(std::move(workflow_id)), store_(std::move(store)),
      target_step_id_(std::move(target_step_id)), recorder_(std::move(recorder)), variables_(std::move(variables)),
      runtime_inputs_(std::move(runtime_inputs)), through_(through), use_retry_policy_(use_retry_policy) {}

Status DebugSession::check_budget() {
  if (cancel_.load()) return fail(VelkorError::agent("debug_cancelled"));
  if (steps_taken_.fetch_add(1) < kDebugStepBudget) return {};
  return fail(VelkorError::agent("debug_step_budget_exceeded"));
}

void DebugSession::request_cancel() {
  {
    std::lock_guard lock(cancel_mutex_);
    cancel_.store(true);
  }
  cancel_cv_.notify_all();
}

bool DebugSession::wait_cancelled(std::chrono::milliseconds bound) const {
  std::unique_lock lock(cancel_mutex_);
  return cancel_cv_.wait_for(lock, bound, [&] { return cancel_.load(); });
}

// ---- the table -----------------------------------------------------------------------------------------

void DebugSessions::insert(std::shared_ptr<DebugSession> session) {
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(session->run_id(), std::move(session));
}

std::shared_ptr<DebugSession> DebugSessions::find(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(run_id);
  return it == sessions_.end() ? nullptr : it->second;
}

void DebugSessions::remove(std::string_view run_id) {
  std::shared_ptr<DebugSession> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(run_id); it != sessions_.end()) {
    gone = std::move(it->second);
    sessions_.erase(it);
  }
}

std::size_t DebugSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool DebugSessions::has_workflow(std::string_view workflow_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& entry) { return entry.second->workflow_id() == workflow_id; });
}

std::size_t DebugSessions::cancel_workflow(std::string_view workflow_id) const {
  std::vector<std::shared_ptr<DebugSession>> flagged;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->workflow_id() == workflow_id) flagged.push_back(session);
    }
  }
  for (const auto& session : flagged) session->request_cancel();
  return flagged.size();
}

std::expected<void, std::string> DebugSessions::control(std::string_view workflow_id, std::string_view run_id,
                                                        std::string_view action, RunControl& runs) const {
  auto session = find(run_id);
  if (!session || session->workflow_id() != workflow_id) {
    return std::unexpected(std::string("debug_session_not_active"));
  }
  if (action == "pause") {
    runs.pause(workflow_id);
  } else if (action == "resume") {
    runs.resume(workflow_id);
  } else if (action == "cancel") {
    // The flag first: the run's next budget check and its wake-up both see it.
    session->request_cancel();
    runs.cancel(workflow_id);
  } else {
    return std::unexpected(std::string("invalid_debug_control"));
  }
  return {};
}

// ---- preparation ---------------------------------------------------------------------------------------

std::expected<std::shared_ptr<DebugSession>, std::string> prepare_debug(const DebugRequest& request,
                                                                        const WorkflowStore& live,
                                                                        DebugSessions& sessions,
                                                                        const DebugPrepareOptions& options) {
  auto stored = live.get(request.workflow_id);
  if (!stored) return std::unexpected(std::string("workflow_not_found"));

  Workflow copy = std::move(*stored);
  copy.steps = request.steps;
  if (request.inputs) copy.inputs = *request.inputs;
  copy.run_history.clear();
  copy.dry_run = false;
  copy.timeout_secs = copy.timeout_secs && *copy.timeout_secs < kDebugTimeoutSecs ? *copy.timeout_secs
                                                                                   : kDebugTimeoutSecs;
  const Step* target_ptr = find_step(copy.steps, request.selected_step_id);
  if (target_ptr == nullptr) return std::unexpected(std::string("debug_step_not_found"));
  const Step target = *target_ptr;
  const Workflow full = copy;

  if (request.mode == DebugMode::Node) {
    for (auto& in : copy.inputs) {
      if (!uses_input(target, in.name)) in.required = false;
    }
    copy.steps = {target};
  }

  // Missing inputs are taken from the editor's variables: their "inputs" object first, then the top level.
  std::map<std::string, Json> runtime_inputs = request.runtime_inputs;
  if (!request.variables.empty()) {
    const auto inputs_var = request.variables.find("inputs");
    for (const auto& in : copy.inputs) {
      if (runtime_inputs.contains(in.name)) continue;
      if (inputs_var != request.variables.end() && inputs_var->second.is_object() &&
          inputs_var->second.contains(in.name)) {
        runtime_inputs[in.name] = inputs_var->second[in.name];
      } else if (auto top = request.variables.find(in.name); top != request.variables.end()) {
        runtime_inputs[in.name] = top->second;
      }
    }
  }
  Json given = Json::object();
  for (const auto& [k, v] : runtime_inputs) given[k] = v;
  auto resolved = resolve_declared_inputs(copy.inputs, given);
  if (!resolved) return std::unexpected(resolved.error().to_string());
  std::vector<std::string> secrets = trace::run_secrets(copy.inputs, *resolved);

  // The frozen copies of everything the run may call, so edits during the run change nothing it runs.
  std::vector<Workflow> snapshot;
  std::set<std::string> visited = {copy.id};
  std::vector<std::string> pending;
  call_targets(copy.steps, pending);
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(id).second) continue;
    auto called = live.get(id);
    if (!called) continue;
    called->run_history.clear();
    call_targets(called->steps, pending);
    snapshot.push_back(std::move(*called));
  }
  snapshot.push_back(copy);
  for (const auto& wf : snapshot) {
    for (const auto& in : wf.inputs) {
      if (in.sensitive && in.default_value) add_secret_texts(secrets, *in.default_value);
    }
  }
  Json workflows_json = workflow::to_value(snapshot);
  auto frozen = WorkflowStore::frozen(live.root(), snapshot,
                                      options.clock != nullptr ? *options.clock : system_clock());

  ValidationReport report = options.tool_definitions
                                ? Compiler::validate_workflow_with_tools(copy, *options.tool_definitions, options.config,
                                                                         options.knowledge_root)
                                : Compiler::validate_workflow(copy, options.config, options.knowledge_root);
  const ValidationReport calls = Compiler::validate_call_report(copy, *frozen);
  std::vector<std::string> errors = report.errors;
  errors.insert(errors.end(), calls.errors.begin(), calls.errors.end());
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));

  const std::string run_id = new_uuid_v4();
  auto recorder = TraceRecorder::create(secrets, live.root(), full, run_id, true,
                                        TraceRecorder::Options{options.clock, trace::kRunsKept});
  if (!recorder) return std::unexpected(recorder.error());
  if (auto w = (*recorder)->write_extra("workflows.json", workflows_json); !w) return std::unexpected(w.error());

  Json variables_json = Json::object();
  for (const auto& [k, v] : request.variables) variables_json[k] = v;
  Json runtime_json = Json::object();
  for (const auto& [k, v] : runtime_inputs) runtime_json[k] = v;
  Json provenance = Json::object();
  provenance["mode"] = request.mode == DebugMode::Node ? "node" : "through";
  provenance["selected_step_id"] = request.selected_step_id;
  provenance["source"] = request.source.value_or(Json(nullptr));
  provenance["variables"] = variables_json;
  provenance["runtime_inputs"] = runtime_json;
  provenance["use_retry_policy"] = request.use_retry_policy;
  provenance["step_budget"] = kDebugStepBudget;
  provenance["timeout_secs"] = *copy.timeout_secs;
  if (auto w = (*recorder)->write_extra("provenance.json", provenance); !w) return std::unexpected(w.error());
  Json source = Json::object();
  for (const char* key : {"mode", "selected_step_id", "source", "timeout_secs", "step_budget", "use_retry_policy"}) {
    source[key] = provenance[key];
  }
  (*recorder)->set_source(std::move(source));

  std::map<std::string, Json> variables = request.variables;
  if (!variables.contains("params") && is_valid_workflow_id(copy.id)) {
    if (auto text = read_regular_text_file(live.params_file(copy.id))) {
      if (auto params = parse_json(*text)) variables["params"] = std::move(*params);
    }
  }

  auto session = std::make_shared<DebugSession>(run_id, copy.id, std::move(frozen), request.selected_step_id,
                                                std::move(*recorder), std::move(variables), std::move(runtime_inputs),
                                                request.mode == DebugMode::Through, request.use_retry_policy);
  sessions.insert(session);
  return session;
}

// ---- the run -------------------------------------------------------------------------------------------

Result<std::string> run_debug(const std::shared_ptr<DebugSession>& session, DebugSessions& sessions,
                              const DebugExecute& execute, RunRequest base) {
  base.workflow_id = session->workflow_id();
  // The run goes by the session's id: the id the editor was answered, its trace's and its events'.
  base.run_id = session->run_id();
  base.store = &session->store();
  // The editor's variables reach the run as top-level values beside the declared inputs.
  Json given = Json::object();
  for (const auto& [k, v] : session->runtime_inputs()) given[k] = v;
  for (const auto& [k, v] : session->variables()) {
    if (!given.contains(k)) given[k] = v;
  }
  base.inputs = std::move(given);
  base.fresh = true;
  base.trace = session->recorder();
  base.debug = session;

  Result<std::string> result = execute(std::move(base));
  std::optional<RunRecord> record;
  if (auto wf = session->store().get(session->workflow_id()); wf && !wf->run_history.empty()) {
    record = wf->run_history.front();
  }
  session->recorder()->conclude(result, record ? &*record : nullptr, session->cancelled());
  sessions.remove(session->run_id());
  return result;
}

}  // namespace velkor::workflow
