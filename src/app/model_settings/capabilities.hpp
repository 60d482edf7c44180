#pragma once
// The settings page's capability commands: the `[capabilities]` bindings (which model serves images,
// speech, voice, generation and the web-search source) and which model will actually read images.

#include <expected>
#include <string>
#include <string_view>

#include "app/model_settings/llm.hpp"
#include "utils/json.hpp"

namespace velkor::config {
struct CapabilitiesView;
struct VisionResolution;
}  // namespace velkor::config

namespace velkor::app::llm_config {

// set_capability: any `[capabilities]` key, the value stored as an integer when it is one.
[[nodiscard]] SettingsResult<void> set_capability(const ModelSettingsDeps& deps, std::string_view key,
                                                  std::string_view value);
// set_capability_binding: "未知能力类型: <kind>" for a kind outside the seven.
[[nodiscard]] SettingsResult<void> set_capability_binding(const ModelSettingsDeps& deps, std::string_view kind,
                                                          std::string_view model, std::string_view provider);
// get_capabilities: the main model and the bindings, in the page's order.
[[nodiscard]] SettingsResult<config::CapabilitiesView> get_capabilities(const ModelSettingsDeps& deps);
// get_vision_resolution: {"strategy": "main"|"capability"|"none", "model", "provider", "leader_model"}.
[[nodiscard]] SettingsResult<config::VisionResolution> get_vision_resolution(const ModelSettingsDeps& deps);

}  // namespace velkor::app::llm_config
