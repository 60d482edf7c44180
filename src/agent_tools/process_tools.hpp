#pragma once
// workflow_run, workflow_validate, task_dispatch and schedule_cron as the registry holds them. The leader
// and workflow-design loops serve workflow_run, workflow_validate and task_dispatch themselves; a call that
// reaches the registry by another road (a manual run) runs the workflow through the backend the workflow
// area installs, and is refused while none is installed. schedule_cron goes to the registry's schedule
// callback.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/tool_def.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::agent_tools {

inline constexpr std::string_view kWorkflowEngineUnavailable =
    "工作流引擎尚未连接，无法在此执行；请在 Leader 或工作流设计会话中调用该工具";

struct WorkflowToolBackend {
  // `call` is the workflow_run call: its run's owner goes with the workflow's tool steps.
  std::function<tools::ToolOutcome(const std::string& id, std::optional<Json> inputs, const tools::ToolRun& call)> run;
  std::function<tools::ToolOutcome(const std::string& id)> validate;
};

// Shared by every registry the application builds; the workflow area installs its backend once it starts.
using WorkflowBackendSlot = RwLocked<std::shared_ptr<const WorkflowToolBackend>>;

tools::ToolOutcome workflow_run(const WorkflowBackendSlot& slot, const Json& arguments, const tools::ToolRun& call = {});
tools::ToolOutcome workflow_validate(const WorkflowBackendSlot& slot, const Json& arguments);

}  // namespace velkor::agent_tools
