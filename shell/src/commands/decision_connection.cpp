/*
 * Registers two commands that each try one decision service and answer with the resulting status
 * as JSON. A call works out the configuration file, hands it to the service's test, and either
 * passes the test's error text on or wraps its status in StatusAnswer, which supplies the type
 * name and the JSON conversion.
 */
#include "src/commands/decision_connection.hpp"

#include "config/decision_service_file.hpp"
#include "core/command_registry.hpp"
#include "desktop_automation/connection_test.hpp"

namespace velkor::shell::decision {

namespace {

// A connection test's outcome, written as its service's page reads it.
template <typename Status, const std::string_view& Name>
struct StatusAnswer {
  static constexpr std::string_view kCommandTypeName = Name;
  Status status;

  friend void to_json(Json& j, const StatusAnswer& a) { j = desktop_automation::to_json_value(a.status); }
};

// StatusAnswer takes its name as a reference template argument, which must bind to an object with
// static storage; a temporary made from a literal would not compile.
constexpr std::string_view kDravikStatus = "DravikConnectionStatus";
constexpr std::string_view kSovelStatus = "SovelConnectionStatus";
using DravikAnswer = StatusAnswer<desktop_automation::DravikConnectionStatus, kDravikStatus>;
using SovelAnswer = StatusAnswer<desktop_automation::SovelConnectionStatus, kSovelStatus>;

}  // namespace

void register_decision_connection_commands(CommandRegistry& registry, config::ConfigLocation where,
                                           std::filesystem::path config_file) {
  // Each handler gets its own copy of this lambda, so the handlers need nothing from this call
  // once it returns. Both parameters are moved from here on.
  const auto in_use = [where = std::move(where), config_file = std::move(config_file)] {
    return config::decision_config_file(where, config_file);
  };
  registry.add_typed<NoArgs>("test_dravik_connection", [in_use](NoArgs) -> std::expected<DravikAnswer, std::string> {
    auto status = desktop_automation::test_dravik_connection(in_use());
    if (!status) return std::unexpected(std::move(status.error()));
    return DravikAnswer{std::move(*status)};
  });
  registry.add_typed<NoArgs>("test_sovel_connection", [in_use](NoArgs) -> std::expected<SovelAnswer, std::string> {
    auto status = desktop_automation::test_sovel_connection(in_use());
    if (!status) return std::unexpected(std::move(status.error()));
    return SovelAnswer{std::move(*status)};
  });
}

}  // namespace velkor::shell::decision
