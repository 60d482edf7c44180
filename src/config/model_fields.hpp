#pragma once
// The descriptions of the model-configuration records, each said once: the records of the file
// (a provider segment, its model entries, their options, a segment's sign-in, the capability bindings and
// the decision services), which config/toml_records.hpp reads, checks and writes as TOML from these
// rows, and the records the settings commands answer: a model with its figures (core/model_types.hpp),
// the agent-role bindings (config/agent_bindings.hpp), the capability bindings and the vision choice
// (config/capability_resolution.hpp), a mode's binding and the forced-refine threshold
// (config/refine_threshold.hpp), written and typed for the pages from here.
//
// A row of a file record holds its key (which is its JSON key too), its type (the codec: what a value may
// be, the range of a number, the set of a choice), its default (the member's initialiser), whether the
// file must hold it (Presence::Need) and whether the writer writes it when it holds its default (Put).
// The order of the rows is the order an inline-array record fills its keys in. Include from .cpp files
// (and the page type generator).

#include "config/agent_bindings.hpp"
#include "config/capability_resolution.hpp"
#include "core/json_fields.hpp"
#include "config/model_registry.hpp"
#include "config/refine_threshold.hpp"
#include "core/model_types.hpp"

namespace velkor::config::model_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// The page's type of a choice named by its ids: "a" | "b" | ...
template <typename Kind>
std::string id_union() {
  std::string out;
  for (const auto v : Kind::kAll) out += (out.empty() ? "\"" : " | \"") + std::string(Kind(v).id()) + "\"";
  return out;
}

// A wire transport by its id.
struct Transport {
  using V = TransportKind;
  static Json write(V v) { return std::string(v.id()); }
  static std::string ts(TsSide) { return id_union<TransportKind>(); }
};

// A provider kind by its id.
struct ProviderType {
  using V = ProviderKind;
  static Json write(V v) { return std::string(v.id()); }
  static std::string ts(TsSide) { return id_union<ProviderKind>(); }
};

// Where an entry came from, by its id ("auto", "manual").
struct Source {
  using V = ModelSource;
  static Json write(V v) { return std::string(model_source_id(v)); }
  static std::string ts(TsSide) { return "\"auto\" | \"manual\""; }
};

// ---- the records of the file ----

inline constexpr auto kResponseOptionsRec = record<ResponseOptions>(
    "ResponseOptions", "ResponseOptions",
    field<Opt<Flag>>("store", &ResponseOptions::store, Presence::Default, Put::IfSet),
    field<Flag>("developer_role", &ResponseOptions::developer_role, Presence::Default),
    field<Opt<Text>>("tool_namespace", &ResponseOptions::tool_namespace, Presence::Default, Put::IfSet),
    field<Flag>("require_completed", &ResponseOptions::require_completed, Presence::Default),
    field<List<Text>>("forbidden_fields", &ResponseOptions::forbidden_fields, Presence::Default));

// The tokens may be in the stored-secret form. `ca_file` is no key: it is set for test builds only.
inline constexpr auto kProviderOAuthRec = record<ProviderOAuth>(
    "ProviderOAuth", "ProviderOAuth",
    field<Opt<Text>>("account_ref", &ProviderOAuth::account_ref, Presence::Default, Put::IfSet),
    field<Text>("credential_file", &ProviderOAuth::credential_file, Presence::Default),
    field<TextMap>("extra_authorize_params", &ProviderOAuth::extra_authorize_params, Presence::Default),
    field<TextMap>("extra_token_params", &ProviderOAuth::extra_token_params, Presence::Default),
    field<Flag>("verify_id_token", &ProviderOAuth::verify_id_token, Presence::Default),
    field<Text>("jwks_url", &ProviderOAuth::jwks_url, Presence::Default),
    field<Text>("issuer", &ProviderOAuth::issuer, Presence::Default),
    field<Flag>("dynamic_client_registration", &ProviderOAuth::dynamic_client_registration, Presence::Default),
    field<List<Text>>("required_scopes", &ProviderOAuth::required_scopes, Presence::Default),
    field<Text>("authorize_url", &ProviderOAuth::authorize_url), field<Text>("token_url", &ProviderOAuth::token_url),
    field<Text>("client_id", &ProviderOAuth::client_id),
    field<Text>("scopes", &ProviderOAuth::scopes, Presence::Default),
    field<Flag>("use_pkce", &ProviderOAuth::use_pkce, Presence::Default),
    field<Opt<U16>>("redirect_port", &ProviderOAuth::redirect_port, Presence::Default, Put::IfSet),
    field<Text>("access_token", &ProviderOAuth::access_token, Presence::Default),
    field<Text>("refresh_token", &ProviderOAuth::refresh_token, Presence::Default),
    field<Opt<I64>>("expires_at", &ProviderOAuth::expires_at, Presence::Default, Put::IfSet));

