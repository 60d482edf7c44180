// Sequence and condition steps: children on a local copy of the variables, written back as the
// children succeed (sequence) or when the branch ends (condition), under the step's optional time-out.

#include <fmt/format.h>

#include "workflow/conditions.hpp"
#include "workflow/step_kinds.hpp"

namespace velkor::workflow {

namespace {

std::string timeout_text(std::string_view what, const Step& step) {
  return fmt::format("{} container '{}' timed out after {}s", what, step.name, step.timeout_secs.value_or(0));
}

}  // namespace

Result<std::string> execute_seq_step(StepDispatcher& d, StepScope& scope, const Step& step, const action::Seq& seq,
                                     const StepPath& path, std::uint32_t depth) {
  RunContext& run = scope.run;
  Json local = scope.vars;
  StepScope child{run, local, scope.workflow_id, scope.hud};
  auto body = [&]() -> Result<std::string> {
    const Clock& clock = run.clock();
    std::size_t since_flush = 0;
    auto last_flush = clock.now();
    const std::size_t n = seq.steps.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Step& c = seq.steps[i];
      const std::string_view kind = step_kind(c.action);
      if (scope.hud && run.hud()) {
        const std::string label = depth == 0 ? fmt::format("Step {}/{}: {}", i + 1, n, c.name) : c.name;
        run.hud()(hud_update(label + " — 执行中...", "workflow", kind));
      }
      auto r = d.dispatch(child, c, path.child(c.id), depth + 1);
      if (r) {
        write_back(local, scope.vars);
        ++since_flush;
        if (since_flush >= kFlushEverySuccesses || clock.now() - last_flush >= kFlushEvery) {
          run.checkpoint();
          since_flush = 0;
          last_flush = clock.now();
        }
        continue;
      }
      if (is_control_flow_error(r.error())) {
        write_back(local, scope.vars);
        return r;
      }
      // A child cut off by a time-out is not skipped past: the sequence stops where it stands.
      if (c.on_error.kind != OnError::Kind::Skip || run.stop_token().stop_requested()) return r;
      run.publish(event::Error{fmt::format("步骤 '{}' ({}) 失败，跳过继续: {}", c.name, kind,
                                           run.redact(r.error().to_string()))});
      run.mark_skipped(path.child(c.id), run.now());
    }
    run.checkpoint();
    return std::string("seq_completed");
  };
  return with_timeout(run, step.timeout_secs, timeout_text("Seq", step), body);
}

Result<std::string> execute_if_step(StepDispatcher& d, StepScope& scope, const Step& step, const IfDef& def,
                                    const StepPath& path, std::uint32_t depth) {
  RunContext& run = scope.run;
  const auto& branch = eval_condition(def.condition, scope.vars) ? def.then_steps : def.else_steps;
  auto body = [&]() -> Result<std::string> {
    Json local = scope.vars;
    StepScope child{run, local, scope.workflow_id, scope.hud};
    for (const Step& s : branch) {
      auto r = d.dispatch(child, s, path.child(s.id), depth + 1);
      if (r) continue;
      if (is_control_flow_error(r.error())) write_back(local, scope.vars);
      return r;
    }
    write_back(local, scope.vars);
    return std::string("if_completed");
  };
  return with_timeout(run, step.timeout_secs, timeout_text("If", step), body);
}

}  // namespace velkor::workflow
