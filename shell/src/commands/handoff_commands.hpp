#pragma once
// The window's adapter of the external-agent commands (logic in src/handoff/): the agent folders, the
// boards, the deliverables, the registry and the hand-off preparation.

#include <memory>

#include "core/run_inbox.hpp"
#include "handoff/agent_dir.hpp"
#include "handoff/doorbell.hpp"
#include "handoff/hidden_agents.hpp"

namespace velkor {
class CommandRegistry;
class DataFolder;
}

namespace velkor::shell::agents {

// The hand-off places of the running program: its data folder, the program's own path and working folder,
// and the doorbell whose token and port the contracts carry.
std::shared_ptr<const velkor::handoff::HandoffPlaces> program_handoff_places(
    const DataFolder& folder, std::shared_ptr<velkor::handoff::HandoffDoorbell> doorbell);

// At start-up: the agent folders of older hand-off roots merged in, then every board reset to "idle".
void start_up_handoff(const velkor::handoff::HandoffPlaces& places);

// agent_init, agent_status, list_agent_statuses, notify_ext_agent_removed, list_agent_deliverables,
// delete_agent_deliverable, list_external_agents, upsert_external_agent, delete_external_agent,
// extract_agent_icon, handoff_ensure.
// The hidden agents are the application's; `inbox` carries the removal notices to the leader.
void register_handoff_commands(CommandRegistry& registry, std::shared_ptr<const velkor::handoff::HandoffPlaces> places,
                               velkor::handoff::HiddenAgents hidden, RunInbox inbox);

}  // namespace velkor::shell::agents
