/*
 * Connects the window's commands to the workflow engine. The argument structs describe what a call
 * may carry, and the lambdas registered at the end share one const copy of the dependencies and
 * forward to the engine, its store or the helpers above them. Saving is the one command with a
 * longer path: id check, gate check, validation, time stamp, store. The save and the gate status
 * read the same two sources, the engine's active run and the execution stage in the shared
 * signals, in the same order.
 */
#include "wfengine/workflow_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "tools/catalogue.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "wfengine/step_tool_fields.hpp"
#include "wfengine/written_answer.hpp"
#include "workflow/answers.hpp"
#include "workflow/debug_run.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {

namespace {

// A workflow document as an argument: one that does not read is refused by the command layer, with the
// reader's line and column, before the command runs.
struct WorkflowDocument {
  static constexpr std::string_view kCommandTypeName = "Workflow";
  workflow::Workflow value;
  friend void from_json(const Json& j, WorkflowDocument& d) {
    auto wf = workflow::read_workflow(j);
    if (!wf) throw std::invalid_argument("invalid workflow document: " + wf.error().to_string());
    d.value = std::move(*wf);
  }
};
struct WorkflowArgs {
  WorkflowDocument workflow;
  static constexpr auto kArgs = std::tuple{command_arg("workflow", &WorkflowArgs::workflow)};
};
struct IdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &IdArgs::id)};
};
// An absent `fresh` counts as false when the command runs, while absent `inputs` are passed on as
// absent, so the run can tell them from an empty object.
struct RunArgs {
  std::string id;
  std::optional<bool> fresh;
  std::optional<Json> inputs;
  static constexpr auto kArgs = std::tuple{command_arg("id", &RunArgs::id), command_arg("fresh", &RunArgs::fresh),
                                           command_arg("inputs", &RunArgs::inputs)};
};

using SaveAnswer = Written<workflow::SaveAnswer, "WfSaveAnswer">;

// Used for the log only. Two items a and b come out as one bracketed line, each passed through
// quoted_text, and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + workflow::quoted_text(items[i]);
  return out + "]";
}

// There are two ways to fail. A bad id, a busy gate or a store error is an error of the command,
// while a workflow with validation errors is a normal answer with saved = false and the report, so
// the caller still receives the diagnostics.
std::expected<SaveAnswer, std::string> save(WorkflowEngine& engine, const SharedSignals& signals,
                                            workflow::Workflow wf) {
  // This comes first so that an id that is not a single path name gets no further, neither to
  // validation nor to the store.
  if (!workflow::is_valid_workflow_id(wf.id)) {
    return std::unexpected(fmt::format("工作流 id '{}' 无效：必须是单个路径名（不能为空、\".\"、\"..\" 或包含路径分隔符）", wf.id));
  }
  // A workflow run takes precedence over the stage: if both are busy the reason is "workflow".
  // Null means that nothing holds the execution and the save may go on.
  const char* reason = engine.active_run_info() ? "workflow" : signals.execution_stage() != kStageIdle ? "agent" : nullptr;
  if (reason != nullptr) {
    VLOG_WARN("[wf_save] 执行期拒绝保存 '{}'（reason={}）", wf.id, reason);
    // Compared as string_view so that the text decides; comparing the two char pointers would not
    // be reliable.
    return std::unexpected(std::string_view(reason) == "workflow"
                               ? "工作流执行中，暂不可保存（编辑仍在画布上，执行结束后再保存）"
                               : "当前有任务执行中，暂不可保存（编辑仍在画布上，任务结束后再保存）");
  }
  workflow::ValidationReport report = engine.validate(wf);
  // Only errors stop the save. Warnings travel back in the report of a successful save too.
  if (!report.errors.empty()) {
    VLOG_WARN("[wf_save] Validation blocked save for '{}': {}", wf.id, quoted_list(report.errors));
    return SaveAnswer{{false, std::move(report)}};
  }
  // Stamped only once the checks have passed, on this function's own copy. The cast is needed
  // because the tick of system_clock differs between platforms.
  wf.updated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (Status saved = engine.store().save(wf); !saved) return std::unexpected(saved.error().to_string());
  VLOG_INFO("[wf_save] Saved workflow: {}", wf.id);
  return SaveAnswer{{true, std::move(report)}};
}

