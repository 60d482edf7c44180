/*
 * Describes the Zhipu provider as constant tables, one model and one profile, which the
 * constructor hands to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kZhipuAliases[] = {"zhipu", "default"};
constexpr ModelSpec kZhipuModels[] = {
    {.id = "glm-4-flash", .aliases = kZhipuAliases, .context_window = 128000},
};

// default_model must stay equal to the id in kZhipuModels; no quirks hook is set.
constexpr ProviderProfile kZhipuProfile{
    .id = "zhipu",
    .display_name = "Zhipu",
    .default_base_url = "https://open.bigmodel.cn/api/paas/v4",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "glm-4-flash",
    .models = kZhipuModels,
    .quirks = nullptr,
};

}  // namespace

ZhipuProvider::ZhipuProvider() : BuiltinProvider(kZhipuProfile) {}

}  // namespace velkor::llm