// A new entry is written with its id, streaming and source; the rest only where it holds more than the default.
inline constexpr auto kModelEntryRec = record<ModelEntry>(
    "ModelEntry", "ModelEntry", field<Text>("id", &ModelEntry::id),
    field<Opt<Transport>>("transport", &ModelEntry::transport, Presence::Default, Put::IfSet),
    field<Opt<Record<kResponseOptionsRec>>>("responses", &ModelEntry::responses, Presence::Default, Put::IfSet),
    field<List<Text>>("alias", &ModelEntry::alias, Presence::Default, Put::IfNotEmpty),
    field<Opt<U32>>("max_tokens", &ModelEntry::max_tokens, Presence::Default, Put::IfSet),
    field<Opt<U64>>("context_window", &ModelEntry::context_window, Presence::Default, Put::IfSet),
    field<Flag>("supports_streaming", &ModelEntry::supports_streaming, Presence::Default),
    field<Flag>("supports_vision", &ModelEntry::supports_vision, Presence::Default, Put::IfNotDefault),
    field<Flag>("supports_audio", &ModelEntry::supports_audio, Presence::Default, Put::IfNotDefault),
    field<Flag>("supports_image_generation", &ModelEntry::supports_image_generation, Presence::Default,
                Put::IfNotDefault),
    field<List<Text>>("reasoning_efforts", &ModelEntry::reasoning_efforts, Presence::Default, Put::IfNotEmpty),
    field<Opt<Text>>("default_effort", &ModelEntry::default_effort, Presence::Default, Put::IfSet),
    field<Opt<F64>>("cost_per_million_in", &ModelEntry::cost_per_million_in, Presence::Default, Put::IfSet),
    field<Opt<F64>>("cost_per_million_out", &ModelEntry::cost_per_million_out, Presence::Default, Put::IfSet),
    field<Source>("source", &ModelEntry::source, Presence::Default),
    field<Opt<Text>>("context_window_source", &ModelEntry::context_window_source, Presence::Default, Put::IfSet));

inline constexpr auto kProviderConfigRec = record<ProviderConfig>(
    "ProviderConfig", "ProviderConfig", field<Text>("name", &ProviderConfig::name),
    field<ProviderType>("provider_type", &ProviderConfig::provider_type),
    field<Text>("api_key", &ProviderConfig::api_key),
    field<Text>("base_url", &ProviderConfig::base_url, Presence::Default, Put::IfNotEmpty),
    field<Text>("auth_header", &ProviderConfig::auth_header, Presence::Default, Put::IfNotEmpty),
    field<Text>("auth_prefix", &ProviderConfig::auth_prefix, Presence::Default, Put::IfNotEmpty),
    field<U64>("timeout_secs", &ProviderConfig::timeout_secs, Presence::Default, Put::IfNotDefault),
    field<List<Record<kModelEntryRec>>>("models", &ProviderConfig::models, Presence::Default),
    field<Opt<Text>>("reasoning_effort", &ProviderConfig::reasoning_effort, Presence::Default, Put::IfSet),
    field<TextMap>("extra_headers", &ProviderConfig::extra_headers, Presence::Default, Put::IfNotEmpty),
    field<Opt<Record<kProviderOAuthRec>>>("oauth", &ProviderConfig::oauth, Presence::Default, Put::IfSet));

// The `[dravik]` and `[sovel]` tables: the same keys, their own defaults.
inline constexpr auto kDecisionServiceRec = record<DecisionServiceConfig>(
    "DecisionServiceConfig", "DecisionServiceConfig",
    field<Flag>("enabled", &DecisionServiceConfig::enabled, Presence::Default),
    field<Text>("api_key", &DecisionServiceConfig::api_key, Presence::Default),
    field<Text>("base_url", &DecisionServiceConfig::base_url, Presence::Default),
    field<Text>("model", &DecisionServiceConfig::model, Presence::Default),
    field<U64>("timeout_ms", &DecisionServiceConfig::timeout_ms, Presence::Default),
    field<U32>("max_retries", &DecisionServiceConfig::max_retries, Presence::Default),
    field<Flag>("fallback_to_primary_model", &DecisionServiceConfig::fallback_to_primary_model, Presence::Default));

