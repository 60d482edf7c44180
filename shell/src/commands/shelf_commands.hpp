#pragma once
// The window's adapter of the conversation-list commands over the application's shelf.

#include <memory>

namespace velkor {
class CommandRegistry;
}

namespace velkor::app::shelf {
class Shelf;
}
namespace velkor::shell::shelf {


// has_resume_candidate, resume_latest_session, list_shelf_sessions, switch_session, new_chat_session_cmd,
// create_project_chat, rename_session_cmd, archive_session.
void register_shelf_commands(CommandRegistry& registry, std::shared_ptr<app::shelf::Shelf> shelf);

}  // namespace velkor::shell::shelf
