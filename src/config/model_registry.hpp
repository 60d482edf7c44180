#pragma once
// The parsed model configuration: provider segments with their models, the capability bindings, the
// decision-service sections and the alias map, with the lookups over them and the main binding.
// A plain value: every load makes a new one that its caller owns.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/decision_service.hpp"
#include "config/provider_config.hpp"
#include "utils/error.hpp"

namespace velkor::config {

struct ConfigLocation;

// The `[capabilities]` table: models (and the segments serving them) bound to side capabilities.
// Empty texts mean unbound; values are kept exactly as written.
struct Capabilities {
  std::string vision;
  std::string vision_provider;
  std::string stt;
  std::string stt_provider;
  std::string tts;
  std::string tts_provider;
  std::string voice;
  std::string voice_provider;
  std::string image_generation;
  std::string image_generation_provider;
  std::string video_generation;
  std::string video_generation_provider;
  std::string web_search_source;
  std::optional<std::uint32_t> chat_agent_max_iterations;

  bool operator==(const Capabilities&) const = default;
};

// The bindings as the settings page is shown them, beside the main model they stand apart from.
struct CapabilitiesView : Capabilities {
  std::string model;
};

// A lookup result, valid while the registry lives.
struct ModelRef {
  const ProviderConfig* provider = nullptr;
  const ModelEntry* model = nullptr;
};

// (segment name, model text) the leader agent talks to.
struct MainBinding {
  std::string provider;
  std::string model;
  bool operator==(const MainBinding&) const = default;
};

struct ModelRegistry {
  std::string model;  // the default model; may be empty
  std::vector<ProviderConfig> providers;
  Capabilities capabilities;
  DravikConfig dravik;
  SovelConfig sovel;
  std::optional<std::string> leader_provider;
  std::optional<std::string> config_path;
  // The application's configuration the file was read through (its configuration source sets it): what a
  // client writes back into the file, a refreshed sign-in token, is an edit of that configuration. Empty
  // for a reading that belongs to no application.
  std::shared_ptr<const ConfigLocation> location;
  std::map<std::string, std::pair<std::string, std::string>> alias_map;  // alias -> (segment, model id)

  bool operator==(const ModelRegistry&) const = default;

  // Reads one configuration file. Errors are of kind Config: "read config failed: ..." or
  // "parse config failed: ...".
  // Sealed credentials are opened with `vault_key` (empty: the environment's key file).
  [[nodiscard]] static Result<ModelRegistry> from_toml(std::string_view path, const std::filesystem::path& vault_key = {});
  // The same reading over configuration text that has no file behind it (config_path stays empty).
  [[nodiscard]] static Result<ModelRegistry> from_toml_text(std::string_view text,
                                                            const std::filesystem::path& vault_key = {});
  // Builds the configuration from the provider variables of the environment.
  [[nodiscard]] static Result<ModelRegistry> from_env();
  // One segment with one model, as the start-up connection settings describe it.
  static ModelRegistry from_single(std::string model_id, std::string provider_name, std::string api_key,
                                   std::string base_url, std::optional<std::string> reasoning_effort);

  // Rebuilds alias_map from the segments; a later claim of an alias replaces an earlier one.
  void build_alias_map();

  std::optional<ModelRef> find_model(std::string_view model_text) const;
  std::vector<ModelRef> find_model_candidates(std::string_view model_text) const;
  std::optional<ModelRef> find_model_for_provider(std::string_view provider_name, std::string_view model_id) const;
  // The entry of the first segment named `provider_name` that `model_text` names: the one with the id the
  // text stands for as an alias (a binding keeps an alias as it was written), else the one with that id.
  std::optional<ModelRef> find_named_entry(std::string_view provider_name, std::string_view model_text) const;
  std::vector<std::pair<std::string, std::string>> list_models() const;
  [[nodiscard]] Result<MainBinding> resolve_main_binding() const;

  std::optional<DecisionBackend> decision_backend() const { return config::decision_backend(dravik, sovel); }

  // The first segment named exactly `name`.
  const ProviderConfig* provider_named(std::string_view name) const;
};

}  // namespace velkor::config
