// Kept apart from the provider tables so that code which only reads provider data does not pull in the
// transports.
#include "llm/providers/provider.hpp"

namespace velkor::llm {

std::shared_ptr<Transport> Provider::transport(const config::ProviderConfig& segment, std::string_view model) const {
  return std::visit(
      [](auto&& config) -> std::shared_ptr<Transport> {
        using T = std::decay_t<decltype(config)>;
        if constexpr (std::is_same_v<T, ChatCompletionsConfig>) {
          return make_chat_completions_transport(std::move(config));
        } else {
          return make_anthropic_transport(std::move(config));
        }
      },
      transport_config(segment, model));
}

}  // namespace velkor::llm
