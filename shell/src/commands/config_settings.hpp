#pragma once
// The window's adapter of the settings page's model-configuration commands: each decodes its arguments
// and calls the application layer's settings rules.

#include "app/model_settings/settings.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell {

// set_model_context_window, set_model_supports_vision, set_model_supports_image_generation,
// set_model_transport, set_reasoning_effort, clear_provider_models, clear_provider_api_key,
// get_provider_base_url, get_reasoning_effort, get_agent_models, set_agent_model,
// get_session_refine_config, set_session_refine_config, get_tool_permissions.
void register_config_settings_commands(CommandRegistry& registry, app::ConfigSettingsDeps deps);

}  // namespace velkor::shell
