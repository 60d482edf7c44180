#include "agent/context_window.hpp"

#include "config/config_loader.hpp"
#include "llm/client.hpp"
#include "llm/providers/registry.hpp"

namespace velkor::agent {

std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider) {
  if (!provider || provider->empty()) return std::nullopt;

  // An unreadable configuration only means that it knows no window; the built-in table still may.
  if (auto registry = config::load_registry()) {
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

std::uint64_t get_context_window_for(std::string_view model_id, std::optional<std::string_view> provider) {
  return try_get_context_window_for(model_id, provider).value_or(kDefaultContextWindow);
}

std::uint64_t get_context_window_of(const llm::ApiClient& client) {
  return get_context_window_for(client.model_name(), client.provider_name());
}

}  // namespace velkor::agent
