/*
 * Defines the DeepSeek provider through its catalogue, endpoint and quirks, and leaves the
 * building of its chat completions config to the base class.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

// Several names, the vision ones included, lead to the single flash entry, which is the one marked
// as supporting vision.
constexpr std::string_view kFlashAliases[] = {"deepseek",          "default",         "deepseek-v4-flash",
                                              "deepseek-v4-flash-vision-exp", "deepseek-vision", "flash-vision"};
constexpr std::string_view kProAliases[] = {"deepseek-pro"};
constexpr std::string_view kDeepseekEfforts[] = {"low", "high", "max"};
constexpr ModelSpec kDeepseekModels[] = {
    {.id = "deepseek-flash",
     .aliases = kFlashAliases,
     .context_window = 1000000,
     .supports_vision = true,
     .reasoning_efforts = kDeepseekEfforts,
     .default_effort = "high"},
    {.id = "deepseek-v4-pro",
     .aliases = kProAliases,
     .context_window = 1000000,
     .reasoning_efforts = kDeepseekEfforts,
     .default_effort = "high"},
};

ProviderQuirks deepseek_quirks() {
  ProviderQuirks q;
  // DeepSeek reports cached prompt tokens in its usage data under this field name, so the quirk
  // has to match it exactly.
  q.cache_hit_field = "prompt_cache_hit_tokens";
  q.thinking_mode = true;
  q.send_reasoning_effort = true;
  return q;
}

constexpr ProviderProfile kDeepseekProfile{
    .id = "deepseek",
    .display_name = "DeepSeek",
    .default_base_url = "https://api.deepseek.com",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "deepseek-flash",
    .models = kDeepseekModels,
    .quirks = &deepseek_quirks,
};

}  // namespace

DeepSeekProvider::DeepSeekProvider() : BuiltinProvider(kDeepseekProfile) {}

}  // namespace velkor::llm
