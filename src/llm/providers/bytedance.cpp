/*
 * Defines the ByteDance provider as pure data: one model and a bearer-token endpoint, with the
 * base class building its chat completions config.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kBytedanceAliases[] = {"bytedance", "default"};
constexpr ModelSpec kBytedanceModels[] = {
    {.id = "doubao-1-5-pro-32k", .aliases = kBytedanceAliases, .context_window = 32768},
};

// A null quirks pointer is allowed: BuiltinProvider::quirks() then returns a default
// ProviderQuirks.
constexpr ProviderProfile kBytedanceProfile{
    .id = "bytedance",
    .display_name = "ByteDance",
    .default_base_url = "https://ark.cn-beijing.volces.com/api/v3",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "doubao-1-5-pro-32k",
    .models = kBytedanceModels,
    .quirks = nullptr,
};

}  // namespace

ByteDanceProvider::ByteDanceProvider() : BuiltinProvider(kBytedanceProfile) {}

}  // namespace velkor::llm
