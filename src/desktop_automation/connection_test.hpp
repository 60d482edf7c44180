#pragma once
// The settings page's connection tests of the two decision services: one bounded choice between "finish"
// and "give up" on a fixed, harmless input.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "desktop_automation/tarnpath.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_automation {

inline constexpr std::string_view kDravikConnectionReady = "增强判断模型连接正常";

struct DravikConnectionStatus {
  std::string status;
  std::string message;
  std::optional<std::string> model;  // written as null when absent
};
Json to_json_value(const DravikConnectionStatus& s);

struct SovelConnectionStatus {
  std::string status;
  std::optional<std::string> model;    // left out when absent
  std::optional<std::string> message;  // left out when absent
};
Json to_json_value(const SovelConnectionStatus& s);

struct ConnectionTestInputTexts {
  std::string goal;
  std::string window_id;
  std::string window_title;
  std::string cannot_proceed_description;
};
// The fixed input of a connection test with the service's own texts.
DecisionInput connection_test_input(const ConnectionTestInputTexts& texts);

// test_dravik_connection: fails with the section's read error, the client's configuration error or the
// decision's error; a decision answers "ready".
[[nodiscard]] std::expected<DravikConnectionStatus, std::string> test_dravik_connection(
    const std::filesystem::path& config_file, TransportOptions options = {}, std::stop_token stop = {});
// test_sovel_connection: fails with the section's read error or the client's configuration error; a failed
// decision is an answer with status "error" (a switched-off section is tested all the same).
[[nodiscard]] std::expected<SovelConnectionStatus, std::string> test_sovel_connection(
    const std::filesystem::path& config_file, TransportOptions options = {}, std::stop_token stop = {});

}  // namespace velkor::desktop_automation
