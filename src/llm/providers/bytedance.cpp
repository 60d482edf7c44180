#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kAliases[] = {"bytedance", "default"};
constexpr ModelSpec kModels[] = {
    {.id = "doubao-1-5-pro-32k", .aliases = kAliases, .context_window = 32768},
};

constexpr ProviderProfile kProfile{
    .id = "bytedance",
    .display_name = "ByteDance",
    .default_base_url = "https://ark.cn-beijing.volces.com/api/v3",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "doubao-1-5-pro-32k",
    .models = kModels,
    .quirks = nullptr,
};

}  // namespace

ByteDanceProvider::ByteDanceProvider() : BuiltinProvider(kProfile) {}

}  // namespace velkor::llm
