#include "config/env_fallback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/model_registry.hpp"
#include "provider_env.hpp"

namespace velkor::config {
namespace {

using velkor::testing::ScopedEnv;

struct Var {
  std::string name;
  std::string value;
};

Result<ModelRegistry> from_env_with(const std::vector<Var>& vars) {
  ScopedEnv env;
  testing::clear_provider_env(env);
  for (const auto& v : vars) env.set(v.name, v.value);
  return ModelRegistry::from_env();
}

TEST(EnvFallback, NoVariableIsAConfigError) {
  auto r = from_env_with({{"MINIMAX_BASE_URL", "https://x"}, {"QWEN_MODEL", "q"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Config error: no API key found in environment");
}

TEST(EnvFallback, SegmentsFollowTheFixedProviderOrder) {
  struct Case {
    std::string name;
    std::vector<Var> vars;
    std::vector<std::string> segments;
    std::string main_model;
  };
  const std::vector<Case> cases = {
      {"kimi only", {{"KIMI_API_KEY", "k"}}, {"kimi"}, "kimi-for-coding"},
      {"qwen set before deepseek", {{"QWEN_API_KEY", "q"}, {"DEEPSEEK_API_KEY", "d"}}, {"deepseek", "qwen"}, "deepseek-flash"},
      {"empty key still counts", {{"DEEPSEEK_API_KEY", ""}}, {"deepseek"}, "deepseek-flash"},
      {"model override", {{"ZHIPU_API_KEY", "z"}, {"ZHIPU_MODEL", "glm-x"}}, {"zhipu"}, "glm-x"},
      {"base url without key", {{"MINIMAX_BASE_URL", "https://m"}, {"BYTEDANCE_API_KEY", "b"}}, {"bytedance"},
       "doubao-1-5-pro-32k"},
      {"all six",
       {{"BYTEDANCE_API_KEY", "1"}, {"ZHIPU_API_KEY", "2"}, {"QWEN_API_KEY", "3"}, {"MINIMAX_API_KEY", "4"},
        {"KIMI_API_KEY", "5"}, {"DEEPSEEK_API_KEY", "6"}},
       {"deepseek", "kimi", "minimax", "qwen", "zhipu", "bytedance"},
       "deepseek-flash"},
      {"key that is not UTF-8", {{"DEEPSEEK_API_KEY", "\xff"}, {"QWEN_API_KEY", "q"}}, {"qwen"}, "qwen-plus"},
  };
  for (const auto& c : cases) {
    auto r = from_env_with(c.vars);
    ASSERT_TRUE(r) << c.name;
    std::vector<std::string> names;
    for (const auto& p : r->providers) names.push_back(p.name);
    EXPECT_EQ(names, c.segments) << c.name;
    EXPECT_EQ(r->model, c.main_model) << c.name;
  }
}

TEST(EnvFallback, SegmentContent) {
  auto r = from_env_with({{"KIMI_API_KEY", " key with blanks "}, {"ZHIPU_API_KEY", "z"}, {"ZHIPU_MODEL", "glm-x"},
                          {"ZHIPU_BASE_URL", ""}});
  ASSERT_TRUE(r);
  const ProviderConfig& kimi = r->providers[0];
  EXPECT_EQ(kimi.provider_type, ProviderKind::Kimi);
  EXPECT_EQ(kimi.api_key, " key with blanks ") << "used unchanged";
  EXPECT_EQ(kimi.auth_header, "x-api-key");
  EXPECT_EQ(kimi.auth_prefix, "");
  EXPECT_TRUE(kimi.base_url.ends_with("/coding/v1"));
  EXPECT_EQ(kimi.timeout_secs, 300u);
  ASSERT_EQ(kimi.models.size(), 1u);
  EXPECT_EQ(kimi.models[0].alias, std::vector<std::string>{"kimi"});
  EXPECT_TRUE(kimi.models[0].supports_streaming);
  EXPECT_FALSE(kimi.oauth || kimi.reasoning_effort);

  const ProviderConfig& zhipu = r->providers[1];
  EXPECT_EQ(zhipu.base_url, "") << "a set base address is used even when empty";
  EXPECT_EQ(zhipu.auth_prefix, "Bearer ");
  EXPECT_EQ(zhipu.models[0].id, "glm-x");
  EXPECT_EQ(zhipu.models[0].alias, std::vector<std::string>{"zhipu"});

  // The segment name finds its model through the alias map.
  EXPECT_EQ(r->find_model("zhipu")->model->id, "glm-x");
  EXPECT_FALSE(r->config_path);
  EXPECT_FALSE(r->leader_provider);
  EXPECT_EQ(r->capabilities, Capabilities{});
  EXPECT_EQ(r->dravik, DravikConfig{});
  EXPECT_EQ(r->resolve_main_binding()->provider, "kimi");
}

}  // namespace
}  // namespace velkor::config
