#include "app/model_settings/activation.hpp"

#include "config/config_fields.hpp"
#include "config/config_loader.hpp"
#include "app/model_connection.hpp"
#include "app/pending_services.hpp"
#include "app/model_settings/llm.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "utils/locked.hpp"

namespace velkor::app::llm_config {

SettingsResult<void> store_context_window(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                          std::optional<std::uint64_t> context_window) {
  if (!context_window) return {};
  return from_config(config::update_model_context_window(deps.where, deps.override_path, settings.provider,
                                                         settings.model, *context_window));
}

SettingsResult<std::uint64_t> install_activation(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                                 std::optional<std::uint64_t> context_window) {
  // The file lock is held across the window look-up and the store, so a concurrent writer of the entry
  // cannot slip between what this activation reads and what it installs.
  auto file_guard = config::lock_provider_config(deps.where);
  const std::uint64_t window =
      context_window ? *context_window : active_context_window(*deps.settings->current()->config, settings.model, settings.provider).value_or(0);
  auto ctx = deps.connection.lock_checked();
  if (!ctx) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
  ModelConnection& rc = **ctx;
  rc.activation_counter += 1;
  rc.llama_config = settings;
  rc.context_limit = window;
  rc.context_window = context_window;
  return rc.activation_counter;
}

SettingsResult<std::uint64_t> activate(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                       std::optional<std::uint64_t> context_window) {
  if (auto stored = store_context_window(deps, settings, context_window); !stored) return std::unexpected(stored.error());
  return install_activation(deps, settings, context_window);
}

}  // namespace velkor::app::llm_config
