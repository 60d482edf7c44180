#pragma once
// The settings page's custom-provider commands: create, update and remove a custom provider segment, each
// answering the provider row the page shows (`ProviderInfo`).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/model_settings/llm.hpp"
#include "app/model_settings/settings_error.hpp"
#include "config/custom_provider.hpp"
#include "utils/json.hpp"

namespace velkor::app::llm_config {

// The file custom segments go to: the configuration file in use, else providers.toml beside the
// configuration override (its folder made when missing).
std::filesystem::path custom_provider_config_path(const ModelSettingsDeps& deps);

// create_custom_provider / update_custom_provider: the row built from the request, with `provider_type` and
// `oauth` read back from the configuration. `fields.placeholder_base_url` is filled here.
[[nodiscard]] SettingsResult<config::ProviderListing> create_custom_provider(const ModelSettingsDeps& deps,
                                                          config::CustomProviderFields fields);
[[nodiscard]] SettingsResult<config::ProviderListing> update_custom_provider(const ModelSettingsDeps& deps,
                                                          config::CustomProviderFields fields);
// remove_custom_provider: whether a segment of the (trimmed) name was removed.
[[nodiscard]] SettingsResult<bool> remove_custom_provider(const ModelSettingsDeps& deps, std::string_view name);

}  // namespace velkor::app::llm_config
