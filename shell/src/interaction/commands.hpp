#pragma once
// The run-interaction commands: approvals, security prompts, permission switches, answers to requests for
// input, manual tool runs and background-task kills.

#include <memory>

#include "app/application_fwd.hpp"
#include "app/interaction/refine.hpp"

namespace velkor {
class CommandRegistry;
}
namespace velkor::app::run {
class RunService;
}
namespace velkor::shell::interaction {

class Interaction;

// Over the application's prompt owner, permission switches, tool registry, automation gate and background
// ledger; `approvals` and `automation` outlive the interaction.
std::shared_ptr<Interaction> make_application_interaction(const app::Services& services,
                                                          const app::Approvals& approvals,
                                                          app::Automation& automation);

// approve_pending, reject_pending, get_pending_details, approve_once_security, approve_session_security,
// reject_security, set_tool_permissions, submit_user_input, reject_user_input, execute_tool,
// kill_background_task.
void register_interaction_commands(CommandRegistry& registry, std::shared_ptr<Interaction> interaction);
// The same over the application's components, with execute_session_refine, which holds the stage the run
// service lends while it works (over the run service member `runs`, Application::runs(), which outlives
// the registry).
void register_interaction_commands(CommandRegistry& registry, const app::Services& services,
                                   const std::shared_ptr<app::run::RunService>& runs, app::Automation& automation,
                                   const app::Conversations& conversations, const app::Approvals& approvals);

}  // namespace velkor::shell::interaction
