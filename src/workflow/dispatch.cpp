/*
 * Runs workflow steps by recursive descent. run_step copies the run's variables into one JSON
 * object and hands it to dispatch, which puts the checks, events, trace and step record around
 * run_body, and run_body picks the routine for the step's kind. Container routines are given the
 * dispatcher, the scope and the path. Outcomes are plain Results; break and continue are failures
 * with a reserved text, which dispatch recognises and does not publish as errors. Steps change
 * variables through the reference in StepScope, and run_step copies them back to the run at the
 * end.
 */
#include "workflow/dispatch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <thread>
#include <variant>

#include "utils/cancel.hpp"
#include "utils/log.hpp"
#include "workflow/json_write.hpp"
#include "workflow/references.hpp"
#include "workflow/run_records.hpp"
#include "workflow/step_kinds.hpp"
#include "utils/overloaded.hpp"

#pragma push_macro("VLOG_TARGET")
#undef VLOG_TARGET
// The former definition is pushed just above and popped on the last line, so this target holds for
// this file's code only, even where several sources are compiled as one unit.
#define VLOG_TARGET "velkor::workflow::executor::dispatch"

namespace velkor::workflow {

namespace {

// The leading 0x00 byte keeps these apart from any text a tool, a user or a workflow can produce.
constexpr std::string_view kBreakText{"\0velkor:control-flow:break", 26};
// Both lengths are explicit because a view built from the bare literal would end at the zero byte
// and be empty. They count that byte: 1 + 25 characters for break, 1 + 28 for continue.
constexpr std::string_view kContinueText{"\0velkor:control-flow:continue", 29};

constexpr std::string_view kDebugPauseReason = "debug_after_step";


// Anything but an object gives an empty map.
std::map<std::string, Json> as_map(const Json& vars) {
  std::map<std::string, Json> out;
  if (!vars.is_object()) return out;
  for (auto it = vars.begin(); it != vars.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

// What the trace records as a step's inputs, by kind; placeholders resolved against the variables as
// they are before the step.
Json trace_inputs(const Step& step, const TemplateScope& t) {
  return std::visit(
      Overloaded{
          [&](const action::Tool& a) { return resolve_vars(a.with, t); },
          [&](const action::Call& a) { return resolve_vars(a.with, t); },
          [&](const action::Mcp& a) { return resolve_vars(a.def.with, t); },
          [&](const action::Seq&) { return Json::object(); },
          [&](const action::Loop& a) {
            Json j = Json::object();
            // Unset options are written as null, so the recorded object has the same four keys
            // whatever the loop uses; the expressions are recorded unresolved.
            j["for_each"] = a.def.for_each ? to_value(*a.def.for_each) : Json();
            j["repeat"] = a.def.repeat ? Json(*a.def.repeat) : Json();
            j["until"] = a.def.until ? to_value(*a.def.until) : Json();
            j["max"] = a.def.max;
            return j;
          },
          [&](const action::If& a) {
            Json j = Json::object();
            j["condition"] = to_value(a.def.condition);
            return j;
          },
          [&](const action::Wait& a) {
            Json j = Json::object();
            j["message"] = resolve_vars_str(a.prompt, t);
            return j;
          },
          [&](const action::Chat& a) {
            Json j = Json::object();
            j["message"] = resolve_vars_str(a.message, t);
            j["options"] = to_value(a.with);
            return j;
          },
          [&](const action::Script& a) {
            // The code runs as written (variables reach it as a file), so it is recorded as written.
            Json j = Json::object();
            j["runtime"] = a.def.runtime;
            j["code"] = a.def.code;
            j["cwd"] = a.def.cwd ? Json(resolve_vars_str(*a.def.cwd, t)) : Json();
            return j;
          },
          [&](const auto&) {
            // Assert, sleep, break, continue and custom steps end up here and are recorded as
            // their whole action. If that cannot be serialised the trace gets null, and the step
            // still runs.
            try {
              return to_value(step.action);
            } catch (const std::exception&) {
              return Json();
            }
          },
      },
      step.action);
}

Result<std::string> missing_external(const Step& step, std::string_view what, std::string_view service) {
  return fail(VelkorError::agent(fmt::format(
      "{} step '{}': the workflow engine has no {} service here; run the workflow from the app, where it is set up",
      what, step.name, service)));
}

}  // namespace

VelkorError control_flow_error(ControlFlowSignal signal) {
  return VelkorError::agent(std::string(signal == ControlFlowSignal::Break ? kBreakText : kContinueText));
}

// The text must match in full: a container that wrapped a child's signal in a longer message would
// turn it into an ordinary error, so signals have to be passed up unchanged.
std::optional<ControlFlowSignal> is_control_flow_error(const VelkorError& error) {
  const AgentError* a = error.agent_error();
  if (a == nullptr || a->kind() != AgentError::Kind::Other) return std::nullopt;
  if (a->text() == kContinueText) return ControlFlowSignal::Continue;
  if (a->text() == kBreakText) return ControlFlowSignal::Break;
  return std::nullopt;
}

// Names missing from `local` keep their value: {a:1} written into {a:0, b:2} gives {a:1, b:2}. A
// `local` that is no object changes nothing, while an `enclosing` that is none is replaced by an
// object first.
void write_back(const Json& local, Json& enclosing) {
  if (!local.is_object()) return;
  if (!enclosing.is_object()) enclosing = Json::object();
  for (auto it = local.begin(); it != local.end(); ++it) enclosing[it.key()] = it.value();
}

bool sleep_in_run(const RunContext& run, std::chrono::nanoseconds d) {
  // The token is asked again after the sleep, so a stop that arrives just as the time runs out
  // still counts as stopped.
  return run.clock().sleep_for(d, run.stop_token()) && !run.stop_token().stop_requested();
}

Result<std::string> with_timeout(RunContext& run, std::optional<std::uint64_t> secs, const std::string& timeout_message,
                                 const std::function<Result<std::string>()>& body) {
  if (!secs) return body();
  RunContext::StopScope scope(run);
  std::stop_source done;
  std::atomic<bool> expired{false};
  const Clock& clock = run.clock();
  // The body stays on the calling thread and only the deadline is timed on this one. It is
  // declared last because it uses `scope`, `done`, `expired` and `clock`, which must outlive it.
  std::jthread deadline([&] {
    if (clock.sleep_for(seconds_span(*secs), done.get_token())) {
      expired = true;
      scope.expire();
    }
  });
  Result<std::string> out = body();
  done.request_stop();
  // After the join `expired` no longer changes. With a limit of 5 seconds, a body that fails after
  // 2 wakes the timer through `done`, `expired` stays false and the body's own error is returned;
  // one that fails after the deadline gets the time-out message, unless the run was cancelled.
  deadline.join();
  // A body that got to its end keeps its result even past the deadline.
  if (!out && expired && !run.cancelled()) return fail(VelkorError::agent(timeout_message));
  return out;
}

Result<std::string> StepDispatcher::run_step(RunContext& run, const Step& step, const StepPath& path,
                                             std::uint32_t depth) {
  Json vars = Json::object();
  for (const auto& [k, v] : run.variables()) vars[k] = v;
  // The scope refers to the local `vars`, so it must not be kept beyond this call.
  StepScope scope{run, vars, run.workflow_id(), true};
  auto out = dispatch(scope, step, path, depth);
  run.set_step_scope(nullptr, nullptr);
  auto& kept = run.variables();
  // Done on failure too, so variables set before the failing step are kept. Entries are inserted
  // or overwritten, never removed.
  for (auto it = vars.begin(); it != vars.end(); ++it) kept[it.key()] = it.value();
  return out;
}

Result<std::string> StepDispatcher::dispatch(StepScope& scope, const Step& step, const StepPath& path,
                                             std::uint32_t depth) {
  RunContext& run = scope.run;
  // Tested before cancellation and pause, so a resumed run passes its finished steps without
  // stopping at them. A skipped step counts as a success and leaves no event, trace or record.
  if (run.is_completed(path)) {
    VLOG_INFO("[executor] Skipping completed step: {} ({})", step.id, step.name);
    return "step_skipped:" + step.id;
  }
  if (auto c = run.check_cancel(); !c) return fail(c.error());
  if (auto p = run.check_pause(step, depth, scope.vars); !p) return fail(p.error());

  const std::string kind(step_kind(step.action));
  if (scope.hud && run.hud()) run.hud()(hud_update(step.name, "workflow", kind));
  run.publish(event::StepRunStarted{step.id, step.name, depth, kind});
  // Taken after check_pause, so a pause before the step is not part of its recorded time.
  const Timestamp started_at = run.now();

  StepTrace* trace = run.trace();
  std::uint64_t invocation = 0;
  if (trace != nullptr) {
    RunSecretSink secrets(run);
    // Variables and inputs are captured before the body can change them. The sink registers what
    // templating reads from the environment, so that the redaction below can mask it.
    invocation = trace->begin(scope.workflow_id, step, as_map(scope.vars), trace_inputs(step, {scope.vars, &secrets}));
  }

  Result<std::string> out = std::string();
  // A debug run checks plain variable names too: a step run on its own must be told which test value it
  // lacks rather than run with the placeholder left in.
  if (auto problem = validate_step_fields(step, scope.vars, run.debug() != nullptr)) {
    // A failed check becomes the step's outcome rather than an early return, so the trace, the
    // record and the events below still report it.
    out = fail(VelkorError::agent(*problem));
  } else {
    out = run_body(scope, step, path, depth);
  }

  // A step cut off by an enclosing time-out is abandoned where it stood: nothing more is said of it.
  if (!out && run.stop_token().stop_requested() && !run.cancelled()) return out;

  // A signal leaves the step record at Success without an output summary and publishes no Error
  // event, but the failure itself is still returned for the enclosing loop.
  const std::optional<ControlFlowSignal> signal = out ? std::nullopt : is_control_flow_error(out.error());
  if (trace != nullptr) {
    std::optional<Json> verification;
    if (std::holds_alternative<action::Assert>(step.action)) {
      verification = Json{{"kind", "assert"}, {"passed", out.has_value()}};
    } else if (out) {
      verification = trace->verification(*out);
    }
    trace->finish(invocation, out.has_value(), out ? *out : out.error().to_string(), std::move(verification),
                  as_map(scope.vars));
  }

  // The record and the events below use this masked text; the caller gets `out` unmasked, since
  // later steps may need the real value.
  const std::string redacted = run.redact(out ? *out : out.error().to_string());
  StepRunRecord record{path.text(), started_at, run.now(), StepRunStatus{StepRunStatus::Kind::Success, {}},
                       std::nullopt};
  if (out) {
    record.output_summary = output_summary(redacted);
  } else if (!signal) {
    record.status = StepRunStatus::error(redacted);
  }
  run.append_step_record(record);

  if (out || signal) {
    if (out && !redacted.empty()) run.publish(event::StepRunOutput{step.id, *record.output_summary});
  } else {
    run.publish(event::Error{fmt::format("Step '{}' failed: {}", step.name, redacted)});
  }
  run.publish(event::StepRunCompleted{step.id, step.name, record.status, depth});

  if (out || signal) {
    // take_target comes last because it uses up the one stop: it must not run for a step that
    // fails the other tests. A target inside a loop therefore pauses on its first pass only, and a
    // target that failed does not pause at all.
    DebugHooks* debug = run.debug();
    if (debug != nullptr && debug->stops_after_step() && debug->workflow_id() == scope.workflow_id &&
        debug->step_id() == step.id && debug->take_target()) {
      run.pause_self();
      StepTrace* debug_trace = debug->trace();
      if (debug_trace != nullptr) debug_trace->status("paused");
      run.publish(event::StepRunPaused{step.id, step.name, std::string(kDebugPauseReason)});
      run.wait_while_paused();
      // Cancelling also ends the pause, so this must be asked before the trace goes back to
      // "running".
      if (auto c = run.check_cancel(); !c) return fail(c.error());
      if (debug_trace != nullptr) debug_trace->status("running");
    }
  }
  return out;
}

Result<std::string> StepDispatcher::run_body(StepScope& scope, const Step& step, const StepPath& path,
                                             std::uint32_t depth) {
  RunContext& run = scope.run;
  // The external bodies receive the run but not the scope, so the scope's variables and workflow
  // id are lent to the run for the length of the call. They are cleared afterwards because the
  // pointers lead into the caller's scope.
  auto external = [&](auto&& call) -> Result<std::string> {
    run.set_step_scope(&scope.vars, &scope.workflow_id, scope.hud);
    auto r = call();
    run.set_step_scope(nullptr, nullptr);
    return r;
  };
  return std::visit(
      Overloaded{
          [&](const action::Tool& a) -> Result<std::string> {
            // Secrets met while resolving the parameters are registered before the tool runs, so
            // dispatch can mask them if the tool repeats them in its output.
            RunSecretSink secrets(run);
            const Json params = resolve_vars(a.with, {scope.vars, &secrets});
            return execute_tool_step(scope, step, a, params);
          },
          [&](const action::Seq& a) { return execute_seq_step(*this, scope, step, a, path, depth); },
          [&](const action::Loop& a) { return execute_loop_step(*this, scope, step, a.def, path, depth); },
          [&](const action::If& a) { return execute_if_step(*this, scope, step, a.def, path, depth); },
          [&](const action::Call& a) { return execute_call_step(*this, scope, step, a, path, depth); },
          [&](const action::Wait& a) { return execute_wait_step(*this, scope, step, a, path, depth); },
          [&](const action::Chat& a) -> Result<std::string> {
            if (options_.external == nullptr) return missing_external(step, "Chat", "model");
            return external([&] { return options_.external->run_chat(run, step, a, depth); });
          },
          [&](const action::Mcp& a) -> Result<std::string> {
            if (options_.external == nullptr) return missing_external(step, "MCP", "MCP");
            return external([&] { return options_.external->run_mcp(run, step, a.def); });
          },
          [&](const action::Script& a) {
            return execute_script_step_in_run(scope, step, a.def, options_.script_limits);
          },
          [&](const action::Assert& a) { return execute_assert_step(a.def, scope.vars); },
          [&](const action::Sleep& a) { return execute_sleep_step(run, a.seconds); },
          [&](const action::Break&) -> Result<std::string> { return fail(control_flow_error(ControlFlowSignal::Break)); },
          [&](const action::Continue&) -> Result<std::string> {
            return fail(control_flow_error(ControlFlowSignal::Continue));
          },
          [&](const action::Custom&) -> Result<std::string> {
            return fail(VelkorError::agent("custom step kind not yet supported"));
          },
      },
      step.action);
}

}  // namespace velkor::workflow

#pragma pop_macro("VLOG_TARGET")
