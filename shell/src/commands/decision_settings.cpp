/*
 * Registers the commands that show, save and clear the settings of the two decision services. The
 * page's arguments are decoded into one of the two argument structs, whose members are then copied
 * by name into the config layer's request. The handlers hold no settings themselves: each finds
 * the file in use first, then lets the config functions do the reading or editing. Failures travel
 * back as the text those functions give.
 */
#include "src/commands/decision_settings.hpp"

#include "config/decision_service_edit.hpp"
#include "config/decision_service_file.hpp"
#include "core/command_registry.hpp"

namespace velkor::shell::decision {

namespace {

// kArgs ties each member to the name the page sends. A new setting therefore needs a member, an
// entry in kArgs and a line in the save handler's initialiser; without the last it would be
// decoded and then dropped.
struct DravikSaveArgs {
  std::optional<std::string> apiKey;
  std::string baseUrl;
  std::string model;
  std::uint64_t timeoutMs = 0;
  std::uint32_t maxRetries = 0;
  bool fallbackToPrimaryModel = true;
  std::optional<double> confidenceFloor;  // accepted from older pages; it no longer means anything
  static constexpr auto kArgs = std::tuple{
      command_arg("apiKey", &DravikSaveArgs::apiKey), command_arg("baseUrl", &DravikSaveArgs::baseUrl),
      command_arg("model", &DravikSaveArgs::model), command_arg("timeoutMs", &DravikSaveArgs::timeoutMs),
      command_arg("maxRetries", &DravikSaveArgs::maxRetries),
      command_arg("fallbackToPrimaryModel", &DravikSaveArgs::fallbackToPrimaryModel),
      command_arg("confidenceFloor", &DravikSaveArgs::confidenceFloor)};
};

// Unlike in DravikSaveArgs, the timeout, retry, model and fallback members are optional and are
// passed on as they are, so save_sovel can tell a value that was not given from a real one: an
// empty timeoutMs differs from 0.
struct SovelSaveArgs {
  std::string baseUrl;
  std::optional<std::string> model;
  bool enabled = false;
  std::optional<std::uint64_t> timeoutMs;
  std::optional<std::uint32_t> maxRetries;
  std::optional<bool> fallbackToPrimaryModel;
  std::optional<std::string> apiKey;
  static constexpr auto kArgs = std::tuple{
      command_arg("baseUrl", &SovelSaveArgs::baseUrl), command_arg("model", &SovelSaveArgs::model),
      command_arg("enabled", &SovelSaveArgs::enabled), command_arg("timeoutMs", &SovelSaveArgs::timeoutMs),
      command_arg("maxRetries", &SovelSaveArgs::maxRetries),
      command_arg("fallbackToPrimaryModel", &SovelSaveArgs::fallbackToPrimaryModel),
      command_arg("apiKey", &SovelSaveArgs::apiKey)};
};

}  // namespace

void register_decision_settings_commands(CommandRegistry& registry, config::ConfigLocation where,
                                         std::filesystem::path config_file) {
  using config::DecisionTable;
  // Looked up at each command, so a file that comes into use later (the first one saved) is the one edited.
  const auto in_use = [where, config_file] { return config::decision_config_file(where, config_file); };
  registry.add_typed<NoArgs>("get_dravik_config",
                             [where, in_use](NoArgs) -> std::expected<config::DravikConfigStatus, std::string> {
    // The vault key goes along with the file path into the load. The loaded object stays inside
    // this handler; the page is answered with its status() alone.
    auto loaded = config::load_dravik(in_use(), where.vault_key);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return loaded->status();
  });
  registry.add_typed<DravikSaveArgs>("save_dravik_config", [where, in_use](DravikSaveArgs a) {
    // Designated initialisers must follow the order in which the target struct declares its
    // members, so api_key comes first here and last in save_sovel_config. The result is returned
    // unchanged, so the command's answer and error are those of save_dravik.
    return config::save_dravik(where, in_use(),
                                             {.api_key = a.apiKey,
                                              .base_url = a.baseUrl,
                                              .model = a.model,
                                              .timeout_ms = a.timeoutMs,
                                              .max_retries = a.maxRetries,
                                              .fallback_to_primary_model = a.fallbackToPrimaryModel});
  });
  registry.add_typed<NoArgs>("clear_dravik_api_key", [where, in_use](NoArgs) -> std::expected<void, std::string> {
    // One function serves both services, and the DecisionTable value picks whose key is cleared.
    // Naming the wrong one here would still compile and clear the other service's key.
    if (auto done = config::clear_decision_key(DecisionTable::Dravik, where, in_use()); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return {};
  });
  registry.add_typed<NoArgs>("get_sovel_config",
                             [where, in_use](NoArgs) -> std::expected<config::DravikConfigStatus, std::string> {
    auto loaded = config::load_sovel(in_use(), where.vault_key);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return loaded->status();
  });
  registry.add_typed<SovelSaveArgs>("save_sovel_config", [where, in_use](SovelSaveArgs a) {
    // The optionals are handed over without defaults being filled in, which leaves the meaning of
    // an absent value to save_sovel.
    return config::save_sovel(where, in_use(),
                                            {.base_url = a.baseUrl,
                                             .model = a.model,
                                             .enabled = a.enabled,
                                             .timeout_ms = a.timeoutMs,
                                             .max_retries = a.maxRetries,
                                             .fallback_to_primary_model = a.fallbackToPrimaryModel,
                                             .api_key = a.apiKey});
  });
  registry.add_typed<NoArgs>("clear_sovel_api_key", [where, in_use](NoArgs) -> std::expected<void, std::string> {
    if (auto done = config::clear_decision_key(DecisionTable::Sovel, where, in_use()); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Success carries no value, so a page that wants the new state has to ask for it with
    // get_sovel_config.
    return {};
  });
}

}  // namespace velkor::shell::decision
