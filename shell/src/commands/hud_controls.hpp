#pragma once
// The HUD's run controls: pause, resume and stop of the workflow run that owns the HUD, which is the run
// holding the workflow engine's active-run slot. They act on that one run by its id, so a control that
// arrives just after the run ended never touches the workflow's next run.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velkor {
class CommandRegistry;
}

namespace velkor::wfengine {
class WorkflowEngine;
}

namespace velkor::shell::hud {

// hud_pause, hud_resume and hud_stop.
void register_hud_control_commands(CommandRegistry& registry, std::shared_ptr<wfengine::WorkflowEngine> engine);

// The workflow shortcuts, given the shortcut's text ("control+KeyQ", "shift+control+KeyQ"): Ctrl+Shift+Q
// stops the run owning the HUD as hud_stop does, Ctrl+Q pauses it, or resumes it when it is paused; other
// texts do nothing. Without a run owning the HUD, the warning the HUD shows.
[[nodiscard]] std::expected<void, std::string> workflow_hotkey(wfengine::WorkflowEngine& engine, std::string_view shortcut);

}  // namespace velkor::shell::hud
