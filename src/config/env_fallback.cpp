/*
 * Builds a model registry from environment variables alone, one segment with a single model for
 * each table row whose key variable is readable.
 */
#include "config/env_fallback.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/model_registry.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {

namespace {

// A variable that is set and valid UTF-8 (the empty text counts as set).
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<ModelRegistry> ModelRegistry::from_env() {
  ModelRegistry registry;
  for (const auto& p : kEnvProviders) {
    auto key = env_text(fmt::format("{}_API_KEY", p.prefix));
    // A key that is unset or not valid UTF-8 skips the provider, whatever its other variables
    // hold.
    if (!key) continue;
    ProviderConfig segment;
    segment.name = std::string(p.kind.id());
    segment.provider_type = p.kind;
    segment.api_key = std::move(*key);
    // The default applies only when the variable is unset or not UTF-8; one set to empty text
    // stays empty.
    segment.base_url = env_text(fmt::format("{}_BASE_URL", p.prefix)).value_or(std::string(p.default_base_url));
    segment.auth_header = std::string(p.auth_header);
    segment.auth_prefix = std::string(p.auth_prefix);
    ModelEntry entry;
    entry.id = env_text(fmt::format("{}_MODEL", p.prefix)).value_or(std::string(p.default_model));
    entry.alias = {segment.name};
    segment.models.push_back(std::move(entry));
    registry.providers.push_back(std::move(segment));
  }
  if (registry.providers.empty()) return fail(VelkorError::config(std::string(kNoEnvKeyText)));
  // Table order decides the main model: with only KIMI and QWEN keys set and no KIMI_MODEL, it is
  // "kimi-for-coding". The check above guarantees that front() exists.
  registry.model = registry.providers.front().models.front().id;
  registry.build_alias_map();
  return registry;
}

}  // namespace velkor::config
