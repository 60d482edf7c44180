#pragma once
// The model configuration as the running application uses it: which provider segment and model an agent
// role uses, a segment's base address, kind and sign-in state, the start-up load of the active
// connection, and the frontend commands that read the configuration or switch the active model.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"
#include "core/model_types.hpp"

namespace velkor {
class CommandRegistry;
}
namespace velkor::agent {
class EventEmitter;
}

namespace velkor::shell {
class AppState;
struct LlamaConfig;
}  // namespace velkor::shell

namespace velkor::shell::llm_config {

class MetadataDiscovery;

// The binding an agent mode runs with: its role's, else (for a mode other than the leader) the leader's.
// The messages: "no model configured for mode '…'", "model '…' has multiple providers; provider binding is
// required", "model '…' not found".
std::expected<config::MainBinding, std::string> effective_model_binding(const std::filesystem::path& path,
                                                                        const config::ModelRegistry& registry,
                                                                        std::string_view mode);
std::string effective_model(const std::filesystem::path& path, const config::ModelRegistry& registry,
                            std::string_view mode);

// The explicit address, else the segment's stored one, else the fallback (each trimmed, blanks skipped);
// the custom provider's placeholder address counts as none.
std::optional<std::string> resolve_effective_base_url(const config::ConfigLocation& where,
                                                      std::optional<std::string_view> explicit_url,
                                                      std::string_view segment,
                                                      std::optional<std::string_view> fallback);

// The segment's declared kind, else the kind whose id is the name, else custom.
ProviderKind provider_kind_for_segment(const config::ConfigLocation& where, std::string_view segment);

// Whether the segment signs in by OAuth and that sign-in is usable.
bool oauth_segment(AppState& state, std::string_view segment);
// Whether requests to the segment can be authenticated: its usable sign-in when it has an `oauth` table,
// else `key_acceptable`.
bool authentication_ready(AppState& state, std::string_view segment, bool key_acceptable);

// The context window the configuration (an entry's positive `context_window`) or the built-in table knows
// for the model under that segment; none for an empty segment name.
std::optional<std::uint64_t> known_context_window(const config::ConfigLocation& where, std::string_view model,
                                                  std::string_view provider);

// Fills the active connection from the configuration-override file at start-up; leaves it alone when the
// file is missing or names nothing usable.
void load_llm_config_from_disk(AppState& state);

// What the commands reach outside the state: the agent-event sink of the windows (and phone), the heads-up
// display, and the model-metadata discovery. Each may be left empty: nothing is sent then.
struct LlmCommandPorts {
  std::function<std::shared_ptr<agent::EventEmitter>()> agent_events;
  std::function<void(std::string text, std::string phase)> hud;
  std::shared_ptr<MetadataDiscovery> discovery;
  // Called once a configure or switch has taken effect, for the parts of the program that build their own
  // model clients from the file (the workflow engine's chat steps and scoped edits).
  std::function<void()> models_changed;
};

// Registers the model-configuration commands (status, current configuration, effective model, context
// queries, model lists, the provider catalogue, configure and switch). `state` must outlive the registry.
void register_llm_commands(CommandRegistry& registry, AppState& state, LlmCommandPorts ports = {});

}  // namespace velkor::shell::llm_config
