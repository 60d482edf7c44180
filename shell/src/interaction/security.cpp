// Security prompts and the tool-permission switches.
#include "agent/pending_approvals.hpp"
#include "core/texts.hpp"
#include "src/interaction/interaction.hpp"
#include "utils/log.hpp"

namespace velkor::shell::interaction {

Answer Interaction::approve_once_security(const std::string& action_id) {
  auto desktop = resolve_desktop_approval(action_id, true);
  if (!desktop) return std::unexpected(desktop.error());
  if (*desktop) return std::string("approved");
  agent::set_security_result(deps_.signals, action_id, true, *deps_.clock);
  VLOG_INFO("[SECURITY] Approve once: {}", action_id);
  return std::string("approved");
}

Answer Interaction::approve_session_security(const std::string& action_id, const std::string& tool) {
  auto desktop = resolve_desktop_approval(action_id, true);
  if (!desktop) return std::unexpected(desktop.error());
  if (*desktop) return std::string("approved");
  // The approval is remembered for the tool and conversation of the waiting prompt. With no prompt
  // waiting under the id there is nothing to bind it to: the answer is recorded for this call alone.
  if (auto prompt = agent::find_security_prompt(deps_.signals, action_id)) {
    agent::approve_session_tool(deps_.signals, prompt->conversation_id, prompt->tool);
    if (prompt->tool != tool) {
      VLOG_WARN("[SECURITY] session approval names tool={} but the prompt asked about {}; approving {}", tool,
                prompt->tool, prompt->tool);
    }
    VLOG_INFO("[SECURITY] Approve session: tool={}, action={}", prompt->tool, action_id);
  } else {
    VLOG_INFO("[SECURITY] Approve session without a waiting prompt (approved once): action={}", action_id);
  }
  agent::set_security_result(deps_.signals, action_id, true, *deps_.clock);
  return std::string("session_approved");
}

Answer Interaction::reject_security(const std::string& action_id) {
  auto desktop = resolve_desktop_approval(action_id, false);
  if (!desktop) return std::unexpected(desktop.error());
  if (*desktop) return std::string("rejected");
  agent::set_security_result(deps_.signals, action_id, false, *deps_.clock);
  VLOG_INFO("[SECURITY] Rejected action {}", action_id);
  return std::string("rejected");
}

std::expected<void, std::string> Interaction::set_tool_permissions(ToolPermissions switches) {
  // Written to a temporary file and renamed over the old one: a crash never leaves a torn file that the
  // next start would read as the defaults.
  if (auto saved = save_tool_permissions(deps_.tool_permissions_path, switches); !saved) {
    return std::unexpected(render(TextCode::PermissionsNotSaved, {saved.error().to_string()}));
  }
  if (deps_.publish_permissions && !deps_.publish_permissions(switches)) {
    return std::unexpected(std::string(kPoisonedLockText));
  }
  if (deps_.permissions) *deps_.permissions->lock() = switches;
  VLOG_INFO("[PERM] Tool permissions set to: file={}, web={}, system={}", switches.file_access, switches.web_search,
            switches.system_automation);
  return {};
}

}  // namespace velkor::shell::interaction
