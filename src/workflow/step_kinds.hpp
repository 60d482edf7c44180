#pragma once
// The bodies of the step kinds the dispatcher routes to. Each gets the step's scope (its variables, the
// workflow it belongs to) and answers the step's result text or its failure; containers dispatch their
// children back through the dispatcher.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

// ---- tool steps ---------------------------------------------------------------------------------

// The tool step with its error policy: attempts, delays between them, and the judgement of each error.
Result<std::string> execute_tool_step(StepScope& scope, const Step& step, const action::Tool& tool, const Json& params);

// The exit code a tool's error text reports ("exit code: N", "exit_code: N", "exitcode: N", any case,
// first pattern that yields a signed 32-bit number wins).
std::optional<std::int32_t> parse_exit_code_from_tool_error(std::string_view error);

// A desktop action's failure as the desktop tools report it: "desktop_action_result:" and its JSON.
struct DesktopActionError {
  std::string message;
  std::string dispatch_state;  // "not_sent", "sent", "partial", "unknown"
  std::string effect;
  bool retry_allowed = false;
};
std::optional<DesktopActionError> decode_desktop_action_error(std::string_view error);

// ---- containers ---------------------------------------------------------------------------------

Result<std::string> execute_seq_step(StepDispatcher& d, StepScope& scope, const Step& step, const action::Seq& seq,
                                     const StepPath& path, std::uint32_t depth);
Result<std::string> execute_if_step(StepDispatcher& d, StepScope& scope, const Step& step, const IfDef& def,
                                    const StepPath& path, std::uint32_t depth);
Result<std::string> execute_loop_step(StepDispatcher& d, StepScope& scope, const Step& step, const LoopDef& def,
                                      const StepPath& path, std::uint32_t depth);
Result<std::string> execute_wait_step(StepDispatcher& d, StepScope& scope, const Step& step, const action::Wait& wait,
                                      const StepPath& path, std::uint32_t depth);
Result<std::string> execute_call_step(StepDispatcher& d, StepScope& scope, const Step& step, const action::Call& call,
                                      const StepPath& path, std::uint32_t depth);

// ---- simple kinds -------------------------------------------------------------------------------

// "slept {N}s"; cut short (the cancelled error) when the run is cancelled or a time-out expires.
Result<std::string> execute_sleep_step(const RunContext& run, double seconds);
// "slept 1.5s": the shortest decimal that reads back as `seconds`, never an exponent.
std::string sleep_text(double seconds);
Result<std::string> execute_assert_step(const AssertDef& def, const Json& vars);
Result<std::string> execute_script_step_in_run(StepScope& scope, const Step& step, const ScriptDef& script,
                                               const ScriptLimits& limits);

}  // namespace velkor::workflow
