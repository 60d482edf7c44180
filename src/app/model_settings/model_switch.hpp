#pragma once
// Changing the active model: the configuration dialog's save (`configure_llm`), the model switch
// (`switch_model`) and the switch's context-window guard, which the phone routes reuse.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/llama_config.hpp"
#include "app/model_settings/llm.hpp"
#include "config/provider_write.hpp"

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

// One change of a role's model: the file's edits, and the connection it makes active.
struct ModelEdit {
  std::filesystem::path file;
  config::ModelChoiceWrite choice;
  LlamaConfig settings;
};

// The change as one transaction: the file written once (nothing written when any part is refused), the
// settings snapshot published from it, `settings` made the active connection, and the change announced
// (models_changed, then the discovery). The running agents are not touched: the next run resolves its
// models from the snapshot. Answers the activation counter.
[[nodiscard]] SettingsResult<std::uint64_t> apply(const ModelSettingsDeps& deps, const LlmCommandPorts& ports,
                                                  const ModelEdit& edit);

// Refuses a switch of the leader to a model whose context window the current conversation would fill
// beyond the refine threshold of that window (the window the limit shows once the model is active).
// Passes when the window or the usage is unknown. Reads only.
[[nodiscard]] SettingsResult<void> ensure_switch_within_context_window(const ModelSettingsDeps& deps,
                                                                                 std::string_view provider,
                                                                                 std::string_view model);

// configure_llm: stores the key, model and address in the configuration, binds the leader to the model and
// makes it the active connection (one apply). Answers "LLM configured: provider=…, model=…".
[[nodiscard]] SettingsResult<std::string> configure_llm(const ModelSettingsDeps& deps,
                                                                    const LlmCommandPorts& ports, ConfigureRequest a);
// switch_model: binds the role to a model its segment lists (the leader's switch passes the context-window
// guard first) and makes it the active connection (one apply). Answers "Switched to: provider=…, model=…".
[[nodiscard]] SettingsResult<std::string> switch_model(const ModelSettingsDeps& deps,
                                                                   const LlmCommandPorts& ports, SwitchRequest a);

}  // namespace velkor::app::llm_config
