// Call steps: another stored workflow's steps run inside this run, one level deeper, on a copy of the
// caller's variables with the call's inputs added; chosen variables are copied back. The called steps
// report into the calling run (its events, its record, its stored history), never a run of their own.

#include <fmt/format.h>

#include "utils/utf8.hpp"
#include "workflow/inputs.hpp"
#include "workflow/run_records.hpp"
#include "workflow/step_kinds.hpp"
#include "workflow/store.hpp"

namespace velkor::workflow {

namespace {

Result<std::string> call_failure(std::string message) { return fail(VelkorError::agent(std::move(message))); }

// The called workflow's outputs copied into the caller's variables, in the object's order.
Status copy_outputs(const Json& settings, const Json& child, Json& vars) {
  auto it = settings.find("outputs");
  if (it == settings.end()) return {};
  if (!it->is_object()) return fail(VelkorError::agent("wf_call: with.outputs 必须是对象"));
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    if (!entry->is_string()) {
      return fail(VelkorError::agent(fmt::format("wf_call: with.outputs.{} 必须映射到父变量名字符串", entry.key())));
    }
    if (auto found = child.find(entry.key()); found != child.end()) vars[entry->get<std::string>()] = *found;
  }
  return {};
}

bool is_text_kind(InputKind kind) {
  return kind == InputKind::String || kind == InputKind::Path || kind == InputKind::Enum;
}

// A lone "{{ name }}" keeps the type of what it names, and a text that looks like a number or a flag
// ("02139", "true") is read as one. An input the called workflow declares as text takes a text: the text
// named as it stands, or the digits or word of a number or flag (an output captured as 12345, say).
void keep_named_texts(const std::vector<InputSpec>& specs, const Json& written, Json& resolved, const Json& vars) {
  for (const auto& spec : specs) {
    if (!is_text_kind(spec.type)) continue;
    auto raw = written.find(spec.name);
    auto value = resolved.find(spec.name);
    if (raw == written.end() || value == resolved.end() || !raw->is_string()) continue;
    if (!value->is_number() && !value->is_boolean()) continue;
    const std::string_view text = raw->get_ref<const std::string&>();
    if (text.size() < 4 || !text.starts_with("{{") || !text.ends_with("}}")) continue;
    const std::string_view name = trim_white_space(text.substr(2, text.size() - 4));
    auto named = name.find_first_of("|[") == std::string_view::npos ? vars.find(std::string(name)) : vars.end();
    *value = named != vars.end() && named->is_string() ? *named : Json(compact_json_text(*value));
  }
}

}  // namespace

Result<std::string> execute_call_step(StepDispatcher& d, StepScope& scope, const Step& step, const action::Call& call,
                                      const StepPath& path, std::uint32_t depth) {
  RunContext& run = scope.run;
  Json settings = Json::object();
  if (call.with.is_object()) {
    settings = call.with;
  } else if (!call.with.is_null()) {
    return call_failure(fmt::format("Call step '{}': with 必须是对象", step.name));
  }
  const std::optional<std::string> target = called_workflow_id(call);

  if (depth > kMaxCallDepth) {
    return call_failure(fmt::format("子工作流调用深度超限 (max={})，可能存在循环调用。当前工作流: {}", kMaxCallDepth,
                                    target.value_or("?")));
  }
  if (!target) return call_failure("wf_call: missing workflow_id");
  const std::string& id = *target;
  auto wf = run.store().get(id);
  if (!wf) return call_failure(fmt::format("wf_call: workflow '{}' not found", id));
  run.publish(event::SubWorkflowStarted{id, wf->name});

  Json inputs = Json::object();
  if (auto it = settings.find("inputs"); it != settings.end()) {
    if (!it->is_object()) return call_failure("wf_call: with.inputs 必须是对象");
    RunSecretSink secrets(run);
    inputs = resolve_vars(*it, {scope.vars, &secrets});
    keep_named_texts(wf->inputs, *it, inputs, scope.vars);
  }
  auto resolved = resolve_declared_inputs(wf->inputs, inputs);
  if (!resolved) return fail(resolved.error());
  // The called workflow's sensitive inputs are the calling run's secrets from now on.
  for (const auto& secret : run_secrets_of(wf->inputs, *resolved)) run.add_secret(secret);
  if (StepTrace* trace = run.trace()) {
    std::map<std::string, Json> values;
    for (auto it = resolved->begin(); it != resolved->end(); ++it) values.emplace(it.key(), it.value());
    trace->add_sensitive(wf->inputs, values);
  }

  // The called steps see the caller's variables, then the declared inputs (also together under "inputs"),
  // then the inputs given that the called workflow does not declare, under their own names only.
  Json child = scope.vars;
  if (!wf->inputs.empty()) child["inputs"] = *resolved;
  for (auto it = resolved->begin(); it != resolved->end(); ++it) child[it.key()] = it.value();
  for (auto it = inputs.begin(); it != inputs.end(); ++it) {
    if (!resolved->contains(it.key())) child[it.key()] = it.value();
  }

  const Step root = Step::new_seq("subcall-" + id, wf->name, wf->steps);
  StepScope nested{run, child, wf->id, false};
  auto r = d.dispatch(nested, root, path.child(root.id), depth + 1);
  if (!r && is_control_flow_error(r.error())) return r;
  if (auto copied = copy_outputs(settings, child, scope.vars); !copied) return fail(copied.error());
  run.publish(event::SubWorkflowCompleted{id, wf->name, r.has_value()});
  if (r) return r;
  return call_failure(fmt::format("子工作流 '{}' 执行失败: {}", wf->name, r.error().to_string()));
}

}  // namespace velkor::workflow
