/*
 * Turns one settings snapshot into a plan that later questions about roles are answered from. The
 * shorter overload takes the snapshot and passes it on with its registry; the longer one resolves
 * the roles. It fills in the plan's registry, file tree and pinned configuration before the loop,
 * because the role lookups read them from the plan. The first binding that fails ends the call
 * with its error, so no partial plan comes back.
 */
#include "app/model_settings/model_plan.hpp"

#include <variant>

#include "agent/context_window.hpp"
#include "app/config_file_tree.hpp"
#include "app/model_settings/llm.hpp"
#include "app/settings_service.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_source.hpp"

namespace velkor::app::llm_config {

const RoleModel& ModelPlan::role(std::string_view name) const {
  for (const auto& r : roles) {
    if (r.role == name) return r;
  }
  // With leader and exec planned, asking for custom gives the leader's entry; front() needs at
  // least one role.
  return roles.front();
}

bool ModelPlan::images_seen(std::string_view name) const { return role(name).takes_images || vision_model_bound; }

SettingsResult<ModelPlan> plan_models(const SettingsService& settings, const std::vector<std::string>& roles) {
  // Held in a local so that the registry reference below stays valid and both arguments come from
  // the same snapshot.
  const auto reading = settings.current();
  const auto& registry = reading->config->registry;
  if (!registry) return std::unexpected(ModelSettingsError::about(ModelSettingsCode::ConfigNotLoaded, {}, registry.error().to_string()));
  return plan_models(*reading, settings.config_source()->location(), *registry, roles);
}

SettingsResult<ModelPlan> plan_models(const SettingsSnapshot& reading, const config::ConfigLocation& where,
                                      config::ModelRegistry registry, const std::vector<std::string>& roles) {
  ModelPlan plan;
  plan.registry = std::move(registry);
  plan.config_file = reading.config_file;
  plan.config = config::ConfigSource::pinned(where, reading.config);
  plan.vision_model_bound = std::holds_alternative<config::VisionCapability>(config::resolve_vision_strategy_for(plan.registry));
  for (const auto& name : roles) {
    auto binding = effective_model_binding(*plan.config_file, plan.registry, name);
    if (!binding) return std::unexpected(std::move(binding.error()));
    RoleModel r{.role = name, .provider = binding->provider, .model = binding->model};
    // A binding keeps an alias as it was written; the requests name the entry's id.
    if (auto entry = plan.registry.find_named_entry(r.provider, r.model)) r.model = entry->model->id;
    const std::optional<std::string> segment = binding->provider;
    r.takes_images = config::resolve_capability(plan.registry, segment, r.model, false, &config::ModelEntry::supports_vision);
    // The window and output limit come from the pinned configuration, so a registry passed in by
    // the caller affects them only through the provider and model id resolved above.
    r.context_window = agent::try_get_context_window_for(r.model, r.provider, plan.config);
    r.output_limit = config::resolve_max_output_tokens(r.model, segment, plan.config);
    plan.roles.push_back(std::move(r));
  }
  return plan;
}

}  // namespace velkor::app::llm_config
