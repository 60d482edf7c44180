#pragma once
// The models a run talks to, resolved once as it begins, from one reading of the settings, by the rule of
// the models page (a role's model, else the leader's, else the configuration's default): each role's
// binding with what the run asks of it (whether it takes pictures, its context window and output limit),
// whether a vision model is bound, and the configuration the run's agents read, pinned to that reading. A
// settings change published while the run goes on is the next run's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model_settings/settings_error.hpp"
#include "config/model_registry.hpp"

namespace velkor::config {
class ConfigSource;
struct ConfigLocation;
}  // namespace velkor::config

namespace velkor::app {
class SettingsService;
struct SettingsSnapshot;
struct ConfigFileTree;
}  // namespace velkor::app

namespace velkor::app::llm_config {

struct RoleModel {
  std::string role;
  std::string provider;
  std::string model;
  bool takes_images = false;
  // None when neither the configuration nor the built-in table knows the model's window.
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint32_t> output_limit;
};

struct ModelPlan {
  // The roles asked for, in the order asked.
  std::vector<RoleModel> roles;
  config::ModelRegistry registry;
  // The tree the bindings were read from, with `registry`; never null.
  std::shared_ptr<const ConfigFileTree> config_file;
  // The configuration as it was read, for the agents of the run: it answers this reading to the end.
  std::shared_ptr<const config::ConfigSource> config;
  // A model bound in the configuration's capabilities reads pictures for one that takes none (the default
  // model's sight counts only for a role bound to it).
  bool vision_model_bound = false;

  // The role's model; a role not asked for answers the first.
  const RoleModel& role(std::string_view name) const;
  // Whether the pictures of a message reach a model that sees them when `name` answers it.
  bool images_seen(std::string_view name) const;
};

// Refused when the configuration did not load (ConfigNotLoaded) or a role's binding does not resolve (as
// effective_model_binding refuses it). `roles` is not empty.
[[nodiscard]] SettingsResult<ModelPlan> plan_models(const SettingsService& settings, const std::vector<std::string>& roles);
// The same over a reading already taken (`registry` its models, or those a caller reads in their place),
// the configuration pinned at `where`.
[[nodiscard]] SettingsResult<ModelPlan> plan_models(const SettingsSnapshot& reading, const config::ConfigLocation& where,
                                                    config::ModelRegistry registry, const std::vector<std::string>& roles);

}  // namespace velkor::app::llm_config
