#include "config/provider_config.hpp"
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kLocalAliases[] = {"local", "default"};
// A local server serves whatever model it has loaded; the empty id stands for that model.
constexpr ModelSpec kLocalModels[] = {
    {.id = "", .aliases = kLocalAliases, .context_window = 128000},
};

constexpr ProviderProfile kLocalProfile{
    .id = "local",
    .display_name = "Local",
    .default_base_url = "http://localhost:11434/v1",
    .auth_header = "",
    .auth_prefix = "",
    .default_model = "",
    .models = kLocalModels,
    .quirks = nullptr,
};

}  // namespace

LocalProvider::LocalProvider() : BuiltinProvider(kLocalProfile) {}

TransportConfig LocalProvider::transport_config(const config::ProviderConfig& segment, std::string_view model) const {
  ChatCompletionsConfig config = chat_config(segment, model);
  // Empty stays empty: resolve_auth then sends "authorization: Bearer <key>" when there is a key.
  config.auth_header = segment.auth_header;
  config.auth_prefix = segment.auth_prefix;
  return config;
}

}  // namespace velkor::llm
