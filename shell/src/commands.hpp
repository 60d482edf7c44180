#pragma once
// The commands the application answers, each registered by the area it belongs to. Every name and argument
// list is checked against the command list (core/command_surface.hpp) by the shell's tests.

#include <memory>

#include "app/application_fwd.hpp"
#include "core/command_registry.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "handoff/hidden_agents.hpp"

namespace velkor::app::run {
class RunService;
}

namespace velkor::shell {


// Registers every command whose area is part of the program so far. The registry keeps references into
// the components, the agents, the run service member (Application::runs()) and the prompt owner, which
// must outlive it; the session refine holds the stage the run service lends.
void register_application_commands(CommandRegistry& registry, app::Services& services, app::ModelState& model,
                                   const SharedSignals& signals, const RunInbox& inbox, app::run::LiveAgents& agents,
                                   const std::shared_ptr<app::run::RunService>& runs, app::Automation& automation,
                                   app::Workflows& workflows, app::PhoneDoor& phone,
                                   app::Conversations& conversations, const app::Approvals& approvals,
                                   const velkor::handoff::HiddenAgents& hidden_agents);

}  // namespace velkor::shell
