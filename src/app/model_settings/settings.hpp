#pragma once
// The settings page's model-configuration commands: per-model settings (context window, image input, image
// generation, wire transport), a provider's reasoning effort, base address and the clearing of its models
// or key, the agent-role bindings, the forced-refine threshold and the tool-permission view. Each edits the
// model configuration file through src/config and, where the setting is live, the active model connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/model_settings/settings_error.hpp"
#include "config/config_loader.hpp"
#include "core/model_types.hpp"
#include "core/tool_permissions.hpp"
#include "utils/json.hpp"

namespace velkor::config {
class ConfigSource;
struct AgentModels;
}

namespace velkor::app {

class ModelState;

struct ConfigSettingsDeps {
  // The configuration the program reads, with its write lock.
  config::ConfigLocation where;
  // Its published reading, which the commands read (an edit through `where` is in the next reading);
  // never null.
  std::shared_ptr<const config::ConfigSource> config;
  // providers.toml of the configuration folder: the file some commands fall back to when no configuration
  // file exists yet.
  std::filesystem::path override_path;
  // The owner of the active model settings and the refine threshold; outlives the registry.
  ModelState& model;
  // The user's tool switches as they are now (the automation's); empty: the defaults.
  std::function<ToolPermissions()> permissions;
};

struct ModelContextWindow {
  std::string provider;
  std::string model;
  std::uint64_t context_window = 0;
};

struct ModelTransport {
  std::string provider;
  std::string model;
  // None: the entry's own transport is removed.
  std::optional<TransportKind> transport;
};

struct ProviderEffort {
  std::string provider;
  // None or empty: cleared.
  std::optional<std::string> effort;
};

struct AgentModelBinding {
  std::string agent;
  std::string model;
  std::optional<std::string> provider;
};

struct RefineSettings {
  // None: nothing changes.
  std::optional<double> force_threshold;
};

// What each settings command answers (the user's message where it answers a text), or why it refused.
class ConfigSettings {
 public:
  explicit ConfigSettings(ConfigSettingsDeps deps);

  SettingsResult<std::string> set_model_context_window(const ModelContextWindow& a);
  // set_model_supports_vision / set_model_supports_image_generation: `field` is the entry's key, `label`
  // the page's name of the capability.
  SettingsResult<std::string> set_capability(std::string_view command, std::string_view field, std::string_view label,
                                             const std::string& provider, const std::string& model, bool value);
  SettingsResult<void> set_model_transport(const ModelTransport& a);
  SettingsResult<std::string> set_reasoning_effort(const ProviderEffort& a);
  // How many models were removed.
  SettingsResult<std::uint64_t> clear_provider_models(const std::string& provider);
  SettingsResult<void> clear_provider_api_key(const std::string& provider);
  std::optional<std::string> get_provider_base_url(const std::string& provider) const;
  std::optional<std::string> get_reasoning_effort(const std::string& provider) const;
  config::AgentModels get_agent_models() const;
  SettingsResult<std::string> set_agent_model(const AgentModelBinding& a);
  // The forced-refine threshold in use.
  SettingsResult<double> get_session_refine_config();
  SettingsResult<std::string> set_session_refine_config(const RefineSettings& a);
  // The tool switches as JSON text.
  SettingsResult<std::string> get_tool_permissions();

 private:
  std::filesystem::path path_or_override() const;

  ConfigSettingsDeps deps_;
};

}  // namespace velkor::app