// The `[capabilities]` table: each capability's model and segment, the web search source, the chat
// agent's step bound. The settings page is shown them beside the main model (kCapabilitiesRec).
inline constexpr auto kCapabilityTableRec = record<Capabilities>(
    "Capabilities", "Capabilities", field<Text>("vision", &Capabilities::vision, Presence::Default),
    field<Text>("vision_provider", &Capabilities::vision_provider, Presence::Default),
    field<Text>("stt", &Capabilities::stt, Presence::Default),
    field<Text>("stt_provider", &Capabilities::stt_provider, Presence::Default),
    field<Text>("tts", &Capabilities::tts, Presence::Default),
    field<Text>("tts_provider", &Capabilities::tts_provider, Presence::Default),
    field<Text>("voice", &Capabilities::voice, Presence::Default),
    field<Text>("voice_provider", &Capabilities::voice_provider, Presence::Default),
    field<Text>("image_generation", &Capabilities::image_generation, Presence::Default),
    field<Text>("image_generation_provider", &Capabilities::image_generation_provider, Presence::Default),
    field<Text>("video_generation", &Capabilities::video_generation, Presence::Default),
    field<Text>("video_generation_provider", &Capabilities::video_generation_provider, Presence::Default),
    field<Text>("web_search_source", &Capabilities::web_search_source, Presence::Default),
    field<Opt<U32>>("chat_agent_max_iterations", &Capabilities::chat_agent_max_iterations, Presence::Default));

// ---- the records the settings commands answer ----

// The prices are left out where neither the entry nor the catalogue knows them.
inline constexpr auto kModelInfoRec = record<ModelInfo>(
    "ModelInfo", "", field<Text>("id", &ModelInfo::id), field<Opt<Transport>>("transport", &ModelInfo::transport),
    field<Text>("provider", &ModelInfo::provider), field<List<Text>>("alias", &ModelInfo::alias),
    field<Flag>("supports_streaming", &ModelInfo::supports_streaming),
    field<Flag>("supports_vision", &ModelInfo::supports_vision),
    field<Flag>("supports_audio", &ModelInfo::supports_audio),
    field<Flag>("supports_image_generation", &ModelInfo::supports_image_generation),
    field<Opt<U64>>("context_window", &ModelInfo::context_window),
    field<List<Text>>("reasoning_efforts", &ModelInfo::reasoning_efforts),
    field<Opt<Text>>("default_effort", &ModelInfo::default_effort),
    field<Opt<F64>>("cost_per_million_in", &ModelInfo::cost_per_million_in, Presence::Option, Put::IfSet),
    field<Opt<F64>>("cost_per_million_out", &ModelInfo::cost_per_million_out, Presence::Option, Put::IfSet),
    field<Text>("source", &ModelInfo::source));

// Each role's model and segment in kAgentRoles' order; an empty text is unbound.
inline constexpr auto kAgentModelsRec = record<AgentModels>(
    "AgentModels", "", field<Text>("leader", &AgentModels::leader),
    field<Text>("leader_provider", &AgentModels::leader_provider), field<Text>("workflow", &AgentModels::workflow),
    field<Text>("workflow_provider", &AgentModels::workflow_provider), field<Text>("exec", &AgentModels::exec),
    field<Text>("exec_provider", &AgentModels::exec_provider), field<Text>("custom", &AgentModels::custom),
    field<Text>("custom_provider", &AgentModels::custom_provider));

// The capability table as stored, after the main model.
inline constexpr auto kCapabilitiesRec = ::velkor::records::extend<CapabilitiesView>(
    "CapabilityBindings", "", kCapabilityTableRec, field<Text>("model", &CapabilitiesView::model));

inline constexpr auto kVisionResolutionRec = record<VisionResolution>(
    "VisionResolution", "", field<Text>("strategy", &VisionResolution::strategy),
    field<Text>("model", &VisionResolution::model), field<Text>("provider", &VisionResolution::provider),
    field<Text>("leader_model", &VisionResolution::leader_model));

// The model and segment an agent mode runs with.
inline constexpr auto kModeBindingRec = record<MainBinding>("ModeBinding", "", field<Text>("model", &MainBinding::model),
                                                            field<Text>("provider", &MainBinding::provider));

inline constexpr auto kRefineConfigRec = record<RefineConfigView>(
    "SessionRefineConfig", "", field<F64>("force_threshold", &RefineConfigView::force_threshold),
    field<F64>("force_min", &RefineConfigView::force_min), field<F64>("force_max", &RefineConfigView::force_max));

}  // namespace velkor::config::model_fields
