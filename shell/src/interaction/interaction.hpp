#pragma once
// The user's answers to a running agent and the tools run by hand: pending approvals (a proposed tenet, a
// critical desktop action), security prompts, requests for input, the tool-permission switches, a manual
// tool run and the end of a background process. Each operation answers a short status text, the message the
// window shows or its record; errors travel as values.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/pending_requests.hpp"
#include "app/approvals/approvals.hpp"
#include "app/interaction/interaction_fields.hpp"
#include "core/tool_permissions.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor {
class AutomationGate;
}
namespace velkor::tools {
class ToolRegistry;
class BackgroundTaskRegistry;
}  // namespace velkor::tools

namespace velkor::shell::interaction {

// The status word an answer to the agent gives back ("approved", "rejected", ...), or its refusal.
using Answer = std::expected<std::string, std::string>;

// The details of a pending approval as get_pending_details answers them.
struct PendingApprovalDetails : agent::PendingApproval {
  static constexpr std::string_view kCommandTypeName = "PendingApprovalDetails";
};
void to_json(Json& j, const PendingApprovalDetails& details);

// A tool run by hand as execute_tool answers it.
struct ManualToolAnswer : app::interaction::ManualToolRun {
  static constexpr std::string_view kCommandTypeName = "ManualToolRun";
};
void to_json(Json& j, const ManualToolAnswer& run);

struct InteractionDeps {
  // The switches every runtime reads (the automation's): their read, which a tool run by hand is held to,
  // and their replacement, which set_tool_permissions makes (it writes the file and publishes them; a
  // failure changes nothing). Either may be empty (the defaults; nothing kept).
  std::function<ToolPermissions()> permissions;
  std::function<Status(const ToolPermissions&)> set_permissions;
  std::shared_ptr<const tools::ToolRegistry> registry;
  std::shared_ptr<AutomationGate> gate;
  tools::BackgroundTaskRegistry* ledger = nullptr;
};

class Interaction {
 public:
  // The answers go through `approvals`, the application's one owner of them, which outlives this.
  Interaction(const app::Approvals& approvals, InteractionDeps deps);

  // ---- pending approvals ----
  Answer approve_pending(const std::string& action_id);
  Answer reject_pending(const std::string& action_id);
  std::expected<PendingApprovalDetails, std::string> pending_details(const std::string& action_id);

  // ---- security prompts and switches ----
  Answer approve_once_security(const std::string& action_id);
  // The tool approved for the rest of the conversation is the one the prompt asked about, in the
  // conversation it was asked in; `tool` from the client is only logged.
  Answer approve_session_security(const std::string& action_id, const std::string& tool);
  Answer reject_security(const std::string& action_id);
  std::expected<void, std::string> set_tool_permissions(ToolPermissions switches);

  // ---- requests for input ----
  Answer submit_user_input(const std::string& action_id, std::string value);
  Answer reject_user_input(const std::string& action_id);

  // ---- tools by hand ----
  std::expected<ManualToolAnswer, std::string> execute_tool(const std::string& tool_name, const Json& params);
  Answer kill_background_task(const std::string& id);

 private:
  // The one owner of the answers; this class words its outcomes for the window.
  const app::Approvals& approvals() const { return approvals_; }

  const app::Approvals& approvals_;
  InteractionDeps deps_;
};

}  // namespace velkor::shell::interaction
