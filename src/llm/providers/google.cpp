/*
 * Describes the Google provider as compile-time constants, a model table and a profile pointing at
 * it, which the constructor hands to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kGoogleAliases[] = {"google", "default"};
constexpr ModelSpec kGoogleModels[] = {
    {.id = "gemini-2.5-pro",
     .aliases = kGoogleAliases,
     .context_window = 2000000,
     .supports_vision = true,
     .reasoning_efforts = kEffortsLowMediumHigh},
};

// The default_model repeats the id of the single row above, so a renamed model has to change in
// both places.
constexpr ProviderProfile kGoogleProfile{
    .id = "google",
    .display_name = "Google",
    .default_base_url = "https://generativelanguage.googleapis.com/v1beta",
    .auth_header = "x-goog-api-key",
    .auth_prefix = "",
    .default_model = "gemini-2.5-pro",
    .models = kGoogleModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

GoogleProvider::GoogleProvider() : BuiltinProvider(kGoogleProfile) {}

}  // namespace velkor::llm
