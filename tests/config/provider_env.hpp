#pragma once
// Tests of the configuration run with every provider variable cleared, so that a developer's own
// DEEPSEEK_API_KEY (or a CI secret) cannot turn "no configuration" into a configured registry.

#include <string>

#include "../support/temp_env.hpp"
#include "config/env_fallback.hpp"

namespace velkor::config::testing {

inline void clear_provider_env(velkor::testing::ScopedEnv& env) {
  for (const auto& p : kEnvProviders) {
    for (const char* suffix : {"_API_KEY", "_BASE_URL", "_MODEL"}) env.set(std::string(p.prefix) + suffix, std::nullopt);
  }
}

}  // namespace velkor::config::testing
