#include "agent/context_window.hpp"

#include "config/config_source.hpp"
#include "llm/client.hpp"
#include "llm/providers/registry.hpp"

namespace velkor::agent {

std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider,
                                                        const std::shared_ptr<const config::ConfigSource>& source) {
  if (!provider || provider->empty()) return std::nullopt;

  // An unreadable configuration only means that it knows no window; the built-in table still may.
  const auto snapshot = config::snapshot_of(source);
  if (const auto& registry = snapshot->registry) {
    if (const config::ProviderConfig* segment = registry->provider_named(*provider)) {
      for (const auto& entry : segment->models) {
        if (entry.id != model_id) continue;
        if (entry.context_window) return entry.context_window;
        break;
      }
    }
  }

  if (const llm::ModelSpec* spec = llm::ProviderRegistry::builtin().find_model_for_provider(*provider, model_id)) {
    return spec->context_window;
  }
  return std::nullopt;
}

std::uint64_t get_context_window_for(std::string_view model_id, std::optional<std::string_view> provider,
                                     const std::shared_ptr<const config::ConfigSource>& source) {
  return try_get_context_window_for(model_id, provider, source).value_or(kDefaultContextWindow);
}

std::uint64_t get_context_window_of(const llm::ApiClient& client,
                                    const std::shared_ptr<const config::ConfigSource>& source) {
  return get_context_window_for(client.model_name(), client.provider_name(), source);
}

}  // namespace velkor::agent
