/*
 * Static data for the "qwen" provider: two model rows with their aliases and the profile that the
 * constructor passes to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kPlusAliases[] = {"qwen", "default"};
constexpr std::string_view kTurboAliases[] = {"qwen-fast"};
// "qwen" and "default" lead to qwen-plus with its 131072-token window, "qwen-fast" to qwen-turbo
// with only 32768.
constexpr ModelSpec kQwenModels[] = {
    {.id = "qwen-plus", .aliases = kPlusAliases, .context_window = 131072},
    {.id = "qwen-turbo", .aliases = kTurboAliases, .context_window = 32768},
};

constexpr ProviderProfile kQwenProfile{
    .id = "qwen",
    .display_name = "Qwen",
    .default_base_url = "https://dashscope.aliyuncs.com/compatible-mode/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "qwen-plus",
    .models = kQwenModels,
    .quirks = nullptr,
};

}  // namespace

QwenProvider::QwenProvider() : BuiltinProvider(kQwenProfile) {}

}  // namespace velkor::llm
