#include "app/model_settings/capabilities.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "app/settings_service.hpp"
#include "config/capability_bindings.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_file.hpp"
#include "config/config_source.hpp"
#include "utils/log.hpp"

namespace velkor::shell::llm_config {

namespace fs = std::filesystem;

namespace {

// The override file when it exists, else the file in use.
std::expected<fs::path, std::string> capability_file(const ModelSettingsDeps& deps) {
  std::error_code ec;
  if (!deps.override_path.empty() && fs::exists(deps.override_path, ec)) return deps.override_path;
  if (auto in_use = config::get_config_path(deps.where)) return *in_use;
  return std::unexpected(std::string("Unable to locate config file"));
}

}  // namespace

std::expected<Json, std::string> set_capability(const ModelSettingsDeps& deps, std::string_view key,
                                                std::string_view value) {
  auto path = capability_file(deps);
  if (!path) return std::unexpected(path.error());
  if (auto done = config::set_capability_value(deps.where, *path, key, value); !done) {
    return std::unexpected(done.error());
  }
  return Json(nullptr);
}

std::expected<Json, std::string> set_capability_binding(const ModelSettingsDeps& deps, std::string_view kind,
                                                        std::string_view model, std::string_view provider) {
  if (!config::capability_kind_known(kind)) return std::unexpected(fmt::format("未知能力类型: {}", kind));
  auto path = capability_file(deps);
  if (!path) return std::unexpected(path.error());
  if (auto done = config::set_capability_in_config_toml(deps.where, *path, kind, model, provider); !done) {
    return std::unexpected(done.error());
  }
  VLOG_INFO("[set_capability_binding] kind={} model={} provider={}", kind, model, provider);
  return Json(nullptr);
}

std::expected<Json, std::string> get_capabilities(const ModelSettingsDeps& deps) {
  const auto config = deps.settings->current()->config;
  const auto in_use = config->file_in_use();
  const Result<config::ModelRegistry> registry = config->file_registry();
  if (!registry) {
    const std::string cause = registry.error().to_string();
    if (!in_use) return std::unexpected(fmt::format("load from env failed: {}", cause));
    if (*in_use == deps.override_path) return std::unexpected(fmt::format("load providers.toml failed: {}", cause));
    return std::unexpected(fmt::format("load config failed: {}", cause));
  }
  const config::Capabilities& c = registry->capabilities;
  Json j = Json::object();
  j["model"] = registry->model;
  j["vision"] = c.vision;
  j["vision_provider"] = c.vision_provider;
  j["stt"] = c.stt;
  j["stt_provider"] = c.stt_provider;
  j["tts"] = c.tts;
  j["tts_provider"] = c.tts_provider;
  j["voice"] = c.voice;
  j["voice_provider"] = c.voice_provider;
  j["image_generation"] = c.image_generation;
  j["image_generation_provider"] = c.image_generation_provider;
  j["video_generation"] = c.video_generation;
  j["video_generation_provider"] = c.video_generation_provider;
  j["web_search_source"] = c.web_search_source;
  j["chat_agent_max_iterations"] = c.chat_agent_max_iterations ? Json(*c.chat_agent_max_iterations) : Json(nullptr);
  VLOG_INFO("get_capabilities: {}", dump_compact(j));
  return j;
}

std::expected<Json, std::string> get_vision_resolution(const ModelSettingsDeps& deps) {
  const auto config = deps.settings->current()->config;
  const auto& registry = config->registry;
  if (!registry) return std::unexpected(fmt::format("加载模型配置失败: {}", registry.error().to_string()));
  std::string strategy = "none", model, provider;
  const config::VisionStrategy chosen = config::resolve_vision_strategy_for(*registry);
  if (std::holds_alternative<config::VisionMain>(chosen)) {
    strategy = "main";
    if (auto binding = registry->resolve_main_binding()) {
      model = binding->model;
      provider = binding->provider;
    } else {
      model = registry->model;
    }
  } else if (const auto* bound = std::get_if<config::VisionCapability>(&chosen)) {
    strategy = "capability";
    model = bound->model;
    if (!registry->capabilities.vision_provider.empty()) {
      provider = registry->capabilities.vision_provider;
    } else if (auto found = registry->find_model(model)) {
      provider = found->provider->name;
    }
  }
  Json j = Json::object();
  j["strategy"] = strategy;
  j["model"] = model;
  j["provider"] = provider;
  j["leader_model"] = registry->model;
  VLOG_DEBUG("[get_vision_resolution] {}", dump_compact(j));
  return j;
}

}  // namespace velkor::shell::llm_config
