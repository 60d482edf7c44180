#include "app/refine_deps.hpp"

#include <memory>
#include <optional>

#include "app/application.hpp"
#include "app/model_settings/llm.hpp"
#include "app/run/run_service.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "llm/providers/registry.hpp"

namespace velkor::app {

interaction::RefineDeps application_refine_deps(const Services& services,
                                                const std::shared_ptr<run::RunService>& runs,
                                                const Automation& automation, const Conversations& conversations) {
  interaction::RefineDeps refine;
  refine.claim_stage = [&runs]() -> std::optional<StageLease> {
    if (!runs) return std::nullopt;
    return runs->claim_stage();
  };
  refine.gate = automation.gate();
  refine.shelf = conversations.shelf();
  refine.runner_slot = conversations.refine_runner();
  refine.turns = conversations.refine_turns();
  // The connection of the model the mode runs on, from the published configuration a run reads: the
  // address its transport connects to, so a segment that leaves it to the provider's default (a local
  // model's, say) is judged by that default.
  refine.connection = [settings = services.settings](shelf::AgentKind kind) -> std::optional<interaction::RefineConnection> {
    const auto reading = settings->current();
    const auto& registry = reading->config->registry;
    if (!registry || !reading->config_file) return std::nullopt;
    auto binding = llm_config::effective_model_binding(*reading->config_file, *registry,
                                                       kind == shelf::AgentKind::Workflow ? "workflow" : "leader");
    if (!binding) return std::nullopt;
    const config::ProviderConfig* segment = registry->provider_named(binding->provider);
    if (segment == nullptr) return std::nullopt;
    const auto provider = llm::ProviderRegistry::builtin().get(segment->provider_type.id());
    return interaction::RefineConnection{.base_url = provider ? provider->base_url_for(*segment) : segment->base_url,
                                         .timeout_secs = segment->timeout_secs,
                                         .provider_kind = segment->provider_type};
  };
  refine.clear_run_flags = [&runs] {
    if (runs) runs->clear_run_flags();
  };
  return refine;
}

}  // namespace velkor::app
