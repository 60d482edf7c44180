/*
 * Static data for the "openai" provider: alias lists feed the model rows, the rows feed the
 * profile, and the constructor hands that profile to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

// The row keeps only a span over this array, hence the namespace-scope constant; looking up
// "default" finds gpt-4o, the profile's default model.
constexpr std::string_view k4oAliases[] = {"openai", "default"};
constexpr std::string_view kMiniAliases[] = {"openai-mini"};
constexpr ModelSpec kOpenaiModels[] = {
    {.id = "gpt-4o", .aliases = k4oAliases, .context_window = 128000, .supports_vision = true, .supports_audio = true},
    {.id = "gpt-4o-mini",
     .aliases = kMiniAliases,
     .context_window = 128000,
     .supports_vision = true,
     .supports_audio = true},
};

constexpr ProviderProfile kOpenaiProfile{
    .id = "openai",
    .display_name = "OpenAI",
    .default_base_url = "https://api.openai.com/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "gpt-4o",
    .models = kOpenaiModels,
    .quirks = nullptr,
};

}  // namespace

OpenAIProvider::OpenAIProvider() : BuiltinProvider(kOpenaiProfile) {}

}  // namespace velkor::llm
