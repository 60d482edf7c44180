#pragma once
// A provider's own model list, fetched from its `/models` route and described with the built-in tables
// and the public model catalogue, for the settings page's list of models to take over.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model_settings/settings_error.hpp"
#include "config/config_loader.hpp"
#include "llm/providers/model_catalogue.hpp"
#include "utils/json.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::llm {
class OpencodeSession;
}  // namespace velkor::llm

namespace velkor::app::llm_config {

struct ProviderModelRefresh;

// Where the fetch reads the public catalogue from; tests point it at a loopback server.
struct ProviderModelsSource {
  llm::CatalogueSource catalogue;
  // The whole model-list request, connection included.
  std::chrono::milliseconds timeout{15'000};
  // The installation's OpenCode Go session, named by the fetch as by the conversations; null: none.
  std::shared_ptr<const llm::OpencodeSession> opencode;
};

// A provider's answer to GET /models as JSON: the ids of the first of "data", "models", "model_list" whose
// array yields one (sorted, unique), and the message an error body carries ("未知错误" when none).
struct ModelListBody {
  std::vector<std::string> ids;
  std::string error_message;
  // The id the next page begins after, when the body says more follow.
  std::optional<std::string> after_id;
};
// None when the body is not JSON.
std::optional<ModelListBody> read_model_list_body(std::string_view body);

// The key requests to the segment send: its OAuth token (refreshed when due) when it has an `oauth` table,
// else its stored key; empty with no configuration file or no key.
[[nodiscard]] SettingsResult<std::string> resolve_effective_api_key(const config::ConfigSource& config,
                                                                                std::string_view segment);

// GET <base>/models of the segment's provider with `api_key` (the stored one when empty), every page of it;
// the ids sorted and unique, each described by the built-in table, else the catalogue. Fails with the texts
// the settings page shows ("API Key 不能为空", "请求失败: …", "API 错误 (…): …", …).
[[nodiscard]] SettingsResult<std::vector<llm::ProviderModelBrief>> fetch_provider_models(
    const config::ConfigSource& config, std::optional<std::string_view> base_url, std::string_view api_key,
    std::string_view provider, const ProviderModelsSource& source = {});

// add_provider_model: a manual entry for the model under a registered segment (a custom one must exist).
[[nodiscard]] SettingsResult<void> add_provider_model(const config::ConfigSource& config,
                                                                const std::string& provider, std::string_view model_id);

struct RefreshRequest {
  std::string provider;
  std::optional<std::string> base_url;
  // Automatic entries the provider no longer lists are removed too.
  std::optional<bool> sync;
};
// refresh_provider_models: the provider's list fetched with the stored key and merged into the segment's
// entries; {"models", "report"}.
[[nodiscard]] SettingsResult<ProviderModelRefresh> refresh_provider_models(const config::ConfigSource& config,
                                                                       const RefreshRequest& a,
                                                                       const ProviderModelsSource& source = {});

}  // namespace velkor::app::llm_config
