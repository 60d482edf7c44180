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

#include <vector>

#include "app/model_settings/current_config.hpp"
#include "app/model_settings/settings_error.hpp"
#include "config/config_loader.hpp"
#include "config/provider_listing.hpp"
#include "core/model_types.hpp"
#include "session/session_text.hpp"
#include "utils/json.hpp"

namespace velkor::agent {
class EventEmitter;
}
namespace velkor::config {
class AuthStateCache;
struct ConfigSnapshot;
struct ProviderOAuth;
}

namespace velkor::llm {
class OpencodeSession;
}  // namespace velkor::llm

namespace velkor::app {
class AgentAccess;
struct ConfigFileTree;
struct LlamaConfig;
class ModelState;
class SettingsService;
}  // namespace velkor::app

namespace velkor::app::llm_config {

class MetadataDiscovery;

// What the model-settings rules read and change. The referenced owners outlive every user of these deps.
// The rules read the model configuration from the published settings snapshot only; the commands that
// edit it write the file through `where` (under its locks), which the next snapshot reading picks up.
struct ModelSettingsDeps {
  // The configuration the program reads, with its write lock, and its published snapshot.
  config::ConfigLocation where;
  std::shared_ptr<SettingsService> settings;
  // providers.toml of the configuration folder: where bindings go while no configuration file exists.
  std::filesystem::path override_path;
  // The sign-in state of OAuth segments.
  std::shared_ptr<config::AuthStateCache> auth;
  // The owner of the active connection and its context limit.
  ModelState& model;
  // The live agents (the switch guard measures the running leader's conversation).
  AgentAccess& agents;
  // The backed-up conversation the switch guard measures when no leader runs, asked of its owner (the run
  // side) at the time of the switch; none when there is none.
  std::function<std::optional<session::SessionText>()> backed_up_conversation;
  // The installation's OpenCode Go session, named by the checks' requests as by the conversations'.
  std::shared_ptr<const llm::OpencodeSession> opencode;

  // The file the commands write: the configuration in use, `override_path` while none exists (written
  // beside the file in use, it would be searched first and hide every provider that file holds).
  std::filesystem::path file_to_write() const;
};

// The binding an agent mode runs with: its role's, else (for a mode other than the leader) the leader's,
// else the configuration's default model.
// Refused with NoModelForMode, AmbiguousModel or ModelNotFound.
// The `[agent_models]` and `[last_model]` tables come from `file` (the settings snapshot's tree).
SettingsResult<config::MainBinding> effective_model_binding(const ConfigFileTree& file,
                                                            const config::ModelRegistry& registry,
                                                            std::string_view mode);
std::string effective_model(const ConfigFileTree& file, const config::ModelRegistry& registry, std::string_view mode);


// The explicit address, else the segment's stored one, else the fallback (each trimmed, blanks skipped);
// the custom provider's placeholder address counts as none.
std::optional<std::string> resolve_effective_base_url(const config::ConfigSnapshot& config,
                                                      std::optional<std::string_view> explicit_url,
                                                      std::string_view segment,
                                                      std::optional<std::string_view> fallback);

// The segment's declared kind in the configuration `config`, else the kind whose id is the name, else custom.
ProviderKind provider_kind_for_segment(const config::ConfigSnapshot& config, std::string_view segment);

// Whether requests of the kind go out without a credential: a built-in provider that declares no credential
// header (a model server on the user's own machine) takes no key.
bool sends_no_credential(ProviderKind kind);

// Whether the segment signs in by OAuth and that sign-in is usable.
bool oauth_segment(const ModelSettingsDeps& deps, std::string_view segment);
// Whether requests to the segment can be authenticated: its usable sign-in when it has an `oauth` table,
// else `key_acceptable`.
bool authentication_ready(const ModelSettingsDeps& deps, std::string_view segment, bool key_acceptable);

// Fills the active connection, while none is held, from the configuration in use at start-up; leaves it
// alone when there is none or it names nothing usable.
void load_llm_config_from_disk(const ModelSettingsDeps& deps);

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

// ---- what the model-configuration commands answer ----

// is_llm_configured: whether the held connection can authenticate; without one, the first usable segment
// of the configuration becomes the held connection first.
[[nodiscard]] SettingsResult<bool> is_llm_configured(const ModelSettingsDeps& deps);
// get_current_config: provider, model, base_url, has_key, api_key_hint (the last four characters behind a
// mask) and the configured providers; never the key.
// Nothing when no connection is held or configured.
[[nodiscard]] SettingsResult<std::optional<CurrentConfig>> get_current_config(const ModelSettingsDeps& deps);
void to_json(Json& j, const CurrentConfig& c);
// get_effective_model: the model the agent mode runs with; empty when none resolves.
[[nodiscard]] SettingsResult<std::string> get_effective_model(const ModelSettingsDeps& deps,
                                                                          std::string_view mode);
// get_context_limit: tokens the active model accepts; 0 when none is known.
[[nodiscard]] SettingsResult<std::uint64_t> get_context_limit(const ModelSettingsDeps& deps);
// get_provider_context: {"model", "provider"} of the mode's binding.
[[nodiscard]] SettingsResult<config::MainBinding> get_provider_context(const ModelSettingsDeps& deps, std::string_view mode);
// get_default_model: the configuration's default model (the environment's without a file).
[[nodiscard]] SettingsResult<std::string> get_default_model(const ModelSettingsDeps& deps);
// list_models: every segment's models with their figures.
[[nodiscard]] SettingsResult<std::vector<ModelInfo>> list_models(const ModelSettingsDeps& deps);
// The rows as the pages read them.
Json model_rows_json(const std::vector<ModelInfo>& rows);
// get_supported_providers: the built-in providers, then the configuration's custom-family segments.
std::vector<config::ProviderListing> supported_providers(const ModelSettingsDeps& deps);

// A segment's `oauth` table as the settings page shows it: configured, logged_in, needs_login, expires_at,
// scopes, authorize_url, token_url, client_id, redirect_port, use_pkce (never a token).
config::ProviderOauthSummary oauth_summary(const config::ProviderOAuth& oauth);
// A provider row as the pages read it.
Json provider_row_json(const config::ProviderListing& row);
// The built-in custom provider's placeholder address, which never counts as a base address.
const std::string& custom_placeholder_base_url();

}  // namespace velkor::app::llm_config
