#pragma once
// The conversation-list commands and the shelf the application keeps.

#include <memory>

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell {
class AppState;
}

namespace velkor::shell::shelf {

class Shelf;

// The application's shelf over the state's database, signals, mode and enhanced-mode map, with
// conversations held by a MemoryAgentSlots until the run area installs its agents.
std::shared_ptr<Shelf> make_application_shelf(AppState& state);

// has_resume_candidate, resume_latest_session, list_shelf_sessions, switch_session, new_chat_session_cmd,
// create_project_chat, rename_session_cmd, archive_session.
void register_shelf_commands(CommandRegistry& registry, std::shared_ptr<Shelf> shelf);

}  // namespace velkor::shell::shelf
