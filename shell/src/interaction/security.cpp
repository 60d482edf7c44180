// Security prompts and the tool-permission switches.
#include "app/approvals/approvals.hpp"
#include "core/texts.hpp"
#include "src/interaction/interaction.hpp"
#include "utils/log.hpp"

namespace velkor::shell::interaction {

Answer Interaction::approve_once_security(const std::string& action_id) {
  if (auto done = approvals().answer(action_id, app::SecurityChoice::ApproveOnce); !done) {
    return std::unexpected(std::move(done.error().text));
  }
  VLOG_INFO("[SECURITY] Approve once: {}", action_id);
  return std::string("approved");
}

Answer Interaction::approve_session_security(const std::string& action_id, const std::string& tool) {
  auto done = approvals().answer(action_id, app::SecurityChoice::ApproveForConversation, tool);
  if (!done) return std::unexpected(std::move(done.error().text));
  return std::string(done->prompt == app::PromptKind::Security ? "session_approved" : "approved");
}

Answer Interaction::reject_security(const std::string& action_id) {
  if (auto done = approvals().answer(action_id, app::SecurityChoice::Reject); !done) {
    return std::unexpected(std::move(done.error().text));
  }
  VLOG_INFO("[SECURITY] Rejected action {}", action_id);
  return std::string("rejected");
}

std::expected<void, std::string> Interaction::set_tool_permissions(ToolPermissions switches) {
  if (!deps_.set_permissions) return std::unexpected(render(TextCode::PermissionsNotSaved, {"no settings file"}));
  if (auto saved = deps_.set_permissions(switches); !saved) {
    return std::unexpected(render(TextCode::PermissionsNotSaved, {saved.error().to_string()}));
  }
  VLOG_INFO("[PERM] Tool permissions set to: file={}, web={}, system={}", switches.file_access, switches.web_search,
            switches.system_automation);
  return {};
}

}  // namespace velkor::shell::interaction
