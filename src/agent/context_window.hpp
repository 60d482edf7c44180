#pragma once
// How many tokens a model accepts: the model configuration first, then the built-in provider table,
// then 128000. The one look-up every reader of a window asks (the prompt, the refine, the sub-agents'
// sizing, the switch guard and the limit the models page shows), so none of them disagrees.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velkor::llm {
class ApiClient;
}
namespace velkor::config {
class ConfigSource;
struct ConfigSnapshot;
}

namespace velkor::agent {

inline constexpr std::uint64_t kDefaultContextWindow = 128000;

// The configured (positive) window of the model under the first provider segment of that name, else the
// built-in table's under that name, else the built-in table of that segment's provider type, else what a
// segment of that provider type knows (a connection held under its type); nothing for an empty or absent
// provider name.
std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider,
                                                        const config::ConfigSnapshot& config);
// The same over the source's snapshot of the model configuration (without a source, only the built-in
// table).
std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider,
                                                        const std::shared_ptr<const config::ConfigSource>& source);
std::uint64_t get_context_window_for(std::string_view model_id, std::optional<std::string_view> provider,
                                     const std::shared_ptr<const config::ConfigSource>& source);
std::uint64_t get_context_window_of(const llm::ApiClient& client,
                                    const std::shared_ptr<const config::ConfigSource>& source);

}  // namespace velkor::agent
