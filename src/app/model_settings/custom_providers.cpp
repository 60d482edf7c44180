/*
 * Creates, updates and removes custom provider segments in the configuration file. Create and
 * update share one path: fill in the placeholder address, locate the file, let the config layer
 * edit it, then build the page's row from the request and a settings snapshot. Remove needs only
 * the trimmed name. A refusal by the config layer ends the command before a row is built.
 */
#include "app/model_settings/custom_providers.hpp"

#include <system_error>

#include "app/settings_service.hpp"
#include "config/config_file.hpp"
#include "config/config_source.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::llm_config {

namespace fs = std::filesystem;

namespace {

// Selects the config call and the log line; the two commands are otherwise the same.
enum class Edit : std::uint8_t { Create, Update };

// The row of a provider just written, as the page takes it over: mostly the request, with the kind and the
// OAuth summary as the file now reads.
config::ProviderListing written_row(const ModelSettingsDeps& deps, const config::CustomProviderFields& f, const config::HeaderMap& headers) {
  // Asked for after the write, since the row's kind and OAuth summary come from here and not from
  // the request.
  const auto snapshot = deps.settings->current()->config;
  // A blank display name falls back to the segment's name, and a given one loses its outer spaces:
  // "  My relay " is shown as "My relay".
  const std::string shown = trim_white_space(f.display_name).empty() ? f.name : std::string(trim_white_space(f.display_name));
  config::ProviderListing row{.id = f.name,
                              .name = shown,
                              .provider_type = std::string(provider_kind_for_segment(*snapshot, f.name).id()),
                              .base_url = std::string(trim_white_space(f.base_url)),
                              .default_model = {},
                              .auth_header = "Authorization",
                              .auth_prefix = "Bearer ",
                              .display_name = shown,
                              .extra_headers = config::shown_headers(headers),
                              .oauth = std::nullopt};
  // Without a file in use the registry is the environment's, which says nothing about the segment
  // just written, so no OAuth summary is looked for.
  if (snapshot->file_in_use()) {
    if (const auto& registry = snapshot->registry) {
      if (const auto* segment = registry->provider_named(f.name); segment != nullptr && segment->oauth) {
        row.oauth = oauth_summary(*segment->oauth);
      }
    }
  }
  return row;
}

SettingsResult<config::ProviderListing> edit_custom_provider(const ModelSettingsDeps& deps, config::CustomProviderFields f,
                                                      Edit edit) {
  // Set before the edit, which receives the fields as a whole; a value the caller put there is
  // replaced.
  f.placeholder_base_url = custom_placeholder_base_url();
  const fs::path path = custom_provider_config_path(deps);
  const auto done = edit == Edit::Create ? config::create_custom_provider_segment(deps.where, path, f)
                                         : config::update_custom_provider_segment(deps.where, path, f);
  if (!done) return std::unexpected(ModelSettingsError::config(done.error()));
  // Cleaned again for the answer: the edit refused the list if it was not clean.
  const auto headers = config::sanitize_extra_headers(f.headers).value_or(config::HeaderMap{});
  if (edit == Edit::Create) {
    VLOG_INFO("create_custom_provider: name={}, provider_type={}, headers={}", f.name, f.provider_type, f.headers.size());
  } else {
    // The log tells whether a key was entered and how many headers came, not their contents.
    VLOG_INFO("update_custom_provider: name={}, provider_type={}, key_updated={}, headers={}", f.name, f.provider_type,
              !trim_white_space(f.api_key).empty(), f.headers.size());
  }
  return written_row(deps, f, headers);
}

}  // namespace

fs::path custom_provider_config_path(const ModelSettingsDeps& deps) {
  if (auto in_use = config::get_config_path(deps.where)) return *in_use;
  // With an override of "conf/override.toml" the answer is "conf/providers.toml". An override
  // without a folder part, such as "override.toml", gives the relative "providers.toml", and no
  // folder is made.
  const fs::path dir = deps.override_path.parent_path();
  if (!dir.empty()) {
    std::error_code ignored;  // the write reports a folder that could not be made
    create_data_dirs(dir, ignored);
  }
  return dir / "providers.toml";
}

SettingsResult<config::ProviderListing> create_custom_provider(const ModelSettingsDeps& deps, config::CustomProviderFields fields) {
  return edit_custom_provider(deps, std::move(fields), Edit::Create);
}

SettingsResult<config::ProviderListing> update_custom_provider(const ModelSettingsDeps& deps, config::CustomProviderFields fields) {
  return edit_custom_provider(deps, std::move(fields), Edit::Update);
}

SettingsResult<bool> remove_custom_provider(const ModelSettingsDeps& deps, std::string_view name) {
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::BlankProviderName));
  auto removed = config::remove_provider_segment(deps.where, custom_provider_config_path(deps), trimmed);
  if (!removed) return std::unexpected(ModelSettingsError::config(removed.error()));
  VLOG_INFO("remove_custom_provider: name={}, removed={}", trimmed, *removed);
  // False is a successful answer: the edit went through without finding a segment of that name.
  return *removed;
}

}  // namespace velkor::app::llm_config
