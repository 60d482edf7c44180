#pragma once
// The settings page's connection tests of the two decision services.

#include <filesystem>

#include "config/config_loader.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::decision {

// test_dravik_connection and test_sovel_connection over the model configuration in use (`config_file`, the
// override, while there is none), read anew by each test: the file the settings page saved them in.
void register_decision_connection_commands(CommandRegistry& registry, config::ConfigLocation where,
                                           std::filesystem::path config_file);

}  // namespace velkor::shell::decision
