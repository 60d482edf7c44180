/*
 * Puts a model connection into effect in two steps: an explicit window goes into the configuration
 * file, then the settings go to the model holder, which answers the new activation counter.
 * `activate` runs the two in that order and stops at the first failure, so a refused write leaves
 * the running connection untouched.
 */
#include "app/model_settings/activation.hpp"

#include "agent/context_window.hpp"
#include "config/config_fields.hpp"
#include "config/config_loader.hpp"
#include "app/model_state.hpp"
#include "app/pending_services.hpp"
#include "app/model_settings/llm.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"

namespace velkor::app::llm_config {

SettingsResult<void> store_context_window(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                          std::optional<std::uint64_t> context_window) {
  // Without an explicit window there is nothing to record: the file is not touched and the step
  // counts as done.
  if (!context_window) return {};
  return from_config(config::update_model_context_window(deps.where, deps.file_to_write(), settings.provider,
                                                         settings.model, *context_window));
}

SettingsResult<std::uint64_t> install_activation(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                                 std::optional<std::uint64_t> context_window) {
  // The file lock is held across the window look-up and the store, so a concurrent writer of the entry
  // cannot slip between what this activation reads and what it installs.
  auto file_guard = config::lock_provider_config(deps.where);
  // An explicit window is taken as it stands, with no look-up; otherwise the look-up decides, and
  // 0 stands for a window nobody knows.
  const std::uint64_t window =
      context_window ? *context_window : agent::try_get_context_window_for(settings.model, settings.provider, *deps.settings->current()->config).value_or(0);
  // Both values are passed on: `window` is the limit to work with, `context_window` the user's
  // override, which stays empty when the limit was only looked up.
  auto generation = deps.model.activate(settings, window, context_window);
  if (!generation) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
  return *generation;
}

SettingsResult<std::uint64_t> activate(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                       std::optional<std::uint64_t> context_window) {
  if (auto stored = store_context_window(deps, settings, context_window); !stored) return std::unexpected(stored.error());
  return install_activation(deps, settings, context_window);
}

}  // namespace velkor::app::llm_config
