#include "src/commands/model_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "app/enhanced_mode_fields.hpp"
#include "app/model_settings/capabilities.hpp"
#include "app/model_settings/connection_test.hpp"
#include "app/model_settings/custom_providers.hpp"
#include "app/model_settings/model_refresh_fields.hpp"
#include "app/model_settings/model_switch.hpp"
#include "app/model_settings/vision_test.hpp"
#include "app/settings_service.hpp"
#include "config/model_fields.hpp"
#include "config/provider_fields.hpp"
#include "core/command_registry.hpp"
#include "src/commands/record_answer.hpp"

namespace velkor::app::enhanced {}
namespace velkor::app::llm_config {}
namespace velkor::shell::llm_config {
using namespace velkor::app;
using namespace velkor::app::llm_config;
namespace {

struct ModeArgs {
  std::string mode;
  static constexpr auto kArgs = std::tuple{command_arg("mode", &ModeArgs::mode)};
};

struct ConfigureArgs {
  std::string apiKey;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> baseUrl;
  std::optional<std::uint64_t> contextWindow;
  static constexpr auto kArgs =
      std::tuple{command_arg("apiKey", &ConfigureArgs::apiKey), command_arg("model", &ConfigureArgs::model),
                 command_arg("provider", &ConfigureArgs::provider), command_arg("baseUrl", &ConfigureArgs::baseUrl),
                 command_arg("contextWindow", &ConfigureArgs::contextWindow)};
};

struct SwitchArgs {
  std::string model;
  std::string provider;
  std::optional<std::string> baseUrl;
  std::optional<std::uint64_t> contextWindow;
  std::optional<std::string> mode;
  static constexpr auto kArgs =
      std::tuple{command_arg("model", &SwitchArgs::model), command_arg("provider", &SwitchArgs::provider),
                 command_arg("baseUrl", &SwitchArgs::baseUrl), command_arg("contextWindow", &SwitchArgs::contextWindow),
                 command_arg("mode", &SwitchArgs::mode)};
};

struct ListArgs {
  std::string apiKey;
  std::string provider;
  std::optional<std::string> baseUrl;
  static constexpr auto kArgs = std::tuple{command_arg("apiKey", &ListArgs::apiKey),
                                           command_arg("provider", &ListArgs::provider),
                                           command_arg("baseUrl", &ListArgs::baseUrl)};
};

struct AddArgs {
  std::string provider;
  std::string modelId;
  static constexpr auto kArgs =
      std::tuple{command_arg("provider", &AddArgs::provider), command_arg("modelId", &AddArgs::modelId)};
};

struct RefreshArgs {
  std::string provider;
  std::optional<std::string> baseUrl;
  std::optional<bool> sync;
  static constexpr auto kArgs =
      std::tuple{command_arg("provider", &RefreshArgs::provider), command_arg("baseUrl", &RefreshArgs::baseUrl),
                 command_arg("sync", &RefreshArgs::sync)};
};

// The OAuth settings of a custom provider (absent keys: empty texts, PKCE on, no port).
struct OauthArg {
  static constexpr std::string_view kCommandTypeName = "OauthConfigDto";
  config::OauthSettings settings;

  friend void from_json(const Json& j, OauthArg& out) {
    if (!j.is_object()) throw std::invalid_argument(command_decode::invalid_type(j, "an OAuth settings object"));
    const auto text = [&](const char* key, std::string& into) {
      if (!j.contains(key) || j[key].is_null()) return;
      if (!j[key].is_string()) throw std::invalid_argument(fmt::format("{}: {}", key, command_decode::invalid_type(j[key], "a string")));
      into = j[key].get<std::string>();
    };
    text("authorizeUrl", out.settings.authorize_url);
    text("tokenUrl", out.settings.token_url);
    text("clientId", out.settings.client_id);
    text("scopes", out.settings.scopes);
    if (j.contains("usePkce") && !j["usePkce"].is_null()) {
      if (!j["usePkce"].is_boolean()) throw std::invalid_argument(fmt::format("usePkce: {}", command_decode::invalid_type(j["usePkce"], "a boolean")));
      out.settings.use_pkce = j["usePkce"].get<bool>();
    }
    if (j.contains("redirectPort") && !j["redirectPort"].is_null()) {
      auto port = command_decode::decode<std::uint16_t>(j["redirectPort"]);
      if (!port) throw std::invalid_argument(fmt::format("redirectPort: {}", port.error()));
      out.settings.redirect_port = *port;
    }
  }
};

struct CustomProviderArgs {
  std::string name;
  std::string displayName;
  std::string providerType;
  std::string baseUrl;
  std::string apiKey;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<OauthArg> oauth;
  static constexpr auto kArgs = std::tuple{
      command_arg("name", &CustomProviderArgs::name), command_arg("displayName", &CustomProviderArgs::displayName),
      command_arg("providerType", &CustomProviderArgs::providerType), command_arg("baseUrl", &CustomProviderArgs::baseUrl),
      command_arg("apiKey", &CustomProviderArgs::apiKey), command_arg("headers", &CustomProviderArgs::headers),
      command_arg("oauth", &CustomProviderArgs::oauth)};

