#pragma once
// The window's workflow commands: listing, validating, saving and deleting stored workflows, the tool
// palette of the editor, running a stored workflow, and the run controls (stop, pause, resume, gate).

#include <memory>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"
#include "tools/catalogue.hpp"
#include "wfengine/engine_runs.hpp"

namespace velkor::wfengine {

// Registers wf_list, wf_save, wf_delete, wf_validate, wf_tools, wf_run, wf_stop, wf_pause, wf_resume and
// wf_gate_status.
void register_workflow_commands(CommandRegistry& registry, WindowRunDeps deps);

// The rows of wf_tools: the step tools of `registry`, each with its palette group, ordered by name.
// A row of the workflow editor's tool palette: a tool row with its palette group always filled in.
struct StepTool : tools::ToolSchema {
  static constexpr std::string_view kCommandTypeName = "WfStepTool";
};
void to_json(Json& j, const StepTool& tool);

std::vector<StepTool> workflow_step_tools(const tools::ToolRegistry& registry);

}  // namespace velkor::wfengine
