#include "agent/context_window.hpp"

#include "config/config_source.hpp"
#include "llm/client.hpp"
#include "llm/providers/registry.hpp"

namespace velkor::agent {

namespace {

// A positive `context_window` of the segment's first entry `model_id`.
std::optional<std::uint64_t> configured_window(const config::ProviderConfig& segment, std::string_view model_id) {
  for (const auto& entry : segment.models) {
    if (entry.id != model_id) continue;
    if (entry.context_window && *entry.context_window > 0) return entry.context_window;
    break;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> builtin_window(std::string_view provider_id, std::string_view model_id) {
  const llm::ModelSpec* spec = llm::ProviderRegistry::builtin().find_model_for_provider(provider_id, model_id);
  if (spec != nullptr && spec->context_window > 0) return spec->context_window;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider,
                                                        const config::ConfigSnapshot& config) {
  if (!provider || provider->empty()) return std::nullopt;

  // An unreadable configuration only means that it knows no window; the built-in table still may.
  const config::ModelRegistry* registry = config.registry ? &*config.registry : nullptr;
  const config::ProviderConfig* segment = registry != nullptr ? registry->provider_named(*provider) : nullptr;
  if (segment != nullptr) {
    if (auto window = configured_window(*segment, model_id)) return window;
  }
  if (auto window = builtin_window(*provider, model_id)) return window;
  if (registry == nullptr) return std::nullopt;

  // A segment whose name is not its type ("work" of type deepseek): the built-in table of its type.
  if (segment != nullptr && segment->provider_type.id() != *provider) {
    if (auto window = builtin_window(segment->provider_type.id(), model_id)) return window;
  }
  // A connection held under a provider type ("custom"), while the configuration keeps the model's window
  // under the segment's name.
  for (const config::ProviderConfig& other : registry->providers) {
    if (other.name == *provider || other.provider_type.id() != *provider) continue;
    if (const config::ProviderConfig* first = registry->provider_named(other.name)) {
      if (auto window = configured_window(*first, model_id)) return window;
    }
    if (auto window = builtin_window(other.name, model_id)) return window;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider,
                                                        const std::shared_ptr<const config::ConfigSource>& source) {
  return try_get_context_window_for(model_id, provider, *config::snapshot_of(source));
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
