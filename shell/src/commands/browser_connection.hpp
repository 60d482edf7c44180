#pragma once
// The settings page's browser-connection commands: the debuggable browsers running here, the check of a
// typed endpoint, and the stored endpoint and preferred browser.

#include <filesystem>

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::browser_connection {

// `preferences_file` is read anew by each reading command; `managed_profile` is left out of detection.
void register_browser_connection_commands(CommandRegistry& registry, std::filesystem::path preferences_file,
                                          std::filesystem::path managed_profile);

}  // namespace velkor::shell::browser_connection
