#pragma once
// The run service's stage port in small, over a bare signals cell: for the tests of a holder of the stage
// (the session refine, a plugin's chat) that run without an application. It claims and moves the stage as
// RunService::claim_stage does; the holders' tests with the application use the service's own.

#include <optional>

#include "app/run_stage.hpp"
#include "core/signals.hpp"

namespace velkor::testing {

inline app::StageClaim stage_claim_over(SharedSignals signals) {
  return [signals]() -> std::optional<app::StageLease> {
    if (!signals.claim_running()) return std::nullopt;
    return app::StageLease([signals](app::StageLease::Step step) {
      switch (step) {
        case app::StageLease::Step::ToolCall: (void)signals.inc_execution_tool_calls(); return;
        case app::StageLease::Step::Finalizing: (void)signals.set_execution_stage(kStageFinalizing); return;
        case app::StageLease::Step::End: (void)signals.set_execution_stage(kStageIdle); return;
      }
    });
  };
}

}  // namespace velkor::testing
