#pragma once
// The window's adapters of the model configuration and the workflow enhanced mode: each command decodes
// its arguments and calls the model-settings rules or the mode switch of the application layer.

#include "app/enhanced_mode.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/provider_models.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::llm_config {

// The model-configuration commands (status, current configuration, effective model, context queries, model
// lists, the provider catalogue, the provider model lists, configure and switch). The cells `deps`
// references must outlive the registry.
void register_llm_commands(CommandRegistry& registry, app::llm_config::ModelSettingsDeps deps, app::llm_config::LlmCommandPorts ports = {});

// list_provider_models, add_provider_model and refresh_provider_models, over the published configuration
// `config` (edits go through its location).
void register_provider_model_commands(CommandRegistry& registry, std::shared_ptr<const config::ConfigSource> config,
                                      app::llm_config::ProviderModelsSource source = {});

}  // namespace velkor::shell::llm_config

namespace velkor::shell::enhanced {

// get_workflow_enhanced_mode and set_workflow_enhanced_mode.
void register_enhanced_mode_commands(CommandRegistry& registry, app::enhanced::ModeDeps deps);

}  // namespace velkor::shell::enhanced
