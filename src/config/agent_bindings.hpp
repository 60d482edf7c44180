#pragma once
// The `[agent_models]` table: which model (and optionally which provider segment) each agent role uses,
// its reader and writer, the resolution of a role's binding against the loaded registry, the checks of the
// settings page's binding command, and the warning shown when a binding no longer resolves.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.hpp"
#include "config/model_registry.hpp"
#include "utils/json.hpp"

namespace velkor::config {

struct ConfigSnapshot;

// The roles in the order every walk over them uses.
inline constexpr std::array<std::string_view, 4> kAgentRoles{"leader", "workflow", "exec", "custom"};
bool is_agent_role(std::string_view role);

// The role bindings; an empty text means not set.
struct AgentModels {
  std::string leader;
  std::string leader_provider;
  std::string workflow;
  std::string workflow_provider;
  std::string exec;
  std::string exec_provider;
  std::string custom;
  std::string custom_provider;

  // The model of `exec`, `workflow` or `custom`; the leader's for any other name.
  const std::string& model(std::string_view role) const;
  // The provider of those three roles; the leader's for any other name.
  const std::string& provider(std::string_view role) const;

  bool operator==(const AgentModels&) const = default;
};

// {"leader", "leader_provider", "workflow", "workflow_provider", "exec", "exec_provider", "custom",
// "custom_provider"}, all strings.
void to_json(Json& j, const AgentModels& models);

// Never fails: an unreadable or unparsable file, or no table, gives no bindings. A role whose model is
// missing, not a string or empty is unbound, and its provider is dropped.
AgentModels load_agent_models(const std::filesystem::path& path);
// The same from a published snapshot's tree when `path` is its file in use; no bindings otherwise.
AgentModels read_agent_models(const ConfigSnapshot& config, const std::filesystem::path& path);

// Writes one role's binding (an empty model included; a provider that is absent or empty removes
// `<role>_provider`). A missing file is created. Messages: "未知 agent: <role>", "read config.toml failed: ...",
// "parse config.toml failed: ...", "agent_models is not a table", "serialize providers.toml failed: ...",
// "write providers.toml failed: ...".
[[nodiscard]] std::expected<void, std::string> save_agent_model(const ConfigLocation& where,
                                                                const std::filesystem::path& path,
                                                                std::string_view role, std::string_view model,
                                                                std::optional<std::string_view> provider);

// The segment names, in segment order, that list `model` under exactly that id (aliases do not count).
std::vector<std::string> binding_candidates(const ModelRegistry& registry, std::string_view model);

// The (segment, model) a role is bound to, or nothing: its named provider when that segment lists the model,
// else the `[last_model]` provider of the model when it lists it, else the only segment listing it.
std::optional<MainBinding> resolve_configured_binding(const AgentModels& models, const std::filesystem::path& path,
                                                      const ModelRegistry& registry, std::string_view role);
// The same with the `[last_model]` table already read: the provider it names for a model, or nothing.
using LastModelLookup = std::function<std::optional<std::string>(std::string_view model)>;
std::optional<MainBinding> resolve_configured_binding(const AgentModels& models, const LastModelLookup& last_model,
                                                      const ModelRegistry& registry, std::string_view role);

// The settings page's binding command over the file `path`: checks the role, the model and the provider
// against the configuration at `path`, then saves. Answers "<role> 模型已设置为 <model>" (or
// "跟随默认模型" for an empty model) or the rejection text.
[[nodiscard]] std::expected<std::string, std::string> set_agent_model(const ConfigLocation& where,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view role, std::string_view model,
                                                                      std::optional<std::string_view> provider);

// Where a binding warning is shown (the HUD in the program): text and phase ("warning").
using BindingWarningSink = std::function<void(std::string text, std::string phase)>;

// Looks for the first role whose binding does not resolve, logs it and shows one warning. Never fails.
void notify_binding_issues(const std::filesystem::path& path, const BindingWarningSink& show);
// The same over a configuration already read: its registry (or why it did not load), bindings and
// `[last_model]` table.
void notify_binding_issues(const Result<ModelRegistry>& registry, const AgentModels& models,
                           const LastModelLookup& last_model, const BindingWarningSink& show);

}  // namespace velkor::config
