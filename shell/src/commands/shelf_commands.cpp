/*
 * Connects the window's conversation-list commands to one shared Shelf, which lives at least as
 * long as the registry keeps the handlers, since each holds a shared_ptr copy. The handlers add no
 * checks of their own: what the shelf's method returns is the command's answer.
 */
#include "src/commands/shelf_commands.hpp"

#include "app/shelf/shelf.hpp"
#include "core/command_registry.hpp"

namespace velkor::app::shelf {}
namespace velkor::shell::shelf {
using namespace velkor::app;
using namespace velkor::app::shelf;
namespace {

// mode may be left out; it then reaches switch_session as nullopt, and the choice of a mode is
// left to the shelf.
struct SwitchArgs {
  std::string id;
  std::optional<std::string> mode;
  static constexpr auto kArgs = std::tuple{command_arg("id", &SwitchArgs::id), command_arg("mode", &SwitchArgs::mode)};
};

// A missing title and an empty one stay different values on their way to new_chat.
struct NewChatArgs {
  std::optional<std::string> title;
  static constexpr auto kArgs = std::tuple{command_arg("title", &NewChatArgs::title)};
};

struct RenameArgs {
  std::string id;
  std::string title;
  static constexpr auto kArgs = std::tuple{command_arg("id", &RenameArgs::id), command_arg("title", &RenameArgs::title)};
};

struct IdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &IdArgs::id)};
};


}  // namespace

// Captures the shelf by value in every handler, so the caller may drop its own pointer afterwards.
void register_shelf_commands(CommandRegistry& registry, std::shared_ptr<Shelf> shelf) {
  registry.add_typed<NoArgs>("has_resume_candidate", [shelf](NoArgs) { return shelf->has_resume_candidate(); });
  registry.add_typed<NoArgs>("resume_latest_session", [shelf](NoArgs) { return shelf->resume_latest_session(); });
  registry.add_typed<NoArgs>("list_shelf_sessions", [shelf](NoArgs) { return shelf->list_sessions(); });
  registry.add_typed<SwitchArgs>("switch_session",
                                 [shelf](SwitchArgs a) { return shelf->switch_session(a.id, a.mode); });
  registry.add_typed<NewChatArgs>("new_chat_session_cmd", [shelf](NewChatArgs a) { return shelf->new_chat(a.title); });
  registry.add_typed<NoArgs>("create_project_chat", [shelf](NoArgs) { return shelf->create_project_chat(); });
  registry.add_typed<RenameArgs>("rename_session_cmd", [shelf](RenameArgs a) { return shelf->rename(a.id, a.title); });
  registry.add_typed<IdArgs>("archive_session", [shelf](IdArgs a) { return shelf->archive(a.id); });
}

}  // namespace velkor::shell::shelf
