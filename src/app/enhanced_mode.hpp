#pragma once
// The workflow enhanced mode: a per-conversation switch that, when on, lets the workflow agent's semantic
// desktop tools hand the choice among candidate actions to the decision service. A value chosen before the
// conversation has an id is held as pending until its first run binds it. Nothing here is written to disk:
// every conversation starts with the switch off after a restart.

#include <optional>
#include <string>
#include <string_view>

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell {
class AppState;
}

namespace velkor::shell::enhanced {

inline constexpr std::string_view kBusyText = "任务执行中，停止后才能切换增强模式";
inline constexpr std::string_view kNotWorkflowText = "当前不在 Workflow 模式";
inline constexpr std::string_view kDravikLoadFailedPrefix = "读取增强判断模型配置失败: ";

// The workflow conversation the switch refers to: the workflow agent's session in workflow mode, else the
// backed-up conversation when it is one. None outside workflow mode.
std::optional<std::string> active_workflow_session_id(AppState& state);
// The backed-up active conversation's id when its mode is "workflow" or it already has a switch.
std::optional<std::string> workflow_backup_session_id(AppState& state);
// Forgets a pending choice (the shelf calls it when it resumes or switches conversations).
void clear_pending_workflow_enhanced_mode(AppState& state);
// Gives a new workflow agent its switch: the previous conversation's (moved to the new id) when there is a
// previous id, else the pending choice. Answers the switch now in force, which is also the effective one.
bool bind_workflow_enhanced_mode_to_session(AppState& state, const std::string& session_id,
                                            const std::optional<std::string>& previous_id);

// get_workflow_enhanced_mode and set_workflow_enhanced_mode.
void register_enhanced_mode_commands(CommandRegistry& registry, AppState& state);

}  // namespace velkor::shell::enhanced
