#include "config/model_registry.hpp"

#include "config/custom_provider.hpp"

#include <fmt/format.h>

#include "config/config_tree.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::config {

namespace {

// [agent_models] leader / leader_provider: a malformed table or value is simply not used.
std::optional<std::string> agent_models_text(const toml::table& root, std::string_view key) {
  const auto* agent_models = root.get_as<toml::table>("agent_models");
  if (agent_models == nullptr) return std::nullopt;
  const auto* value = agent_models->get_as<std::string>(key);
  if (value == nullptr || value->get().empty()) return std::nullopt;
  return value->get();
}

// For each segment in file order, its first entry whose id is exactly `id`.
std::vector<ModelRef> first_entries_with_id(const std::vector<ProviderConfig>& providers, std::string_view id) {
  std::vector<ModelRef> out;
  for (const auto& p : providers) {
    for (const auto& m : p.models) {
      if (m.id == id) {
        out.push_back({&p, &m});
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<ModelRegistry> ModelRegistry::from_toml(std::string_view path, const std::filesystem::path& vault_key) {
  auto text = read_text_file(std::filesystem::path(path));
  if (!text) return fail(VelkorError::config("read config failed: " + text.error().detail()));
  auto registry = from_toml_text(*text, vault_key);
  if (registry) registry->config_path = std::string(path);
  return registry;
}

Result<ModelRegistry> ModelRegistry::from_toml_text(std::string_view text, const std::filesystem::path& vault_key) {
  auto tree = parse_config_text(text);
  if (!tree) return std::unexpected(std::move(tree.error()));

  normalize_custom_provider_types(*tree);
  migrate_legacy(*tree);

  auto record = records::read_registry(*tree);
  if (!record) return fail(VelkorError::config("parse config failed: " + record.error()));
  ModelRegistry registry = std::move(*record);

  for (auto& segment : registry.providers) {
    decrypt_credential_three_state(segment.api_key, segment.name, "api_key", vault_key);
    for (auto& [header, value] : segment.extra_headers) {
      if (credential_header(header)) decrypt_credential_three_state(value, segment.name, "extra_headers." + header, vault_key);
    }
    if (segment.oauth) {
      decrypt_credential_three_state(segment.oauth->access_token, segment.name, "oauth.access_token", vault_key);
      decrypt_credential_three_state(segment.oauth->refresh_token, segment.name, "oauth.refresh_token", vault_key);
    }
  }
  decrypt_credential_three_state(registry.dravik.api_key, "Dravik", "api_key", vault_key);
  // The settings page seals the sovel key like every other; the decision client reads it from here.
  decrypt_credential_three_state(registry.sovel.api_key, "Sovel", "api_key", vault_key);

  if (auto leader = agent_models_text(*tree, "leader")) {
    const bool listed = std::ranges::any_of(registry.providers, [&](const ProviderConfig& p) {
      return std::ranges::any_of(p.models, [&](const ModelEntry& m) { return m.id == *leader; });
    });
    if (listed) registry.model = std::move(*leader);
  }
  registry.leader_provider = agent_models_text(*tree, "leader_provider");
  registry.build_alias_map();
  return registry;
}

void ModelRegistry::build_alias_map() {
  alias_map.clear();
  for (const auto& p : providers) {
    for (const auto& m : p.models) {
      for (const auto& alias : m.alias) alias_map.insert_or_assign(alias, std::pair{p.name, m.id});
    }
  }
}

const ProviderConfig* ModelRegistry::provider_named(std::string_view name) const {
  for (const auto& p : providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<ModelRef> ModelRegistry::find_model_for_provider(std::string_view provider_name,
                                                               std::string_view model_id) const {
  const ProviderConfig* p = provider_named(provider_name);
  if (p == nullptr) return std::nullopt;
  for (const auto& m : p->models) {
    if (m.id == model_id) return ModelRef{p, &m};
  }
  return std::nullopt;
}

std::optional<ModelRef> ModelRegistry::find_named_entry(std::string_view provider_name,
                                                        std::string_view model_text) const {
  // An alias goes before an id, as in every lookup by name: a name that is one entry's id and another's alias
  // is the alias's entry, when the segment holds it.
  if (auto alias = alias_map.find(std::string(model_text)); alias != alias_map.end()) {
    if (auto entry = find_model_for_provider(provider_name, alias->second.second)) return entry;
  }
  return find_model_for_provider(provider_name, model_text);
}

std::optional<ModelRef> ModelRegistry::find_model(std::string_view model_text) const {
  if (!alias_map.empty()) {
    if (auto it = alias_map.find(std::string(model_text)); it != alias_map.end()) {
      return find_model_for_provider(it->second.first, it->second.second);
    }
  }
  const std::vector<ModelRef> candidates = first_entries_with_id(providers, model_text);
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() > 1) {
    std::string names;
    for (const auto& c : candidates) {
      if (!names.empty()) names += ", ";
      names += c.provider->name;
    }
    VLOG_WARN(
        "[config] model '{}' 存在跨 provider 重名（{} 个候选：{}），按段序返回首个（{}）；配置写入/UI 选择请用 "
        "find_model_candidates 消歧",
        model_text, candidates.size(), names, candidates.front().provider->name);
  }
  return candidates.front();
}

std::vector<ModelRef> ModelRegistry::find_model_candidates(std::string_view model_text) const {
  if (!alias_map.empty()) {
    // The alias names a model id; every segment holding that id is a candidate, not only the alias's own.
    if (auto it = alias_map.find(std::string(model_text)); it != alias_map.end()) {
      return first_entries_with_id(providers, it->second.second);
    }
  }
  return first_entries_with_id(providers, model_text);
}

std::vector<std::pair<std::string, std::string>> ModelRegistry::list_models() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : providers) {
    for (const auto& m : p.models) out.emplace_back(p.name, m.id);
  }
  return out;
}

Result<MainBinding> ModelRegistry::resolve_main_binding() const {
  if (model.empty()) return fail(VelkorError::config("no model configured"));
  if (leader_provider && !leader_provider->empty()) {
    if (const ProviderConfig* p = provider_named(*leader_provider)) {
      for (const auto& m : p->models) {
        if (m.id == model) return MainBinding{*leader_provider, model};
      }
    }
  }
  const auto candidates = find_model_candidates(model);
  if (candidates.empty()) return fail(VelkorError::llm(fmt::format("model '{}' not found", model)));
  if (candidates.size() > 1) {
    return fail(VelkorError::llm(fmt::format(
        "model '{}' has multiple providers ({} candidates); provider binding is required", model, candidates.size())));
  }
  return MainBinding{candidates.front().provider->name, model};
}

ModelRegistry ModelRegistry::from_single(std::string model_id, std::string provider_name, std::string api_key,
                                         std::string base_url, std::optional<std::string> reasoning_effort) {
  ProviderConfig segment;
  segment.provider_type = ProviderKind::from_id(provider_name).value_or(ProviderKind::Custom);
  segment.name = std::move(provider_name);
  segment.api_key = std::move(api_key);
  segment.base_url = std::move(base_url);
  segment.auth_header = "authorization";
  segment.auth_prefix = "Bearer ";
  segment.reasoning_effort = std::move(reasoning_effort);
  ModelEntry entry;
  entry.id = model_id;
  segment.models.push_back(std::move(entry));

  ModelRegistry registry;
  registry.model = std::move(model_id);
  registry.providers.push_back(std::move(segment));
  registry.build_alias_map();
  return registry;
}

}  // namespace velkor::config
