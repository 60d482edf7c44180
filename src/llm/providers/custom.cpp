#include "config/provider_config.hpp"
#include "llm/providers/builtin_providers.hpp"
#include "core/texts.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kCustomAliases[] = {"custom", "default"};
constexpr ModelSpec kCustomModels[] = {
    {.id = "custom-model", .aliases = kCustomAliases, .context_window = 128000},
};

constexpr ProviderProfile kCustomProfile{
    .id = "custom",
    // The shown name comes from the text catalogue (display_name below).
    .display_name = {},
    // A placeholder the user replaces with the relay's address.
    .default_base_url = "https://your-api-endpoint.example.com/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "custom-model",
    .models = kCustomModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

CustomProvider::CustomProvider() : BuiltinProvider(kCustomProfile) {}

std::string_view CustomProvider::display_name() const { return text_pattern(TextCode::ProviderCustomName); }

TransportConfig CustomProvider::transport_config(const config::ProviderConfig& segment, std::string_view model) const {
  ChatCompletionsConfig config = chat_config(segment, model);
  // Relays differ in how they take the key; an empty setting means the usual bearer header, so an empty
  // prefix cannot be configured here.
  if (!segment.auth_header.empty()) config.auth_header = segment.auth_header;
  if (!segment.auth_prefix.empty()) config.auth_prefix = segment.auth_prefix;
  return config;
}

}  // namespace velkor::llm
