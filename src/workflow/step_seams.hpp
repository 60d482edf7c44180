#pragma once
// What the step dispatcher needs from pieces that live beside or above it: the run's trace, the
// step-by-step debug session, and the bodies of the step kinds that talk to a model or an MCP server.
// Each is optional for a run; the dispatcher does nothing for one that is absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

class RunContext;

// One run's trace on disk. Storage failures stay inside: no call fails the step that makes it.
class StepTrace {
 public:
  virtual ~StepTrace() = default;
  // The workflow of the run that created the trace (the outermost one, also inside calls).
  virtual const std::string& root_workflow_id() const = 0;
  // Opens an invocation ("running") under the innermost open one; its id.
  virtual std::uint64_t begin(std::string_view workflow_id, const Step& step,
                              const std::map<std::string, Json>& variables, Json inputs) = 0;
  // One attempt of the current step: the resolved input and the output (ok) or error text.
  virtual void attempt(std::uint32_t number, const Json& input, bool ok, std::string_view text) = 0;
  // Closes the invocation as success or error; the trace masks the run's secrets itself.
  virtual void finish(std::uint64_t invocation, bool ok, std::string_view text, std::optional<Json> verification,
                      const std::map<std::string, Json>& variables) = 0;
  // "paused" or "running" on the trace's index.
  virtual void status(std::string_view status) = 0;
  // Registers the values of the inputs declared sensitive as secrets of the trace.
  virtual void add_sensitive(const std::vector<InputSpec>& inputs, const std::map<std::string, Json>& values) = 0;
  // Registers one text the run learned must stay hidden (what templating read from the environment).
  virtual void add_secret(std::string_view value) = 0;
  virtual std::string redacted_text(std::string_view text) const = 0;
  // The verification summary a result text yields, if any.
  virtual std::optional<Json> verification(std::string_view result_text) const = 0;
};

// The failure of a "through" debug run whose path never ran its selected step.
inline constexpr std::string_view kDebugTargetNotReached =
    "debug_target_not_reached: the execution path did not reach the selected node";

// A step-by-step debug run.
class DebugHooks {
 public:
  virtual ~DebugHooks() = default;
  virtual const std::string& run_id() const = 0;
  virtual const std::string& workflow_id() const = 0;
  virtual const std::string& step_id() const = 0;
  // Mode "through": the run pauses after its selected step.
  virtual bool stops_after_step() const = 0;
  virtual bool use_retry_policy() const = 0;
  // True for the first caller only (an atomic exchange of the target-reached flag).
  virtual bool take_target() = 0;
  virtual bool target_reached() const = 0;
  // The debug session's own cancellation.
  virtual bool cancelled() const = 0;
  // "debug_cancelled" once cancelled; "debug_step_budget_exceeded" past the step budget.
  [[nodiscard]] virtual Status check_budget() = 0;
  virtual StepTrace* trace() = 0;
};

// The bodies of the chat-agent and MCP steps: the result text, or the step's failure.
class ExternalStepBodies {
 public:
  virtual ~ExternalStepBodies() = default;
  [[nodiscard]] virtual Result<std::string> run_chat(RunContext& run, const Step& step, const action::Chat& chat,
                                                     std::uint32_t depth) = 0;
  [[nodiscard]] virtual Result<std::string> run_mcp(RunContext& run, const Step& step, const McpDef& mcp) = 0;
};

}  // namespace velkor::workflow
