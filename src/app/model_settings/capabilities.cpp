/*
 * Writes and reads the capability bindings. The two writers pick their target through the same
 * helper and leave the edit to the config layer, whose refusal they pass on as a settings error.
 * The two readers work on the current settings snapshot and write nothing: one answers the
 * bindings of the file's registry, the other works out which model reads images from the
 * snapshot's own registry.
 */
#include "app/model_settings/capabilities.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "app/settings_service.hpp"
#include "config/capability_bindings.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_file.hpp"
#include "config/config_source.hpp"
#include "config/model_fields.hpp"
#include "utils/log.hpp"

namespace velkor::app::llm_config {

namespace fs = std::filesystem;
using C = ModelSettingsCode;
using E = ModelSettingsError;

namespace {

// The override file when it exists, else the file in use.
SettingsResult<fs::path> capability_file(const ModelSettingsDeps& deps) {
  // The error-code form keeps a failed look at the disk from throwing; such a failure reads as
  // "not there", and the file in use is tried next.
  std::error_code ec;
  if (!deps.override_path.empty() && fs::exists(deps.override_path, ec)) return deps.override_path;
  if (auto in_use = config::get_config_path(deps.where)) return *in_use;
  return std::unexpected(E::of(C::ConfigFileNotLocated));
}

}  // namespace

SettingsResult<void> set_capability(const ModelSettingsDeps& deps, std::string_view key, std::string_view value) {
  auto path = capability_file(deps);
  if (!path) return std::unexpected(path.error());
  if (auto done = config::set_capability_value(deps.where, *path, key, value); !done) {
    return std::unexpected(E::config(done.error()));
  }
  return {};
}

SettingsResult<void> set_capability_binding(const ModelSettingsDeps& deps, std::string_view kind,
                                            std::string_view model, std::string_view provider) {
  // Checked before a file is looked for, so an unknown kind is reported as such even where no
  // configuration file can be located.
  if (!config::capability_kind_known(kind)) return std::unexpected(E::about(C::UnknownCapabilityKind, std::string(kind)));
  auto path = capability_file(deps);
  if (!path) return std::unexpected(path.error());
  if (auto done = config::set_capability_in_config_toml(deps.where, *path, kind, model, provider); !done) {
    return std::unexpected(E::config(done.error()));
  }
  VLOG_INFO("[set_capability_binding] kind={} model={} provider={}", kind, model, provider);
  return {};
}

SettingsResult<config::CapabilitiesView> get_capabilities(const ModelSettingsDeps& deps) {
  const auto config = deps.settings->current()->config;
  const auto in_use = config->file_in_use();
  const Result<config::ModelRegistry> registry = config->file_registry();
  if (!registry) {
    // The error names where the unloadable configuration came from: no file in use means the
    // environment, a path equal to the override means the override, and any other path is an
    // ordinary file.
    const ConfigSourceKind source = !in_use                          ? ConfigSourceKind::Environment
                                    : *in_use == deps.override_path ? ConfigSourceKind::Override
                                                                    : ConfigSourceKind::File;
    return std::unexpected(E::unloadable(source, registry.error().to_string()));
  }
  config::CapabilitiesView view{registry->capabilities};
  view.model = registry->model;
  VLOG_INFO("get_capabilities: {}", dump_compact(::velkor::records::write_record<config::model_fields::kCapabilitiesRec>(view)));
  return view;
}

SettingsResult<config::VisionResolution> get_vision_resolution(const ModelSettingsDeps& deps) {
  const auto config = deps.settings->current()->config;
  const auto& registry = config->registry;
  if (!registry) return std::unexpected(E::about(C::ConfigNotLoaded, {}, registry.error().to_string()));
  // Starts as the "none" answer with the leader's model filled in; a strategy that matches neither
  // branch below leaves it so, with an empty model and provider.
  config::VisionResolution r{.strategy = "none", .model = {}, .provider = {}, .leader_model = registry->model};
  const config::VisionStrategy chosen = config::resolve_vision_strategy_for(*registry);
  if (std::holds_alternative<config::VisionMain>(chosen)) {
    r.strategy = "main";
    // When the main model resolves to no segment the answer still names the model, and the
    // provider stays empty.
    if (auto binding = registry->resolve_main_binding()) {
      r.model = binding->model;
      r.provider = binding->provider;
    } else {
      r.model = registry->model;
    }
  } else if (const auto* bound = std::get_if<config::VisionCapability>(&chosen)) {
    r.strategy = "capability";
    r.model = bound->model;
    // A provider named in the bindings wins over a search; without one the registry is asked which
    // segment has the model, and if it finds none the provider stays empty.
    if (!registry->capabilities.vision_provider.empty()) {
      r.provider = registry->capabilities.vision_provider;
    } else if (auto found = registry->find_model(r.model)) {
      r.provider = found->provider->name;
    }
  }
  VLOG_DEBUG("[get_vision_resolution] {}", dump_compact(::velkor::records::write_record<config::model_fields::kVisionResolutionRec>(r)));
  return r;
}

}  // namespace velkor::app::llm_config
