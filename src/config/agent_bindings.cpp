/*
 * Reads, writes, resolves and diagnoses the model bindings of the agent roles. Reading goes from a
 * TOML tree into AgentModels, and resolution then tries the bound provider, the last-used provider
 * and a sole candidate, in that order, against the registry. set_agent_model checks a choice
 * against the registry loaded from the file before save_agent_model rewrites that file, whereas
 * save_agent_model by itself checks only the role name. notify_binding_issues runs the same
 * resolution over the roles and explains the first failure. The role order in kAgentRoles ties all
 * of this together, because the field table is indexed by it.
 */
#include "config/agent_bindings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "config/auth_state.hpp"
#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "config/model_fields.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

// Member pointers let one loop or lookup serve every role, for reading and for assigning.
struct RoleFields {
  std::string AgentModels::*model;
  std::string AgentModels::*provider;
};

// Entry i belongs to kAgentRoles[i]. Both arrays must keep the same order and length: swapping two
// rows here would load one role's model into another role's field without any error.
constexpr std::array<RoleFields, 4> kRoleFields{{
    {&AgentModels::leader, &AgentModels::leader_provider},
    {&AgentModels::workflow, &AgentModels::workflow_provider},
    {&AgentModels::exec, &AgentModels::exec_provider},
    {&AgentModels::custom, &AgentModels::custom_provider},
}};

// The fields of a role; the leader's for any other name.
const RoleFields& fields_of(std::string_view role) {
  for (std::size_t i = 0; i < kAgentRoles.size(); ++i) {
    if (kAgentRoles[i] == role) return kRoleFields[i];
  }
  // Index 0 must stay the leader, since unknown names fall back to it.
  return kRoleFields[0];
}

// Builds the sibling key in the table: "exec" gives "exec_provider".
std::string provider_key(std::string_view role) { return fmt::format("{}_provider", role); }

std::optional<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

bool is_agent_role(std::string_view role) { return std::ranges::find(kAgentRoles, role) != kAgentRoles.end(); }

// Returns a reference into this object, so the AgentModels must outlive the result.
const std::string& AgentModels::model(std::string_view role) const { return this->*fields_of(role).model; }
const std::string& AgentModels::provider(std::string_view role) const { return this->*fields_of(role).provider; }

void to_json(Json& j, const AgentModels& models) { j = ::velkor::records::write_record<model_fields::kAgentModelsRec>(models); }

AgentModels load_agent_models(const fs::path& path) {
  auto tree = read_config_file(path);
  return tree ? agent_models_in(*tree) : AgentModels{};
}

AgentModels read_agent_models(const ConfigSnapshot& config, const fs::path& path) {
  const toml::table* root = snapshot_tree_at(config, path);
  return root != nullptr ? agent_models_in(*root) : AgentModels{};
}

AgentModels agent_models_in(const toml::table& root) {
  AgentModels out;
  const auto* table = root.get_as<toml::table>("agent_models");
  if (table == nullptr) return out;
  for (std::size_t i = 0; i < kAgentRoles.size(); ++i) {
    const auto* model = table->get_as<std::string>(kAgentRoles[i]);
    // Skipping here also skips the provider, so exec_provider = "a" without a usable exec leaves
    // both fields empty.
    if (model == nullptr || model->get().empty()) continue;
    out.*kRoleFields[i].model = model->get();
    // A provider that is absent or not a string leaves the role bound to its model alone, and
    // resolution moves on to its later steps.
    if (const auto* provider = table->get_as<std::string>(provider_key(kAgentRoles[i]))) {
      out.*kRoleFields[i].provider = provider->get();
    }
  }
  return out;
}

