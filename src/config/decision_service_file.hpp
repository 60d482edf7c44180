#pragma once
// The `[dravik]` and `[sovel]` sections as the model configuration file holds them now: a missing file is
// the defaults, an unreadable one an error the user must see.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"
#include "config/decision_service.hpp"

namespace velkor::config {

// The words a reading failure starts with, before the reader's own message.
extern const std::string_view kDravikReadFailedPrefix;
extern const std::string_view kSovelReadFailedPrefix;

// The file the settings page reads and edits the two sections in: the model configuration in use (the first
// file of the search order that exists), where the provider segments are and every other model setting is
// written; `fallback`, the configuration override, while no file exists. Editing the override while another
// file is in use would make a file holding only the section the one in use, and every provider vanish.
[[nodiscard]] std::filesystem::path decision_config_file(const ConfigLocation& where,
                                                         const std::filesystem::path& fallback);

// Sealed keys are opened with `vault_key` (empty: the environment's key file).
[[nodiscard]] std::expected<DravikConfig, std::string> load_dravik(const std::filesystem::path& config_file,
                                                                   const std::filesystem::path& vault_key = {});
[[nodiscard]] std::expected<SovelConfig, std::string> load_sovel(const std::filesystem::path& config_file,
                                                                 const std::filesystem::path& vault_key = {});

}  // namespace velkor::config
