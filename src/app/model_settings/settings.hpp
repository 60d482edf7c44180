#pragma once
// The settings page's model-configuration commands: per-model settings (context window, image input, image
// generation, wire transport), a provider's reasoning effort, base address and the clearing of its models
// or key, the agent-role bindings, the forced-refine threshold and the tool-permission view. Each edits the
// model configuration file through src/config and, where the setting is live, the runtime context.

#include <filesystem>

#include "config/config_loader.hpp"
#include "utils/locked.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell {

struct RuntimeContext;

struct ConfigSettingsDeps {
  // The configuration the program reads, with its write lock.
  config::ConfigLocation where;
  // providers.toml of the configuration folder: the file some commands fall back to when no configuration
  // file exists yet.
  std::filesystem::path override_path;
  // The active model settings, the refine threshold and the tool switches; outlives the registry.
  Locked<RuntimeContext>* runtime = nullptr;
};

void register_config_settings_commands(CommandRegistry& registry, ConfigSettingsDeps deps);

}  // namespace velkor::shell