  config::CustomProviderFields fields() && {
    config::CustomProviderFields f{.name = std::move(name),
                                   .display_name = std::move(displayName),
                                   .provider_type = std::move(providerType),
                                   .base_url = std::move(baseUrl),
                                   .api_key = std::move(apiKey),
                                   .headers = std::move(headers),
                                   .oauth = std::nullopt,
                                   .placeholder_base_url = {}};
    if (oauth) f.oauth = std::move(oauth->settings);
    return f;
  }
};

struct NameArgs {
  std::string name;
  static constexpr auto kArgs = std::tuple{command_arg("name", &NameArgs::name)};
};

struct CapabilityArgs {
  std::string key;
  std::string value;
  static constexpr auto kArgs = std::tuple{command_arg("key", &CapabilityArgs::key), command_arg("value", &CapabilityArgs::value)};
};

struct CapabilityBindingArgs {
  std::string kind;
  std::string model;
  std::string provider;
  static constexpr auto kArgs =
      std::tuple{command_arg("kind", &CapabilityBindingArgs::kind), command_arg("model", &CapabilityBindingArgs::model),
                 command_arg("provider", &CapabilityBindingArgs::provider)};
};

struct ConnectionArgs {
  std::string apiKey;
  std::string model;
  std::string provider;
  std::string baseUrl;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  static constexpr auto kArgs =
      std::tuple{command_arg("apiKey", &ConnectionArgs::apiKey), command_arg("model", &ConnectionArgs::model),
                 command_arg("provider", &ConnectionArgs::provider), command_arg("baseUrl", &ConnectionArgs::baseUrl),
                 command_arg("headers", &ConnectionArgs::headers)};
};

}  // namespace

void register_provider_model_commands(CommandRegistry& registry, std::shared_ptr<const config::ConfigSource> config,
                                      ProviderModelsSource source) {
  registry.add_typed<ListArgs>("list_provider_models", [config, source](ListArgs a) {
    std::optional<std::string_view> base;
    if (a.baseUrl) base = *a.baseUrl;
    return fetch_provider_models(*config, base, a.apiKey, a.provider, source);
  });
  registry.add_typed<AddArgs>("add_provider_model",
                              [config](AddArgs a) { return add_provider_model(*config, a.provider, a.modelId); });
  registry.add_typed<RefreshArgs>("refresh_provider_models", [config, source](RefreshArgs a) {
    return as_record<model_refresh_fields::kRefreshRec>(refresh_provider_models(
        *config, {.provider = std::move(a.provider), .base_url = std::move(a.baseUrl), .sync = a.sync}, source));
  });
}

void register_llm_commands(CommandRegistry& registry, ModelSettingsDeps deps, LlmCommandPorts ports) {
  auto d = std::make_shared<const ModelSettingsDeps>(std::move(deps));
  auto p = std::make_shared<const LlmCommandPorts>(std::move(ports));
  registry.add_typed<NoArgs>("is_llm_configured", [d](NoArgs) { return is_llm_configured(*d); });
  registry.add_typed<NoArgs>("get_current_config", [d](NoArgs) { return get_current_config(*d); });
  registry.add_typed<ModeArgs>("get_effective_model", [d](ModeArgs a) { return get_effective_model(*d, a.mode); });
  registry.add_typed<NoArgs>("get_context_limit", [d](NoArgs) { return get_context_limit(*d); });
  registry.add_typed<ModeArgs>("get_provider_context", [d](ModeArgs a) {
    return as_record<config::model_fields::kModeBindingRec>(get_provider_context(*d, a.mode));
  });
  registry.add_typed<NoArgs>("get_default_model", [d](NoArgs) { return get_default_model(*d); });
  registry.add_typed<NoArgs>("list_models",
                             [d](NoArgs) -> SettingsResult<std::vector<RecordAnswer<config::model_fields::kModelInfoRec>>> {
    auto rows = list_models(*d);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return as_records<config::model_fields::kModelInfoRec>(std::move(*rows));
  });
  registry.add_typed<NoArgs>("get_supported_providers", [d](NoArgs) {
    return as_records<config::provider_fields::kListingRec>(supported_providers(*d));
  });
  registry.add_typed<CustomProviderArgs>("create_custom_provider", [d](CustomProviderArgs a) {
    return as_record<config::provider_fields::kListingRec>(create_custom_provider(*d, std::move(a).fields()));
  });
  registry.add_typed<CustomProviderArgs>("update_custom_provider", [d](CustomProviderArgs a) {
    return as_record<config::provider_fields::kListingRec>(update_custom_provider(*d, std::move(a).fields()));
  });
  registry.add_typed<NameArgs>("remove_custom_provider", [d](NameArgs a) { return remove_custom_provider(*d, a.name); });
  registry.add_typed<NoArgs>("get_capabilities",
                             [d](NoArgs) { return as_record<config::model_fields::kCapabilitiesRec>(get_capabilities(*d)); });
  registry.add_typed<CapabilityArgs>("set_capability", [d](CapabilityArgs a) { return set_capability(*d, a.key, a.value); });
  registry.add_typed<CapabilityBindingArgs>("set_capability_binding", [d](CapabilityBindingArgs a) {
    return set_capability_binding(*d, a.kind, a.model, a.provider);
  });
  registry.add_typed<NoArgs>("get_vision_resolution", [d](NoArgs) {
    return as_record<config::model_fields::kVisionResolutionRec>(get_vision_resolution(*d));
  });
  registry.add_typed<NoArgs>("test_vision_model", [d](NoArgs) { return test_vision_model(*d); });
  registry.add_typed<ConnectionArgs>("test_llm_connection", [d](ConnectionArgs a) {
    return test_llm_connection(*d, ConnectionTestRequest{.provider = std::move(a.provider),
                                                         .model = std::move(a.model),
                                                         .api_key = std::move(a.apiKey),
                                                         .base_url = std::move(a.baseUrl),
                                                         .headers = std::move(a.headers)});
  });
  register_provider_model_commands(registry, d->settings->config_source(),
                                   ProviderModelsSource{.opencode = d->opencode});
  registry.add_typed<ConfigureArgs>("configure_llm", [d, p](ConfigureArgs a) {
    return configure_llm(*d, *p,
                         ConfigureRequest{.api_key = std::move(a.apiKey),
                                          .model = std::move(a.model),
                                          .provider = std::move(a.provider),
                                          .base_url = std::move(a.baseUrl),
                                          .context_window = a.contextWindow});
  });
  registry.add_typed<SwitchArgs>("switch_model", [d, p](SwitchArgs a) {
    return switch_model(*d, *p,
                        SwitchRequest{.model = std::move(a.model),
                                      .provider = std::move(a.provider),
                                      .base_url = std::move(a.baseUrl),
                                      .context_window = a.contextWindow,
                                      .mode = std::move(a.mode)});
  });
}

}  // namespace velkor::shell::llm_config

namespace velkor::shell::enhanced {
using namespace velkor::app;
using namespace velkor::app::enhanced;
namespace {

struct EnabledArgs {
  bool enabled = false;
  static constexpr auto kArgs = std::tuple{command_arg("enabled", &EnabledArgs::enabled)};
};

}  // namespace

void register_enhanced_mode_commands(CommandRegistry& registry, ModeDeps deps) {
  auto d = std::make_shared<const ModeDeps>(std::move(deps));
  registry.add_typed<NoArgs>("get_workflow_enhanced_mode", [d](NoArgs) { return as_record<mode_fields::kModeRec>(get_mode(*d)); });
  registry.add_typed<EnabledArgs>("set_workflow_enhanced_mode",
                                  [d](EnabledArgs a) { return as_record<mode_fields::kModeRec>(set_mode(*d, a.enabled)); });
}

}  // namespace velkor::shell::enhanced
