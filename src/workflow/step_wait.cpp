// Wait steps: with a prompt, the run pauses as a pause request would and waits for the user's resume
// (or cancellation, or the prompt's limit); then the `auto` children run, their failures reported and
// passed over.

#include <fmt/format.h>

#include "workflow/step_kinds.hpp"

namespace velkor::workflow {

Result<std::string> execute_wait_step(StepDispatcher& d, StepScope& scope, const Step& step, const action::Wait& wait,
                                      const StepPath& path, std::uint32_t depth) {
  RunContext& run = scope.run;
  RunSecretSink secrets(run);
  const std::string prompt = resolve_vars_str(wait.prompt, {scope.vars, &secrets});
  if (!prompt.empty()) {
    if (!run.pause_requested()) run.pause_self();
    run.store_pause(scope.vars);
    // The prompt may be built from the run's secrets: what is shown is masked like what is recorded.
    if (scope.hud && run.hud()) run.hud()(hud_update("等待: " + run.redact(prompt), "workflow_wait", "wait"));
    run.publish(event::StepRunPaused{step.id, step.name, run.redact(prompt)});
    if (StepTrace* trace = run.trace()) trace->status("paused");
    const Clock& clock = run.clock();
    const auto start = clock.now();
    const auto& limit = d.options().wait_prompt_limit;
    // However the wait ends, the stored record no longer says the run stands paused.
    const auto waited = [&]() -> Status {
      for (;;) {
        if (auto c = run.check_cancel(); !c) return c;
        if (!run.pause_requested()) return {};
        // The pause stays: the run counts as paused until the user resumes or stops it.
        if (clock.now() - start > limit) {
          return fail(VelkorError::agent(fmt::format("Wait step '{}': timeout after 30min", step.name)));
        }
        if (!sleep_in_run(run, d.options().wait_poll)) {
          if (auto c = run.check_cancel(); !c) return c;
          return fail(VelkorError::agent(std::string(kCancelledText)));
        }
      }
    }();
    run.checkpoint();
    if (!waited) return fail(waited.error());
    if (StepTrace* trace = run.trace()) trace->status("running");
    run.publish(event::StepRunStarted{step.id, step.name, depth, "wait"});
  }

  Json local = scope.vars;
  StepScope child{run, local, scope.workflow_id, scope.hud};
  for (const Step& c : wait.auto_steps) {
    auto r = d.dispatch(child, c, path.child(c.id), depth + 1);
    if (r) continue;
    if (is_control_flow_error(r.error())) {
      write_back(local, scope.vars);
      return r;
    }
    if (run.stop_token().stop_requested()) return r;
    run.publish(event::Error{
        fmt::format("WaitStep '{}' step failed: {}", step.name, run.redact(r.error().to_string()))});
  }
  write_back(local, scope.vars);
  return std::string("wait_completed");
}

}  // namespace velkor::workflow
