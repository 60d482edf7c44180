#pragma once
// The `[dravik]` and `[sovel]` sections as the model configuration file holds them now: a missing file is
// the defaults, an unreadable one an error the user must see.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/decision_service.hpp"

namespace velkor::config {

// The words a reading failure starts with, before the reader's own message.
extern const std::string_view kDravikReadFailedPrefix;
extern const std::string_view kSovelReadFailedPrefix;

// Sealed keys are opened with `vault_key` (empty: the environment's key file).
[[nodiscard]] std::expected<DravikConfig, std::string> load_dravik(const std::filesystem::path& config_file,
                                                                   const std::filesystem::path& vault_key = {});
[[nodiscard]] std::expected<SovelConfig, std::string> load_sovel(const std::filesystem::path& config_file,
                                                                 const std::filesystem::path& vault_key = {});

}  // namespace velkor::config
