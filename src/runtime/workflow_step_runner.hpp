#pragma once
// The tool runner an agent lends the workflow engine when it runs a workflow inline: every tool step
// passes the same security gate (static rules, permission switches, approvals), the same hooks and the
// same handling of sensitive answers as the agent's own calls, so a workflow cannot do what the agent
// itself would be refused. Refusals count on their own streak; they do not trip the agent's breaker.

#include <memory>
#include <string>

#include "agent/security_gate.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "runtime/guards.hpp"
#include "runtime/sensitive_inputs.hpp"
#include "runtime/workflow_tools.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor::agent {
class EventEmitter;
}
namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::runtime {

struct StepGate {
  SharedSignals signals;
  std::string conversation_id;  // approvals are kept per conversation
  ToolPermissions switches;
  std::shared_ptr<const agent::SecurityGuard> rules;
  std::shared_ptr<ToolCallGuards> hooks;
  // Read by the steps while the agent waits for the run; the agent adds answers only between runs.
  std::shared_ptr<const SensitiveInputs> sensitive;
  std::shared_ptr<agent::EventEmitter> emitter;
  // The run the steps belong to: its stop ends a step's wait, its owner goes with every tool call.
  RunCtx run;
  const Clock* clock = &system_clock();
};

// Safe to call from several threads at once; holds what it needs, so it may outlive the caller's frame.
WorkflowToolRunner gated_step_runner(std::shared_ptr<const tools::ToolRegistry> tools, StepGate gate);

}  // namespace velkor::runtime
