#include "src/commands/config_settings.hpp"

#include <memory>
#include <stdexcept>
#include <tuple>

#include "config/agent_bindings.hpp"
#include "config/model_fields.hpp"
#include "config/refine_threshold.hpp"
#include "core/command_registry.hpp"
#include "core/texts.hpp"
#include "src/commands/record_answer.hpp"

namespace velkor::shell {
namespace {

// The transport argument: one of the three names, else the dispatcher refuses the call.
struct TransportArg {
  static constexpr std::string_view kCommandTypeName = "TransportKind";
  TransportKind kind = TransportKind::ChatCompletions;

  friend void from_json(const Json& j, TransportArg& out) {
    auto kind = TransportKind::from_json(j);
    if (!kind) throw std::invalid_argument(kind.error().detail());
    out.kind = *kind;
  }
};

struct ProviderArgs {
  std::string provider;
  static constexpr auto kArgs = std::tuple{command_arg("provider", &ProviderArgs::provider)};
};

struct ContextWindowArgs {
  std::string provider;
  std::string model;
  std::uint64_t contextWindow = 0;
  static constexpr auto kArgs = std::tuple{command_arg("provider", &ContextWindowArgs::provider),
                                           command_arg("model", &ContextWindowArgs::model),
                                           command_arg("contextWindow", &ContextWindowArgs::contextWindow)};
};

struct VisionArgs {
  std::string provider;
  std::string model;
  bool supportsVision = false;
  static constexpr auto kArgs = std::tuple{command_arg("provider", &VisionArgs::provider),
                                           command_arg("model", &VisionArgs::model),
                                           command_arg("supportsVision", &VisionArgs::supportsVision)};
};

struct ImageGenerationArgs {
  std::string provider;
  std::string model;
  bool supportsImageGeneration = false;
  static constexpr auto kArgs =
      std::tuple{command_arg("provider", &ImageGenerationArgs::provider), command_arg("model", &ImageGenerationArgs::model),
                 command_arg("supportsImageGeneration", &ImageGenerationArgs::supportsImageGeneration)};
};

struct TransportArgs {
  std::string provider;
  std::string model;
  std::optional<TransportArg> transport;
  static constexpr auto kArgs = std::tuple{command_arg("provider", &TransportArgs::provider),
                                           command_arg("model", &TransportArgs::model),
                                           command_arg("transport", &TransportArgs::transport)};
};

struct EffortArgs {
  std::string provider;
  std::optional<std::string> effort;
  static constexpr auto kArgs =
      std::tuple{command_arg("provider", &EffortArgs::provider), command_arg("effort", &EffortArgs::effort)};
};

struct AgentModelArgs {
  std::string agent;
  std::string model;
  std::optional<std::string> provider;
  static constexpr auto kArgs = std::tuple{command_arg("agent", &AgentModelArgs::agent),
                                           command_arg("model", &AgentModelArgs::model),
                                           command_arg("provider", &AgentModelArgs::provider)};
};

struct RefineArgs {
  std::optional<double> forceThreshold;
  static constexpr auto kArgs = std::tuple{command_arg("forceThreshold", &RefineArgs::forceThreshold)};
};

}  // namespace

void register_config_settings_commands(CommandRegistry& registry, ConfigSettingsDeps deps) {
  auto s = std::make_shared<ConfigSettings>(std::move(deps));
  registry.add_typed<ContextWindowArgs>("set_model_context_window",
                                        [s](ContextWindowArgs a) {
    return s->set_model_context_window({.provider = std::move(a.provider), .model = std::move(a.model), .context_window = a.contextWindow});
  });
  registry.add_typed<VisionArgs>("set_model_supports_vision", [s](VisionArgs a) {
    return s->set_capability("set_model_supports_vision", "supports_vision", render(TextCode::SettingsVisionLabel),
                             a.provider, a.model, a.supportsVision);
  });
  registry.add_typed<ImageGenerationArgs>("set_model_supports_image_generation", [s](ImageGenerationArgs a) {
    return s->set_capability("set_model_supports_image_generation", "supports_image_generation",
                             render(TextCode::SettingsImageGenerationLabel), a.provider, a.model,
                             a.supportsImageGeneration);
  });
  registry.add_typed<TransportArgs>("set_model_transport", [s](TransportArgs a) {
    std::optional<TransportKind> kind;
    if (a.transport) kind = a.transport->kind;
    return s->set_model_transport({.provider = std::move(a.provider), .model = std::move(a.model), .transport = kind});
  });
  registry.add_typed<EffortArgs>("set_reasoning_effort", [s](EffortArgs a) {
    return s->set_reasoning_effort({.provider = std::move(a.provider), .effort = std::move(a.effort)});
  });
  registry.add_typed<ProviderArgs>("clear_provider_models", [s](ProviderArgs a) { return s->clear_provider_models(a.provider); });
  registry.add_typed<ProviderArgs>("clear_provider_api_key",
                                   [s](ProviderArgs a) { return s->clear_provider_api_key(a.provider); });
  registry.add_typed<ProviderArgs>("get_provider_base_url", [s](ProviderArgs a) { return s->get_provider_base_url(a.provider); });
  registry.add_typed<ProviderArgs>("get_reasoning_effort", [s](ProviderArgs a) { return s->get_reasoning_effort(a.provider); });
  registry.add_typed<NoArgs>("get_agent_models", [s](NoArgs) { return s->get_agent_models(); });
  registry.add_typed<AgentModelArgs>("set_agent_model", [s](AgentModelArgs a) {
    return s->set_agent_model({.agent = std::move(a.agent), .model = std::move(a.model), .provider = std::move(a.provider)});
  });
  registry.add_typed<NoArgs>("get_session_refine_config",
                             [s](NoArgs) -> SettingsResult<RecordAnswer<config::model_fields::kRefineConfigRec>> {
    auto threshold = s->get_session_refine_config();
    if (!threshold) return std::unexpected(std::move(threshold.error()));
    return RecordAnswer<config::model_fields::kRefineConfigRec>{{.force_threshold = *threshold}};
  });
  registry.add_typed<RefineArgs>("set_session_refine_config",
                                 [s](RefineArgs a) { return s->set_session_refine_config({.force_threshold = a.forceThreshold}); });
  registry.add_typed<NoArgs>("get_tool_permissions", [s](NoArgs) { return s->get_tool_permissions(); });
}

}  // namespace velkor::shell