namespace tree_edit {

// Edits only the tree in memory and accepts whatever role it is given; the caller must have
// checked the name, because it becomes a key.
std::expected<bool, std::string> agent_model(toml::table& root, std::string_view role, std::string_view model,
                                             std::optional<std::string_view> provider) {
  // Inserted only when the key is absent. A value of another type under that name is kept and
  // reported below, not overwritten.
  if (!root.contains("agent_models")) root.insert("agent_models", toml::table{});
  auto* table = root.get_as<toml::table>("agent_models");
  if (table == nullptr) return std::unexpected("agent_models is not a table");
  table->insert_or_assign(role, std::string(model));
  if (provider && !provider->empty()) {
    table->insert_or_assign(provider_key(role), std::string(*provider));
  } else {
    // A leftover provider would be paired with the new model. Going from exec = "m1" with
    // exec_provider = "a" to "m2" without a provider must leave no exec_provider behind.
    table->erase(provider_key(role));
  }
  return true;
}

}  // namespace tree_edit

std::expected<void, std::string> save_agent_model(const ConfigLocation& where, const fs::path& path,
                                                  std::string_view role, std::string_view model,
                                                  std::optional<std::string_view> provider) {
  // Checked before the file is touched, as the role is about to become a key in it.
  if (!is_agent_role(role)) return std::unexpected(render(TextCode::AgentUnknown, {role}));
  constexpr RewritePolicy kPolicy{.missing_is_empty = true, .write_name = "providers.toml"};
  auto done = rewrite_config(where, path, kPolicy,
                             [&](toml::table& root) { return tree_edit::agent_model(root, role, model, provider); });
  if (!done) return std::unexpected(std::move(done.error()));
  VLOG_INFO("[agent_models] {} = {}", role, model);
  return {};
}

std::vector<std::string> binding_candidates(const ModelRegistry& registry, std::string_view model) {
  std::vector<std::string> out;
  for (const auto& candidate : registry.find_model_candidates(model)) {
    const std::string& name = candidate.provider->name;
    // Candidates that the per-provider lookup does not confirm are dropped, so each name returned
    // can be stored as a provider that resolves for this model.
    if (registry.find_model_for_provider(name, model)) out.push_back(name);
  }
  return out;
}

std::optional<MainBinding> resolve_configured_binding(const AgentModels& models, const fs::path& path,
                                                      const ModelRegistry& registry, std::string_view role) {
  // The file's last-model table is read inside the callback, so a role settled by its own provider
  // costs no file access.
  return resolve_configured_binding(
      models, [&path](std::string_view model) { return load_last_model_provider(path, model); }, registry, role);
}

// Takes the first step that the registry confirms. With exec = "m" and exec_provider = "a", where
// "a" does not list "m" but the last-used provider "b" does, the result is {"b", "m"}. An unset
// model gives nothing.
std::optional<MainBinding> resolve_configured_binding(const AgentModels& models, const LastModelLookup& last_model,
                                                      const ModelRegistry& registry, std::string_view role) {
  const std::string& model = models.model(role);
  if (model.empty()) return std::nullopt;
  // For an unknown name the accessors return the leader's values. This guard keeps the leader's
  // provider from being applied to such a name, although the leader's model is still tried in the
  // steps below.
  if (is_agent_role(role)) {
    const std::string& provider = models.provider(role);
    if (!provider.empty() && registry.find_model_for_provider(provider, model)) return MainBinding{provider, model};
  }
  // The remembered provider may since have been removed or lost the model, so it counts only if
  // the registry still confirms it.
  if (auto last = last_model(model); last && registry.find_model_for_provider(*last, model)) {
    return MainBinding{*last, model};
  }
  const auto candidates = registry.find_model_candidates(model);
  // Two or more candidates give nothing: the choice is left open instead of taking the first.
  if (candidates.size() == 1) return MainBinding{candidates.front().provider->name, model};
  return std::nullopt;
}