// Answers with the same precedence as the check in save, so a locked gate here names the reason
// for which a save would be refused at that moment.
Written<workflow::GateStatus, "WfGateStatus"> gate_status(const WorkflowEngine& engine, const SharedSignals& signals) {
  workflow::GateStatus gate;
  if (const auto active = engine.active_run_info()) {
    gate = {true, "workflow", active->owner, active->workflow_id};
  } else {
    // Without a workflow run, `owner` and `workflow_id` stay unset: an agent's task gives only the
    // reason.
    gate.locked = signals.execution_stage() != kStageIdle;
    gate.reason = gate.locked ? "agent" : "idle";
  }
  return {gate};
}

}  // namespace

void to_json(Json& j, const StepTool& tool) { j = records::write_record<step_tool_fields::kStepToolRec>(tool); }

// Keeps the order of get_tools and drops the tools not declared as workflow steps. The group comes
// from the declaration and replaces whatever group the row already had.
std::vector<StepTool> workflow_step_tools(const tools::ToolRegistry& registry) {
  std::vector<StepTool> rows;
  for (auto& row : tools::get_tools(registry)) {
    tools::ToolDeclaration declared = registry.declared(row.name);
    if (!declared.workflow_step) continue;
    row.group = std::move(declared.workflow_group);
    rows.push_back(StepTool{std::move(row)});
  }
  return rows;
}

void register_workflow_commands(CommandRegistry& registry, WindowRunDeps deps) {
  // The handlers outlive this call, so they share ownership of the dependencies instead of
  // referring to the parameter.
  auto d = std::make_shared<const WindowRunDeps>(std::move(deps));
  registry.add_typed<NoArgs>("wf_list", [d](NoArgs) {
    return Written<workflow::WorkflowList, "WorkflowList">{{d->engine->list_workflows(), d->engine->bound_schedules()}};
  });
  registry.add_typed<WorkflowArgs>("wf_save", [d](WorkflowArgs a) {
    return save(*d->engine, d->signals, std::move(a.workflow.value));
  });
  registry.add_typed<IdArgs>("wf_delete", [d](IdArgs a) -> std::expected<void, std::string> {
    if (Status deleted = d->engine->delete_workflow(a.id); !deleted) return std::unexpected(deleted.error().to_string());
    return {};
  });
  registry.add_typed<WorkflowArgs>("wf_validate", [d](WorkflowArgs a) {
    return Written<workflow::ValidationReport, "WfValidationReport">{d->engine->validate(a.workflow.value)};
  });
  registry.add_typed<NoArgs>("wf_tools", [d](NoArgs) { return workflow_step_tools(*d->app_tools); });
  registry.add_typed<RunArgs>("wf_run",
                              [d](RunArgs a) { return start_window_run(*d, a.id, a.inputs, a.fresh.value_or(false)); });
  // Stop and pause reach only a run going on: a pause kept for nothing would hold up the workflow's next run.
  registry.add_typed<IdArgs>("wf_stop", [d](IdArgs a) {
    // Stopping a workflow that has no run is not an error: both paths answer "ok" and differ only
    // in the log line.
    if (!d->engine->stop_run(a.id)) {
      VLOG_INFO("[wf_stop] No run of workflow {} to cancel", a.id);
      return std::string("ok");
    }
    VLOG_INFO("[wf_stop] Cancelled workflow: {}", a.id);
    return std::string("ok");
  });
  registry.add_typed<IdArgs>("wf_pause", [d](IdArgs a) {
    if (!d->engine->pause_run(a.id)) {
      VLOG_INFO("[wf_pause] No run of workflow {} to pause", a.id);
      return;
    }
    VLOG_INFO("[wf_pause] Paused workflow: {}", a.id);
  });
  registry.add_typed<IdArgs>("wf_resume", [d](IdArgs a) {
    d->engine->resume_workflow(a.id);
    VLOG_INFO("[wf_resume] Resumed workflow: {}", a.id);
  });
  registry.add_typed<NoArgs>("wf_gate_status", [d](NoArgs) { return gate_status(*d->engine, d->signals); });
}

}  // namespace velkor::wfengine
