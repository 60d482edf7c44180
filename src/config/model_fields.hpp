#pragma once
// The descriptions of the model-configuration records the settings commands answer: a model with its
// figures (core/model_types.hpp), the agent-role bindings (config/agent_bindings.hpp), the capability
// bindings and the vision choice (config/capability_resolution.hpp), a mode's binding and the forced-refine
// threshold (config/refine_threshold.hpp): written and typed
// for the pages from here. Include from .cpp files (and the page type generator).

#include "config/agent_bindings.hpp"
#include "config/capability_resolution.hpp"
#include "core/json_fields.hpp"
#include "config/refine_threshold.hpp"
#include "core/model_types.hpp"

namespace velkor::config::model_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// A wire transport by its id.
struct Transport {
  using V = TransportKind;
  static Json write(V v) { return std::string(v.id()); }
  static std::string ts(TsSide) {
    std::string out;
    for (const auto v : TransportKind::kAll) out += (out.empty() ? "\"" : " | \"") + std::string(TransportKind(v).id()) + "\"";
    return out;
  }
};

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

// The members are the base's: their pointers are named as the view's.
template <typename C>
constexpr auto view_field(std::string_view key, typename C::V CapabilitiesView::*member) {
  return field<C, CapabilitiesView>(key, member);
}

inline constexpr auto kCapabilitiesRec = record<CapabilitiesView>(
    "CapabilityBindings", "", view_field<Text>("model", &CapabilitiesView::model),
    view_field<Text>("vision", &CapabilitiesView::vision),
    view_field<Text>("vision_provider", &CapabilitiesView::vision_provider),
    view_field<Text>("stt", &CapabilitiesView::stt), view_field<Text>("stt_provider", &CapabilitiesView::stt_provider),
    view_field<Text>("tts", &CapabilitiesView::tts), view_field<Text>("tts_provider", &CapabilitiesView::tts_provider),
    view_field<Text>("voice", &CapabilitiesView::voice),
    view_field<Text>("voice_provider", &CapabilitiesView::voice_provider),
    view_field<Text>("image_generation", &CapabilitiesView::image_generation),
    view_field<Text>("image_generation_provider", &CapabilitiesView::image_generation_provider),
    view_field<Text>("video_generation", &CapabilitiesView::video_generation),
    view_field<Text>("video_generation_provider", &CapabilitiesView::video_generation_provider),
    view_field<Text>("web_search_source", &CapabilitiesView::web_search_source),
    view_field<Opt<U32>>("chat_agent_max_iterations", &CapabilitiesView::chat_agent_max_iterations));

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
