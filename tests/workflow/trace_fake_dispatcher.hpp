#pragma once
// A small step dispatcher for the trace and debug-run tests: it runs sequences and tool steps and calls
// the run's trace and debug hooks the way the real dispatcher does (budget and cancel check, pause
// check, begin, one attempt per try, finish, and in through mode the pause after the target step).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/gate.hpp"
#include "workflow/events.hpp"
#include "workflow/executor.hpp"

#include "event_waits.hpp"

namespace velkor::workflow::trace_testing {

class TracingSteps final : public StepRunner {
 public:
  Result<std::string> run_step(RunContext& run, const Step& step, const StepPath& path, std::uint32_t depth) override {
    if (DebugHooks* d = run.debug()) {
      if (auto b = d->check_budget(); !b) return fail(b.error());
    }
    if (auto c = run.check_cancel(); !c) return fail(c.error());
    if (auto p = run.check_pause(step, depth); !p) return fail(p.error());
    StepTrace* t = run.trace();
    Json inputs = Json::object();
    if (const auto* tool = std::get_if<action::Tool>(&step.action)) inputs = tool->with;
    const std::uint64_t inv = t != nullptr ? t->begin(run.workflow_id(), step, run.variables(), inputs) : 0;
    Result<std::string> out = std::string();
    if (const auto* seq = std::get_if<action::Seq>(&step.action)) {
      for (const auto& child : seq->steps) {
        out = run_step(run, child, path.child(child.id), depth + 1);
        if (!out) break;
      }
    } else if (const auto* tool = std::get_if<action::Tool>(&step.action)) {
      std::uint32_t tries = step.on_error.kind == OnError::Kind::Retry ? step.on_error.max + 1 : 1;
      if (run.debug() != nullptr && !run.debug()->use_retry_policy()) tries = 1;
      for (std::uint32_t n = 1; n <= tries; ++n) {
        auto r = run.tools()(tool->tool, tool->with, run.stop_token());
        if (t != nullptr) t->attempt(n, tool->with, r.has_value(), r ? *r : r.error());
        if (r) {
          out = *r;
          break;
        }
        out = fail(VelkorError::tool(r.error()));
      }
    }
    if (t != nullptr) {
      const std::string text = out ? *out : out.error().to_string();
      t->finish(inv, out.has_value(), text, out ? t->verification(*out) : std::nullopt, run.variables());
    }
    if (DebugHooks* d = run.debug(); d != nullptr && d->stops_after_step() && step.id == d->step_id() &&
                                     run.workflow_id() == d->workflow_id() && d->take_target()) {
      run.control().pause(d->workflow_id());
    }
    return out;
  }
};

using test_events::wait_for_event;

// A one-shot gate a tool waits on, bounded.
using Gate = velkor::testing::Gate;

}  // namespace velkor::workflow::trace_testing
