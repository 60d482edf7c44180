#pragma once
// The settings page's connection tests of the two decision services.

#include <filesystem>

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::decision {

// test_dravik_connection and test_sovel_connection over the model configuration file `config_file`, read
// anew by each test.
void register_decision_connection_commands(CommandRegistry& registry, std::filesystem::path config_file);

}  // namespace velkor::shell::decision
