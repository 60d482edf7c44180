#pragma once
// The contract at the end of every task brief: where the doorbell is, the token to present, the exact
// report commands with the event id filled in, and the paths for deliverables and the report.

#include <filesystem>
#include <string>
#include <string_view>

#include "handoff/agent_dir.hpp"

namespace velkor::handoff {

// The doorbell's facts are asked for on every call, so the port and token are those of this moment.
std::string build_contract(const HandoffPlaces& places, std::string_view agent, std::string_view task_id,
                           const std::filesystem::path& agent_dir);

}  // namespace velkor::handoff
