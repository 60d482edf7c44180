#pragma once
// The two optional outside decision services of the semantic desktop automation, `[dravik]` and
// `[sovel]`: their connection settings, the status view of the settings page and which one a decision
// goes to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::config {

inline constexpr std::string_view kDravikDefaultBaseUrl = "https://api.dravik.ai";
inline constexpr std::string_view kDravikDefaultModel = "dravik-latest";
inline constexpr std::string_view kSovelDefaultBaseUrl = "http://127.0.0.1:8000";
inline constexpr std::uint64_t kDecisionDefaultTimeoutMs = 10000;
inline constexpr std::uint32_t kDecisionDefaultMaxRetries = 2;

// What the settings page shows of one section; the key itself never leaves the record through it.
struct DravikConfigStatus {
  bool enabled = false;
  bool has_key = false;
  std::string base_url;
  std::string model;
  std::uint64_t timeout_ms = 0;
  std::uint32_t max_retries = 0;
  bool fallback_to_primary_model = true;

  bool operator==(const DravikConfigStatus&) const = default;
};

void to_json(Json& j, const DravikConfigStatus& s);

// Fields shared by both sections; only the defaults differ.
struct DecisionServiceConfig {
  bool enabled = false;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::uint64_t timeout_ms = kDecisionDefaultTimeoutMs;
  std::uint32_t max_retries = kDecisionDefaultMaxRetries;
  bool fallback_to_primary_model = true;

  DravikConfigStatus status() const;
  bool operator==(const DecisionServiceConfig&) const = default;
};

struct DravikConfig : DecisionServiceConfig {
  DravikConfig() {
    base_url = std::string(kDravikDefaultBaseUrl);
    model = std::string(kDravikDefaultModel);
  }
  bool operator==(const DravikConfig&) const = default;
};

struct SovelConfig : DecisionServiceConfig {
  SovelConfig() { base_url = std::string(kSovelDefaultBaseUrl); }
  bool operator==(const SovelConfig&) const = default;
};

enum class DecisionBackend : std::uint8_t { Dravik, Sovel };

// The service a decision goes to: dravik when its key is set, else sovel when it is switched on with an
// address, else none. A section switched off is never chosen.
std::optional<DecisionBackend> decision_backend(const DravikConfig& dravik, const SovelConfig& sovel);

}  // namespace velkor::config
