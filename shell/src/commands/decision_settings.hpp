#pragma once
// The settings page's six commands over the `[dravik]` and `[sovel]` tables of the model configuration.

#include <filesystem>

#include "config/config_loader.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::decision {

// get_/save_/clear_ for both services, over the model configuration in use (`config_file`, the override,
// while there is none), read anew by each command and edited under `where`'s write lock.
void register_decision_settings_commands(CommandRegistry& registry, config::ConfigLocation where,
                                         std::filesystem::path config_file);

}  // namespace velkor::shell::decision
