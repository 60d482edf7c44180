#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kAliases[] = {"openrouter", "default"};
constexpr ModelSpec kModels[] = {
    {.id = "openrouter/auto", .aliases = kAliases, .context_window = 128000},
};

constexpr ProviderProfile kProfile{
    .id = "openrouter",
    .display_name = "OpenRouter",
    .default_base_url = "https://openrouter.ai/api/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "openrouter/auto",
    .models = kModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

OpenRouterProvider::OpenRouterProvider() : BuiltinProvider(kProfile) {}

}  // namespace velkor::llm
