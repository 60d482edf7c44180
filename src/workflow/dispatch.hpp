#pragma once
// The step dispatcher: the one entry every step of a run passes through. Around the body of the step's
// kind it skips what a resumed run already completed, checks cancellation and pause, reports the step
// (HUD, events, trace), checks the step's references, records the outcome with the run's secrets masked,
// and, in a debug run, stops after the selected step. Container steps (sequence, condition, loop, wait,
// call) hand their children back to it, so a run is one recursive descent on the run's own thread.
//
// Break and continue travel up as a reserved failure (the control-flow sentinel) until a loop consumes
// it; every container tests its children's failures with is_control_flow_error before its own rules.

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/executor.hpp"
#include "workflow/script_step.hpp"
#include "workflow/step_seams.hpp"
#include "workflow/template.hpp"

namespace velkor::workflow {

// ---- the control-flow sentinel ------------------------------------------------------------------

enum class ControlFlowSignal { Break, Continue };
// An agent error whose whole message is a reserved text starting with a 0x00 byte, so no tool or user
// text can be taken for it.
VelkorError control_flow_error(ControlFlowSignal signal);
std::optional<ControlFlowSignal> is_control_flow_error(const VelkorError& error);

// ---- tunables -----------------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxCallDepth = 10;
inline constexpr std::chrono::milliseconds kWaitPoll{500};
inline constexpr std::chrono::seconds kWaitPromptLimit{1800};
inline constexpr std::size_t kFlushEverySuccesses = 10;
inline constexpr std::chrono::seconds kFlushEvery{5};

struct DispatchOptions {
  // The chat-agent and MCP step bodies; without them such steps fail and say why.
  ExternalStepBodies* external = nullptr;
  ScriptLimits script_limits{};
  std::chrono::milliseconds wait_poll = kWaitPoll;
  std::chrono::nanoseconds wait_prompt_limit = kWaitPromptLimit;
};

// What one dispatch sees of its place in the run: the variables (a container's copy for its children),
// the workflow its step belongs to (a called workflow's inside a call) and whether it reports to the HUD
// (a called workflow's steps do not).
struct StepScope {
  RunContext& run;
  Json& vars;
  const std::string& workflow_id;
  bool hud = true;
};

class StepDispatcher final : public StepRunner {
 public:
  explicit StepDispatcher(DispatchOptions options = {}) : options_(options) {}

  // The run's root: runs it on the run's variables.
  Result<std::string> run_step(RunContext& run, const Step& step, const StepPath& path, std::uint32_t depth) override;
  // One step in `scope`.
  Result<std::string> dispatch(StepScope& scope, const Step& step, const StepPath& path, std::uint32_t depth);

  const DispatchOptions& options() const { return options_; }

 private:
  Result<std::string> run_body(StepScope& scope, const Step& step, const StepPath& path, std::uint32_t depth);
  DispatchOptions options_;
};

// Registers what templating reads from the environment as secrets of the run.
class RunSecretSink final : public SecretSink {
 public:
  explicit RunSecretSink(RunContext& run) : run_(run) {}
  void add_secret(std::string_view value) override { run_.add_secret(value); }

 private:
  RunContext& run_;
};

// Every entry of `local` written into `enclosing` (insert or overwrite by name).
void write_back(const Json& local, Json& enclosing);
// Runs `body` under a time-out of `secs` whole seconds (none: directly). At the deadline the steps
// still running are told to stop (their stop token) and abandoned: a body that failed then fails with
// `timeout_message`; one that finished anyway keeps its result.
Result<std::string> with_timeout(RunContext& run, std::optional<std::uint64_t> secs, const std::string& timeout_message,
                                 const std::function<Result<std::string>()>& body);
// Sleeps on the run's clock until `d` passed or the run's stop token is stopped; false when stopped.
bool sleep_in_run(const RunContext& run, std::chrono::nanoseconds d);

}  // namespace velkor::workflow
