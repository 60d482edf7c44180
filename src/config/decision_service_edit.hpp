#pragma once
// The settings page's changes of the `[dravik]` and `[sovel]` tables: validation of what the user
// entered, then one read-edit-write of the model configuration under its write lock, answering the
// status view read back from the file (never the key).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"
#include "config/decision_service.hpp"

namespace velkor::config {

enum class DecisionTable : std::uint8_t { Dravik, Sovel };

// The keys one update sets; an absent one keeps its stored value.
struct DecisionTableUpdate {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<bool> enabled;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> max_retries;
  std::optional<bool> fallback_to_primary_model;
};

[[nodiscard]] std::expected<DravikConfigStatus, std::string> update_decision_table(
    DecisionTable table, const ConfigLocation& where, const std::filesystem::path& config_file,
    const DecisionTableUpdate& update);

// How a base address the user typed fares: its stored form, or why it is refused.
enum class BaseUrlVerdict : std::uint8_t { Accepted, Unparsable, InsecureScheme };
struct BaseUrlCheck {
  BaseUrlVerdict verdict = BaseUrlVerdict::Unparsable;
  std::string normalised;  // trimmed, without trailing '/'
};
// https anywhere; http only to localhost, 127.0.0.1 or [::1].
BaseUrlCheck check_decision_base_url(std::string_view text);

struct DravikSave {
  std::optional<std::string> api_key;
  std::string base_url;
  std::string model;
  std::uint64_t timeout_ms = 0;
  std::uint32_t max_retries = 0;
  bool fallback_to_primary_model = true;
};
[[nodiscard]] std::expected<DravikConfigStatus, std::string> save_dravik(const ConfigLocation& where,
                                                                         const std::filesystem::path& config_file,
                                                                         const DravikSave& save);

struct SovelSave {
  std::string base_url;
  std::optional<std::string> model;
  bool enabled = false;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> max_retries;
  std::optional<bool> fallback_to_primary_model;
  std::optional<std::string> api_key;
};
[[nodiscard]] std::expected<DravikConfigStatus, std::string> save_sovel(const ConfigLocation& where,
                                                                        const std::filesystem::path& config_file,
                                                                        const SovelSave& save);

// Empties the key; for `[dravik]` also switches the service off.
[[nodiscard]] std::expected<void, std::string> clear_decision_key(DecisionTable table, const ConfigLocation& where,
                                                                  const std::filesystem::path& config_file);

}  // namespace velkor::config
