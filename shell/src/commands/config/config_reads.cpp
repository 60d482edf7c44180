#include "src/commands/config/config_reads.hpp"

#include "config/config_tree.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::llm_config {

namespace fs = std::filesystem;

namespace {

std::optional<toml::table> read_tree(const config::ConfigLocation& where) {
  auto path = get_config_path(where);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto tree = config::parse_config_text(*text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

const toml::array* segments(const toml::table& root) { return root.get_as<toml::array>("providers"); }

}  // namespace

bool has_sign_in(const config::ProviderOAuth& oauth) {
  return (oauth.account_ref && !oauth.account_ref->empty()) || !oauth.access_token.empty();
}

std::optional<fs::path> get_config_path(const config::ConfigLocation& where) {
  for (auto& candidate : config::config_search_paths(where)) {
    std::error_code ec;
    if (fs::exists(fs::status(candidate, ec)) && !ec) return candidate;
  }
  return std::nullopt;
}

std::string loader_path_text(const fs::path& path, std::string_view fallback) {
  std::string text = path.string();
  return is_valid_utf8(text) ? text : std::string(fallback);
}

std::vector<std::string> list_configured_providers(const config::ConfigLocation& where) {
  std::vector<std::string> out;
  auto path = get_config_path(where);
  if (!path) return out;
  auto registry = config::ModelRegistry::from_toml(loader_path_text(*path, "config.toml"));
  if (!registry) return out;
  for (const auto& p : registry->providers) {
    if (!p.api_key.empty() || (p.oauth && has_sign_in(*p.oauth))) out.push_back(p.name);
  }
  return out;
}

std::optional<std::string> read_provider_reasoning_effort(const config::ConfigLocation& where, std::string_view provider) {
  auto root = read_tree(where);
  if (!root) return std::nullopt;
  const toml::array* list = segments(*root);
  if (list == nullptr) return std::nullopt;
  for (const auto& node : *list) {
    const auto* segment = node.as_table();
    const auto* name = segment != nullptr ? segment->get_as<std::string>("name") : nullptr;
    if (name == nullptr) return std::nullopt;
    if (name->get() != provider) continue;
    const auto* effort = segment->get_as<std::string>("reasoning_effort");
    if (effort == nullptr || effort->get().empty()) return std::nullopt;
    return effort->get();
  }
  return std::nullopt;
}

std::optional<std::string> read_provider_base_url(const config::ConfigLocation& where, std::string_view provider) {
  auto root = read_tree(where);
  if (!root) return std::nullopt;
  const toml::array* list = segments(*root);
  if (list == nullptr) return std::nullopt;
  for (const auto& node : *list) {
    const auto* segment = node.as_table();
    const auto* name = segment != nullptr ? segment->get_as<std::string>("name") : nullptr;
    if (name == nullptr || name->get() != provider) continue;
    const auto* url = segment->get_as<std::string>("base_url");
    if (url == nullptr) continue;
    std::string trimmed(trim_white_space(url->get()));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

}  // namespace velkor::shell::llm_config
