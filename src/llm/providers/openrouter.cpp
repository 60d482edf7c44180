/*
 * Static data for the "openrouter" provider: one model row and a profile that, besides the
 * endpoint and credential header, sets reasoning_effort_quirks as its request adjustments.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kOpenrouterAliases[] = {"openrouter", "default"};
// Other model ids find no row here; enrich_model_briefs takes their details from the downloaded
// catalogue entries instead.
constexpr ModelSpec kOpenrouterModels[] = {
    {.id = "openrouter/auto", .aliases = kOpenrouterAliases, .context_window = 128000},
};

constexpr ProviderProfile kOpenrouterProfile{
    .id = "openrouter",
    .display_name = "OpenRouter",
    .default_base_url = "https://openrouter.ai/api/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "openrouter/auto",
    .models = kOpenrouterModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

OpenRouterProvider::OpenRouterProvider() : BuiltinProvider(kOpenrouterProfile) {}

}  // namespace velkor::llm