std::expected<std::string, std::string> set_agent_model(const ConfigLocation& where, const fs::path& path,
                                                        std::string_view role, std::string_view model,
                                                        std::optional<std::string_view> provider) {
  // An empty model unbinds the role. No registry is needed for that, and save_agent_model still
  // rejects an unknown role and removes the stored provider.
  if (model.empty()) {
    if (auto saved = save_agent_model(where, path, role, "", std::nullopt); !saved) return std::unexpected(saved.error());
    return render(TextCode::AgentModelSet, {role, text_pattern(TextCode::AgentModelFollowsDefault)});
  }
  const auto text = path_text(path);
  if (!text) return std::unexpected(render(TextCode::AgentConfigPathNotUtf8));
  // Loaded from the file at this moment, so the checks below run against what is on disk and not
  // against an earlier snapshot.
  auto registry = ModelRegistry::from_toml(*text, where.vault_key);
  if (!registry) return std::unexpected(render(TextCode::ModelConfigUnloaded, {registry.error().to_string()}));
  if (!is_agent_role(role)) return std::unexpected(render(TextCode::AgentUnknown, {role}));

  std::string chosen;
  if (provider && !provider->empty()) {
    if (!registry->find_model_for_provider(*provider, model)) {
      // Separates a provider that exists without this model from one that does not exist at all,
      // so that the message names the real cause.
      if (registry->provider_named(*provider) != nullptr) {
        return std::unexpected(render(TextCode::AgentProviderLacksModel, {*provider, model}));
      }
      return std::unexpected(render(TextCode::AgentProviderMissing, {*provider}));
    }
    chosen = std::string(*provider);
  } else {
    // With no provider given, exactly one candidate is required. If "a" and "b" both list the
    // model, the answer carries the count 2 and both names, and nothing is saved.
    const auto candidates = binding_candidates(*registry, model);
    if (candidates.empty()) return std::unexpected(render(TextCode::AgentModelMissing, {model}));
    if (candidates.size() > 1) {
      return std::unexpected(render(TextCode::AgentModelAmbiguous,
                                    {model, fmt::to_string(candidates.size()),
                                     fmt::format("{}", fmt::join(candidates, text_pattern(TextCode::ListSeparator)))}));
    }
    chosen = candidates.front();
  }
  // The provider is saved even when it was deduced. If only "a" lists the model now and "b" lists
  // it later, the binding still resolves to "a" in the first step.
  if (auto saved = save_agent_model(where, path, role, model, chosen); !saved) return std::unexpected(saved.error());
  return render(TextCode::AgentModelSet, {role, model});
}

void notify_binding_issues(const fs::path& path, const BindingWarningSink& show) {
  const auto text = path_text(path);
  if (!text) {
    VLOG_WARN("[agent_models] 绑定诊断跳过：配置路径非 UTF-8");
    return;
  }
  notify_binding_issues(
      ModelRegistry::from_toml(*text), load_agent_models(path),
      [&path](std::string_view model) { return load_last_model_provider(path, model); }, show);
}

void notify_binding_issues(const Result<ModelRegistry>& registry, const AgentModels& models,
                           const LastModelLookup& last_model, const BindingWarningSink& show) {
  // A registry that did not load says nothing about single bindings, so this is logged and the
  // sink is not called.
  if (!registry) {
    VLOG_WARN("[agent_models] 绑定诊断跳过（registry 加载失败）: {}", registry.error().to_string());
    return;
  }
  for (const auto role : kAgentRoles) {
    const std::string& model = models.model(role);
    // An unset role is a normal state and passes without a warning.
    if (model.empty() || resolve_configured_binding(models, last_model, *registry, role)) continue;
    const std::string& provider = models.provider(role);
    std::string reason;
    // All resolution steps have failed by now. A named provider is blamed first; otherwise
    // remaining candidates mean the choice was ambiguous, and none means the model is not listed.
    if (!provider.empty()) {
      reason = render(registry->provider_named(provider) != nullptr ? TextCode::BindingProviderLacksModel
                                                                    : TextCode::BindingProviderMissing,
                      {provider});
    } else if (const auto candidates = binding_candidates(*registry, model); !candidates.empty()) {
      reason = render(TextCode::BindingAmbiguous, {fmt::to_string(candidates.size())});
    } else {
      reason = render(TextCode::BindingModelMissing, {model});
    }
    VLOG_WARN("[agent_models] {} 绑定未生效：{}", role, reason);
    // The sink may be empty; the log line above is written either way.
    if (show) {
      show(render(role == "leader" ? TextCode::BindingNotInEffect : TextCode::BindingNotInEffectFollowsLeader,
                  {role, reason}),
           "warning");
    }
    // Ends at the first broken role, so one call shows at most one warning.
    return;
  }
}

}  // namespace velkor::config
