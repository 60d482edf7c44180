#include "app/model_settings/activation.hpp"

#include "config/config_fields.hpp"
#include "config/config_loader.hpp"
#include "app/runtime_context.hpp"
#include "app/model_settings/llm.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "utils/locked.hpp"

namespace velkor::shell::llm_config {

std::expected<std::uint64_t, std::string> activate(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                                   std::optional<std::uint64_t> context_window) {
  const config::ConfigLocation& where = deps.where;
  if (context_window) {
    if (auto stored = config::update_model_context_window(where, deps.override_path, settings.provider,
                                                          settings.model, *context_window);
        !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  // The file lock is held across the window look-up and the store, so a concurrent writer of the entry
  // cannot slip between what this activation reads and what it installs.
  auto file_guard = config::lock_provider_config(where);
  const std::uint64_t window =
      context_window ? *context_window : known_context_window(*deps.settings->current()->config, settings.model, settings.provider).value_or(0);
  auto ctx = deps.runtime.lock_checked();
  if (!ctx) return std::unexpected(std::string(kPoisonedLockText));
  RuntimeContext& rc = **ctx;
  rc.activation_counter += 1;
  rc.llama_config = settings;
  rc.context_limit = window;
  rc.context_window = context_window;
  return rc.activation_counter;
}

}  // namespace velkor::shell::llm_config
