#include "app/refine_deps.hpp"

#include <memory>
#include <optional>

#include "app/application.hpp"
#include "app/run/run_service.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"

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
  // The main model's connection, from the published configuration a run reads.
  refine.connection = [settings = services.settings]() -> std::optional<interaction::RefineConnection> {
    const auto& registry = settings->current()->config->registry;
    if (!registry) return std::nullopt;
    auto binding = registry->resolve_main_binding();
    if (!binding) return std::nullopt;
    const config::ProviderConfig* provider = registry->provider_named(binding->provider);
    if (provider == nullptr) return std::nullopt;
    return interaction::RefineConnection{.base_url = provider->base_url, .timeout_secs = provider->timeout_secs};
  };
  refine.clear_run_flags = [&runs] {
    if (runs) runs->clear_run_flags();
  };
  return refine;
}

}  // namespace velkor::app
