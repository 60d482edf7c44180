#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kAliases[] = {"zhipu", "default"};
constexpr ModelSpec kModels[] = {
    {.id = "glm-4-flash", .aliases = kAliases, .context_window = 128000},
};

constexpr ProviderProfile kProfile{
    .id = "zhipu",
    .display_name = "Zhipu",
    .default_base_url = "https://open.bigmodel.cn/api/paas/v4",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "glm-4-flash",
    .models = kModels,
    .quirks = nullptr,
};

}  // namespace

ZhipuProvider::ZhipuProvider() : BuiltinProvider(kProfile) {}

}  // namespace velkor::llm
