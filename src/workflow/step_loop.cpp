// Loop steps: for_each over a list, repeat n times, or until a condition holds (at most `max` passes).
// Each pass runs on its own copy of the variables, written back when the pass ends normally, by
// continue or by break, and dropped when it fails. The loop is where break and continue are consumed.

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "utils/log.hpp"
#include "workflow/conditions.hpp"
#include "workflow/references.hpp"
#include "workflow/step_kinds.hpp"

#pragma push_macro("VLOG_TARGET")
#undef VLOG_TARGET
#define VLOG_TARGET "velkor::workflow::executor::step_loop"

namespace velkor::workflow {

namespace {

void warn(RunContext& run, const Step& step, const std::string& message) {
  VLOG_WARN("[executor] {}", message);
  run.publish(event::StepRunOutput{step.id, "[警告] " + run.redact(message)});
}

// The for_each elements: an array value, or a text holding one JSON array; nothing otherwise.
std::optional<Json> list_of(const Json& value) {
  if (value.is_array()) return value;
  if (!value.is_string()) return std::nullopt;
  auto parsed = parse_json(value.get_ref<const std::string&>());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<std::string> execute_loop_step(StepDispatcher& d, StepScope& scope, const Step& step, const LoopDef& def,
                                      const StepPath& path, std::uint32_t depth) {
  RunContext& run = scope.run;
  bool broken = false;
  // One pass: false with the failure that ends the loop.
  auto pass = [&](std::uint64_t index, const std::function<void(Json&)>& loop_vars) -> Status {
    Json local = scope.vars;
    loop_vars(local);
    StepScope child{run, local, scope.workflow_id, scope.hud};
    const StepPath at = path.iteration(index);
    for (const Step& s : def.body) {
      auto r = d.dispatch(child, s, at.child(s.id), depth + 1);
      if (r) continue;
      auto signal = is_control_flow_error(r.error());
      if (!signal) return fail(r.error());
      broken = *signal == ControlFlowSignal::Break;
      break;
    }
    write_back(local, scope.vars);
    return {};
  };
  auto checks = [&]() -> Status {
    if (auto c = run.check_cancel(); !c) return c;
    return run.check_pause(step, depth, scope.vars);
  };

  if (def.for_each) {
    Json value;
    if (def.for_each->items.is_var()) {
      const Json* found = resolve_var_by_path(def.for_each->items.text, scope.vars);
      if (found == nullptr) {
        warn(run, step,
             fmt::format("Loop '{}' (for_each): 集合变量 '{{{{{}}}}}' 未解析到任何值（变量名打错或未被先前步骤捕获），循环跳过",
                         step.name, def.for_each->items.text));
      } else {
        value = *found;
      }
    } else {
      value = def.for_each->items.text;
    }
    const auto items = list_of(value);
    if (!items || items->empty()) return std::string("loop_for_each_empty");
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto c = checks(); !c) return fail(c.error());
      auto p = pass(i, [&](Json& v) {
        v[def.for_each->as] = (*items)[i];
        v["_index"] = i;
      });
      if (!p) return fail(p.error());
      if (broken) return std::string("loop_broken");
    }
    return std::string("loop_completed");
  }
  if (def.repeat) {
    for (std::uint32_t k = 0; k < *def.repeat; ++k) {
      if (auto c = checks(); !c) return fail(c.error());
      auto p = pass(k, [&](Json& v) { v["_index"] = k; });
      if (!p) return fail(p.error());
      if (broken) return std::string("loop_broken");
    }
    return std::string("loop_completed");
  }
  if (def.until) {
    for (std::uint32_t passes = 0;; ++passes) {
      if (passes >= def.max) {
        warn(run, step,
             fmt::format("Loop '{}' (until): 已达最大迭代次数 {} 但终止条件仍未满足，循环退出", step.name, def.max));
        return std::string("loop_max_reached");
      }
      if (auto c = checks(); !c) return fail(c.error());
      if (auto p = pass(passes, [](Json&) {}); !p) return fail(p.error());
      if (broken) return std::string("loop_broken");
      if (auto problem = validate_until(*def.until, scope.vars, run.debug() != nullptr)) return fail(VelkorError::agent(*problem));
      if (eval_condition(*def.until, scope.vars)) return std::string("loop_until_met");
    }
  }
  if (auto p = pass(0, [](Json&) {}); !p) return fail(p.error());
  return std::string(broken ? "loop_broken" : "loop_completed");
}

}  // namespace velkor::workflow

#pragma pop_macro("VLOG_TARGET")
