// Handlers of tools that the agent loops carry out themselves. A call reaches these only when it comes to
// the registry by another road (a manual run, an agent that is not offered the loop's handling).

#include "tools/builtin/registrations.hpp"

namespace velkor::tools {

ToolOutcome task_dispatch_placeholder(const Json&, const ToolCtx&) {
  return ToolResult::failure(
      "task_dispatch is handled by Leader, not available in ExecAgent context. Sub-tasks are dispatched at the "
      "Leader level only.");
}

ToolOutcome workflow_run_placeholder(const Json&, const ToolCtx&) {
  return success_result("workflow_run handled by react_loop");
}

ToolOutcome workflow_validate_placeholder(const Json&, const ToolCtx&) {
  return success_result("workflow_validate handled by react_loop");
}

ToolOutcome wf_call_handler(const Json&, const ToolCtx&) { return success_result("wf_call handled by executor"); }

}  // namespace velkor::tools
