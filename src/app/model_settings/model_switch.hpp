#pragma once
// Changing the active model: the configuration dialog's save (`configure_llm`), the model switch
// (`switch_model`) and the switch's context-window guard, which the phone routes reuse.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/model_settings/llm.hpp"

namespace velkor::app::llm_config {

// The configuration dialog's save.
struct ConfigureRequest {
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_window;
};

// A switch of an agent role (the leader when `mode` is none or not a role) to a provider's model.
struct SwitchRequest {
  std::string model;
  std::string provider;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> mode;
};

// Refuses a switch of the leader to a model whose context window the current conversation would fill
// beyond the refine threshold of that window. Passes when the window or the usage is unknown. Reads only.
[[nodiscard]] SettingsResult<void> ensure_switch_within_context_window(const ModelSettingsDeps& deps,
                                                                                 std::string_view provider,
                                                                                 std::string_view model);

// configure_llm: stores the key, model and address in the configuration, binds the leader to the model and
// makes it the active connection. Answers "LLM configured: provider=…, model=…".
[[nodiscard]] SettingsResult<std::string> configure_llm(const ModelSettingsDeps& deps,
                                                                    const LlmCommandPorts& ports, ConfigureRequest a);
// switch_model: binds the role to the model (the leader's switch passes the context-window guard first)
// and makes it the active connection. Answers "Switched to: provider=…, model=…".
[[nodiscard]] SettingsResult<std::string> switch_model(const ModelSettingsDeps& deps,
                                                                   const LlmCommandPorts& ports, SwitchRequest a);

}  // namespace velkor::app::llm_config
