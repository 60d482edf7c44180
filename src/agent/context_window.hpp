#pragma once
// How many tokens a model accepts: the model configuration first, then the built-in provider table,
// then 128000.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::llm {
class ApiClient;
}

namespace velkor::agent {

inline constexpr std::uint64_t kDefaultContextWindow = 128000;

// The configured window of the model under the first provider segment of that name, else the built-in
// table's; nothing for an empty or absent provider name. Reads the model configuration on every call.
std::optional<std::uint64_t> try_get_context_window_for(std::string_view model_id,
                                                        std::optional<std::string_view> provider);
std::uint64_t get_context_window_for(std::string_view model_id, std::optional<std::string_view> provider);
std::uint64_t get_context_window_of(const llm::ApiClient& client);

}  // namespace velkor::agent
