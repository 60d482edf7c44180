#include "src/commands/hud_controls.hpp"

#include <expected>
#include <string_view>
#include <utility>

#include "core/command_registry.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "wfengine/engine.hpp"
#include "workflow/executor.hpp"

namespace velkor::shell::hud {
namespace {

using Outcome = std::expected<void, std::string>;

// Applies `act` to the runs of the HUD owner's workflow that the executor has registered: the slot admits
// one run at a time, so these are that run's, and none once it has ended, so a late control reaches nothing.
template <typename Act>
Outcome for_owner_runs(wfengine::WorkflowEngine& engine, std::string_view verb, Act act) {
  auto active = engine.active_run_info();
  if (!active) {
    VLOG_WARN("[HUD] 控制命令被忽略：当前没有活动工作流");
    return std::unexpected(render(TextCode::HudNoActiveWorkflow));
  }
  auto& control = engine.executor().control();
  for (const auto& id : control.active_runs(active->workflow_id)) {
    act(control, id);
    VLOG_INFO("[HUD] {}活动工作流: {}", verb, id);
  }
  return {};
}

// A paused run is woken so it sees the cancellation; the mark tells the agent that started the run that
// the user ended it, not a failure.
Outcome stop_owner(wfengine::WorkflowEngine& engine) {
  auto stopped = for_owner_runs(engine, "终止", [](workflow::RunControl& c, const std::string& id) {
    c.cancel_run(id);
    c.resume_run(id);
  });
  if (stopped) engine.mark_user_cancelled();
  return stopped;
}

}  // namespace

std::expected<void, std::string> workflow_hotkey(wfengine::WorkflowEngine& engine, std::string_view shortcut) {
  auto active = engine.active_run_info();
  if (!active) {
    VLOG_WARN("[Hotkey] {} 无活动工作流，已忽略", shortcut);
    return std::unexpected(render(TextCode::HotkeyNoRunningWorkflow));
  }
  if (shortcut.find('Q') == std::string_view::npos) return {};
  if (shortcut.find("shift") != std::string_view::npos) {
    if (stop_owner(engine)) VLOG_INFO("[Hotkey] Ctrl+Shift+Q 终止: {}", active->workflow_id);
    return {};
  }
  // Each press reads the run's pause first, so presses alternate between pausing and resuming it.
  auto& control = engine.executor().control();
  for (const auto& id : control.active_runs(active->workflow_id)) {
    if (control.run_paused(id)) {
      control.resume_run(id);
      VLOG_INFO("[Hotkey] Ctrl+Q 恢复: {}", id);
    } else {
      control.pause_run(id);
      VLOG_INFO("[Hotkey] Ctrl+Q 暂停: {}", id);
    }
  }
  return {};
}

void register_hud_control_commands(CommandRegistry& registry, std::shared_ptr<wfengine::WorkflowEngine> engine) {
  // The run waits before its next step until it is resumed or stopped.
  registry.add_typed<NoArgs>("hud_pause", [engine](NoArgs) {
    return for_owner_runs(*engine, "暂停", [](workflow::RunControl& c, const std::string& id) { c.pause_run(id); });
  });
  registry.add_typed<NoArgs>("hud_resume", [engine](NoArgs) {
    return for_owner_runs(*engine, "继续", [](workflow::RunControl& c, const std::string& id) { c.resume_run(id); });
  });
  registry.add_typed<NoArgs>("hud_stop", [engine](NoArgs) { return stop_owner(*engine); });
}

}  // namespace velkor::shell::hud
