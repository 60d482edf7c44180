#pragma once
// The hosted providers that can be configured through environment variables alone (<PREFIX>_API_KEY,
// <PREFIX>_BASE_URL, <PREFIX>_MODEL), in the order they are tried.

#include <array>
#include <string_view>

#include "core/model_types.hpp"

namespace velkor::config {

struct EnvProvider {
  std::string_view prefix;
  ProviderKind kind;  // its id is also the segment name
  std::string_view auth_header;
  std::string_view auth_prefix;
  std::string_view default_model;
  std::string_view default_base_url;
};

inline constexpr std::string_view kDeepseekDefaultBaseUrl = "https://api.deepseek.com";

inline constexpr std::array<EnvProvider, 6> kEnvProviders{{
    {"DEEPSEEK", ProviderKind::DeepSeek, "authorization", "Bearer ", "deepseek-flash", kDeepseekDefaultBaseUrl},
    {"KIMI", ProviderKind::Kimi, "x-api-key", "", "kimi-for-coding", "https://api.kimi.com/coding/v1"},
    {"MINIMAX", ProviderKind::Minimax, "authorization", "Bearer ", "MiniMax-M2.7", "https://api.minimaxi.com/v1"},
    {"QWEN", ProviderKind::Qwen, "authorization", "Bearer ", "qwen-plus",
     "https://dashscope.aliyuncs.com/compatible-mode/v1"},
    {"ZHIPU", ProviderKind::Zhipu, "authorization", "Bearer ", "glm-4-flash", "https://open.bigmodel.cn/api/paas/v4"},
    {"BYTEDANCE", ProviderKind::ByteDance, "authorization", "Bearer ", "doubao-1-5-pro-32k",
     "https://ark.cn-beijing.volces.com/api/v3"},
}};

inline constexpr std::string_view kNoEnvKeyText = "no API key found in environment";

}  // namespace velkor::config
