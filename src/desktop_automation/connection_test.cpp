#include "desktop_automation/connection_test.hpp"

#include "config/decision_service_file.hpp"
#include "desktop_automation/connection_status_fields.hpp"
#include "desktop_automation/dravik.hpp"
#include "desktop_automation/sovel.hpp"

namespace velkor::desktop_automation {

Json to_json_value(const DravikConnectionStatus& s) {
  return records::write_record<connection_status_fields::kDravikRec>(s);
}

Json to_json_value(const SovelConnectionStatus& s) {
  return records::write_record<connection_status_fields::kSovelRec>(s);
}

DecisionInput connection_test_input(const ConnectionTestInputTexts& texts) {
  DecisionInput input;
  input.goal = texts.goal;
  input.observation.source_id = "connection-test";
  input.observation.app = {"velkor-settings", "Velkor Settings"};
  input.observation.window = {texts.window_id, texts.window_title};
  input.observation.revision = 1;
  input.observation.source_stamp = 0;
  input.observation.incomplete = false;
  auto candidate = [](std::string id, CandidateKind kind, std::string description) {
    ActionCandidate c;
    c.id = std::move(id);
    c.observation_revision = 1;
    c.kind = std::move(kind);
    c.public_description = std::move(description);
    c.local_risk = RiskClass::ReadOnly;
    return c;
  };
  input.candidates.push_back(
      candidate("connection_ready", kind::Done{}, "The connection test request is valid and can finish"));
  input.candidates.push_back(candidate("cannot_proceed", kind::CannotProceed{}, texts.cannot_proceed_description));
  return input;
}

std::expected<DravikConnectionStatus, std::string> test_dravik_connection(const std::filesystem::path& config_file,
                                                                          TransportOptions options,
                                                                          std::stop_token stop) {
  auto section = config::load_dravik(config_file);
  if (!section) return std::unexpected(section.error());
  auto client = DravikClient::from_config(std::move(*section), std::move(options));
  if (!client) return std::unexpected(client.error().display());
  auto decision = client->choose(connection_test_input({"Verify that the configured Dravik endpoint can make a bounded choice.",
                                                        "dravik-settings", "Dravik Settings",
                                                        "The request cannot be evaluated"}),
                                 stop);
  if (!decision) return std::unexpected(decision.error().display());
  return DravikConnectionStatus{"ready", std::string(kDravikConnectionReady), decision->model};
}

std::expected<SovelConnectionStatus, std::string> test_sovel_connection(const std::filesystem::path& config_file,
                                                                        TransportOptions options,
                                                                        std::stop_token stop) {
  auto section = config::load_sovel(config_file);
  if (!section) return std::unexpected(section.error());
  auto client = SovelClient::from_config(SovelClientSettings::from(*section), std::move(options));
  if (!client) return std::unexpected(client.error().display());
  auto decision = client->choose(connection_test_input({"Verify that the configured Sovel endpoint can make a bounded choice.",
                                                        "sovel-settings", "Sovel Settings",
                                                        "The request is malformed and should be re-examined"}),
                                 stop);
  if (!decision) return SovelConnectionStatus{"error", std::nullopt, decision.error().display()};
  return SovelConnectionStatus{"ok", decision->model, std::nullopt};
}

}  // namespace velkor::desktop_automation
