#pragma once
// A provider's own model list, fetched from its `/models` route and described with the built-in tables
// and the public model catalogue, for the settings page's list of models to take over.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.hpp"
#include "llm/providers/model_catalogue.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::llm_config {

// Where the fetch reads the public catalogue from; tests point it at a loopback server.
struct ProviderModelsSource {
  llm::CatalogueSource catalogue;
};

// A provider's answer to GET /models as JSON: the ids of the first of "data", "models", "model_list" whose
// array yields one (sorted, unique), and the message an error body carries ("未知错误" when none).
struct ModelListBody {
  std::vector<std::string> ids;
  std::string error_message;
};
// None when the body is not JSON.
std::optional<ModelListBody> read_model_list_body(std::string_view body);

// The key requests to the segment send: its OAuth token (refreshed when due) when it has an `oauth` table,
// else its stored key; empty with no configuration file or no key.
[[nodiscard]] std::expected<std::string, std::string> resolve_effective_api_key(const config::ConfigLocation& where,
                                                                                std::string_view segment);

// GET <base>/models of the segment's provider with `api_key` (the stored one when empty); the ids sorted and
// unique, each described by the built-in table, else the catalogue. Fails with the texts the settings page
// shows ("API Key 不能为空", "请求失败: …", "API 错误 (…): …", …).
[[nodiscard]] std::expected<std::vector<llm::ProviderModelBrief>, std::string> fetch_provider_models(
    const config::ConfigLocation& where, std::optional<std::string_view> base_url, std::string_view api_key,
    std::string_view provider, const ProviderModelsSource& source = {});

void register_provider_model_commands(CommandRegistry& registry, const config::ConfigLocation& where,
                                      ProviderModelsSource source = {});

}  // namespace velkor::shell::llm_config
