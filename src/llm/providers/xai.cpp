/*
 * Describes the xAI provider as constant tables: a model list and one profile joining it to an
 * endpoint, a bearer key header and a quirks hook, which the constructor hands to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view k46Aliases[] = {"grok", "default"};
// Only grok-4.6 offers "xhigh"; grok-4.5 and grok-4.3 use the shared three-level list.
constexpr std::string_view k46Efforts[] = {"low", "medium", "high", "xhigh"};
constexpr ModelSpec kXaiModels[] = {
    {.id = "grok-4.6",
     .aliases = k46Aliases,
     .context_window = 500000,
     .supports_vision = true,
     .reasoning_efforts = k46Efforts,
     .default_effort = "high"},
    {.id = "grok-4.5",
     .context_window = 500000,
     .supports_vision = true,
     .reasoning_efforts = kEffortsLowMediumHigh,
     .default_effort = "high"},
    {.id = "grok-4.3",
     .context_window = 1000000,
     .supports_vision = true,
     .reasoning_efforts = kEffortsLowMediumHigh,
     .default_effort = "high"},
    {.id = "grok-build-0.1", .context_window = 256000, .supports_vision = true},
};

// default_model repeats an id from kXaiModels, so renaming that entry means changing both.
constexpr ProviderProfile kXaiProfile{
    .id = "xai",
    .display_name = "xAI",
    .default_base_url = "https://api.x.ai/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "grok-4.6",
    .models = kXaiModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

XaiProvider::XaiProvider() : BuiltinProvider(kXaiProfile) {}

}  // namespace velkor::llm
