#include "src/commands/decision_connection.hpp"

#include "core/command_registry.hpp"
#include "desktop_automation/connection_test.hpp"

namespace velkor::shell::decision {

void register_decision_connection_commands(CommandRegistry& registry, std::filesystem::path config_file) {
  using desktop_automation::to_json_value;
  registry.add_typed<NoArgs>("test_dravik_connection", [config_file](NoArgs) -> std::expected<Json, std::string> {
    auto status = desktop_automation::test_dravik_connection(config_file);
    if (!status) return std::unexpected(std::move(status.error()));
    return to_json_value(*status);
  });
  registry.add_typed<NoArgs>("test_sovel_connection", [config_file](NoArgs) -> std::expected<Json, std::string> {
    auto status = desktop_automation::test_sovel_connection(config_file);
    if (!status) return std::unexpected(std::move(status.error()));
    return to_json_value(*status);
  });
}

}  // namespace velkor::shell::decision
