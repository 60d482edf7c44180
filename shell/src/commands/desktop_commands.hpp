#pragma once
// The window's adapter of the four desktop commands (logic in semantic_desktop/desktop_commands.hpp).

#include <memory>

#include "semantic_desktop/desktop_commands.hpp"

namespace velkor {
class CommandRegistry;
class AutomationGate;
}  // namespace velkor

namespace velkor::shell::desktop {

// desktop_register_application (its chooser from `pick`), desktop_mouse_position,
// desktop_clipboard_read_file_paths, desktop_clipboard_write (under `gate`'s manual lease).
void register_desktop_commands(CommandRegistry& registry, std::shared_ptr<AutomationGate> gate,
                               semantic_desktop::PickApplicationFile pick);

}  // namespace velkor::shell::desktop
