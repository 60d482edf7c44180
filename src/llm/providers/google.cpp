#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kAliases[] = {"google", "default"};
constexpr ModelSpec kModels[] = {
    {.id = "gemini-2.5-pro",
     .aliases = kAliases,
     .context_window = 2000000,
     .supports_vision = true,
     .reasoning_efforts = kEffortsLowMediumHigh},
};

constexpr ProviderProfile kProfile{
    .id = "google",
    .display_name = "Google",
    .default_base_url = "https://generativelanguage.googleapis.com/v1beta",
    .auth_header = "x-goog-api-key",
    .auth_prefix = "",
    .default_model = "gemini-2.5-pro",
    .models = kModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

GoogleProvider::GoogleProvider() : BuiltinProvider(kProfile) {}

}  // namespace velkor::llm
