#include "app/model_settings/model_switch.hpp"

#include <fmt/format.h>

#include <chrono>

#include "agent/events.hpp"
#include "agent/refine.hpp"
#include "config/agent_bindings.hpp"
#include "config/auth_state.hpp"
#include "config/config_fields.hpp"
#include "config/config_file.hpp"
#include "config/custom_provider.hpp"
#include "config/provider_write.hpp"
#include "config/value_checks.hpp"
#include "llm/client_factory.hpp"
#include "llm/providers/registry.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "app/agent_access.hpp"
#include "app/pending_services.hpp"
#include "app/model_connection.hpp"
#include "app/model_settings/activation.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/config_file_tree.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"
#include "utils/fs.hpp"

namespace velkor::app::llm_config {

using C = ModelSettingsCode;
using E = ModelSettingsError;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultProvider = "minimax";
constexpr std::string_view kFallbackModel = "MiniMax-M2.7";

// What the guard measures a conversation by: the input of the last reply, else the estimate.
std::uint64_t usage_of(const session::Session& session) {
  return session.api_input_tokens != 0 ? session.api_input_tokens : session.estimate_token_usage();
}

struct ModelPair {
  std::string provider;
  std::string model;
};

std::optional<ModelPair> held_model(const ModelSettingsDeps& deps) {
  auto ctx = deps.connection.lock_checked();
  if (!ctx || !(*ctx)->llama_config) return std::nullopt;
  return ModelPair{(*ctx)->llama_config->provider, (*ctx)->llama_config->model};
}

// The built-in provider of the segment's kind, when there is one.
std::shared_ptr<const llm::Provider> builtin_for(const ModelSettingsDeps& deps, std::string_view segment) {
  return llm::ProviderRegistry::builtin().get(provider_kind_for_segment(*deps.settings->current()->config, segment).id());
}

std::optional<std::string_view> default_base_url(const std::shared_ptr<const llm::Provider>& provider) {
  if (!provider) return std::nullopt;
  return provider->default_base_url();
}

// Moves the running leader, when there is one, to the provider and model. Its client factory is rebuilt
// from the configuration first: the segment may have been written since the runtime was built.
SettingsResult<void> switch_leader(const ModelSettingsDeps& deps, std::string_view provider, std::string_view model) {
  std::optional<config::ModelRegistry> registry;
  if (const auto& loaded = deps.settings->current()->config->registry) registry = *loaded;
  SettingsResult<void> outcome;
  const auto reach = deps.agents.with_leader([&](runtime::Runtime& leader) {
    if (registry) {
      llm::ClientFactory factory(std::move(*registry));
      factory.set_opencode_session(deps.opencode);
      leader.set_client_factory(std::move(factory));
    }
    if (auto switched = leader.switch_model(provider, model); !switched) {
      outcome = std::unexpected(E::about(C::SwitchFailed, std::string(model), switched.error().to_string()));
    }
  });
  if (reach == AgentAccess::Reach::Poisoned) return std::unexpected(E::of(C::Poisoned));
  return outcome;
}

// Queues the leader's model-change notice when the model really changed.
SettingsResult<void> announce_change(const ModelSettingsDeps& deps, const std::optional<ModelPair>& previous,
                                                 std::string_view provider, std::string_view model) {
  if (!previous || (previous->provider == provider && previous->model == model)) return {};
  const auto reach =
      deps.agents.with_leader([&](runtime::Runtime& leader) { leader.queue_model_notice(provider, model); });
  if (reach == AgentAccess::Reach::Poisoned) return std::unexpected(E::of(C::Poisoned));
  return {};
}

// What a change of the active model puts back when a step after the running leader's switch fails, so the
// running model, the held settings and the file keep agreeing.
struct Before {
  std::optional<LlamaConfig> settings;
  std::uint64_t context_limit = 0;
  std::optional<std::uint64_t> context_window;
  std::filesystem::path file;
  std::string role;
  config::AgentModels bindings;
};

Before remember(const ModelSettingsDeps& deps, const fs::path& file, std::string_view role) {
  Before b{.settings = std::nullopt, .context_limit = 0, .context_window = std::nullopt, .file = file,
           .role = std::string(role), .bindings = config::load_agent_models(file)};
  if (auto ctx = deps.connection.lock_checked()) {
    b.settings = (*ctx)->llama_config;
    b.context_limit = (*ctx)->context_limit;
    b.context_window = (*ctx)->context_window;
  }
  return b;
}

// The role's binding as it was in the file.
void put_binding_back(const ModelSettingsDeps& deps, const Before& b) {
  const std::string& provider = b.bindings.provider(b.role);
  if (auto restored = config::save_agent_model(deps.where, b.file, b.role, b.bindings.model(b.role),
                                               provider.empty() ? std::nullopt : std::optional<std::string_view>(provider));
      !restored) {
    VLOG_ERROR("[model switch] the {} binding could not be put back: {}", b.role, restored.error());
  }
}

// The leader's previous client and the held settings, then the binding.
void put_back(const ModelSettingsDeps& deps, const Before& b) {
  if (b.settings) {
    if (auto back = switch_leader(deps, b.settings->provider, b.settings->model); !back) {
      VLOG_ERROR("[model switch] the leader could not be put back on {}/{}: {}", b.settings->provider, b.settings->model,
                 back.error().to_string());
    }
  }
  if (auto ctx = deps.connection.lock_checked()) {
    (*ctx)->llama_config = b.settings;
    (*ctx)->context_limit = b.context_limit;
    (*ctx)->context_window = b.context_window;
  }
  put_binding_back(deps, b);
}

void after_change(const LlmCommandPorts& ports, const LlamaConfig& settings, std::uint64_t generation) {
  if (ports.models_changed) ports.models_changed();
  // The metadata comes from the provider's model list and the catalogues; no picture is sent to find out
  // whether the model sees: that check is the user's to start (test_vision_model) on the capability page.
  if (ports.discovery) ports.discovery->schedule(settings, generation, false);
}

}  // namespace

SettingsResult<std::string> configure_llm(const ModelSettingsDeps& deps, const LlmCommandPorts& ports, ConfigureRequest a) {
  const config::ConfigLocation& where = deps.where;
  const std::string provider = a.provider && !a.provider->empty() ? *a.provider : std::string(kDefaultProvider);
  if (auto ok = config::check_model_choice(provider, a.model.value_or(""), a.base_url, a.api_key); !ok) {
    return std::unexpected(E::config(std::move(ok.error())));
  }
  // The page never holds the stored key: an empty key field keeps the one in the file.
  if (trim_white_space(a.api_key).empty()) {
    const auto config = deps.settings->current()->config;
    if (auto stored = config::read_provider_api_key(*config, provider, where.vault_key)) {
      a.api_key = std::move(*stored);
    } else if (config::provider_api_key_unreadable(*config, provider, where.vault_key)) {
      return std::unexpected(E::of(C::StoredKeyUnreadable));
    } else if (!config::custom_family_name(provider)) {
      return std::unexpected(E::about(C::KeyNeeded, provider));
    }
  }
  const std::optional<ModelPair> previous = held_model(deps);
  const ProviderKind kind = provider_kind_for_segment(*deps.settings->current()->config, provider);
  const auto builtin = llm::ProviderRegistry::builtin().get(kind.id());
  std::string model = a.model.value_or("");
  if (model.empty()) model = builtin ? std::string(builtin->default_model()) : std::string(kFallbackModel);

  std::optional<std::string_view> given;
  if (a.base_url) given = *a.base_url;
  auto base_url = resolve_effective_base_url(*deps.settings->current()->config, given, provider, default_base_url(builtin));
  if (!base_url) return std::unexpected(E::of(C::NoBaseUrl));
  if (!trim_white_space(a.api_key).empty() && !config::credential_transport_allowed(*base_url)) {
    return std::unexpected(E::about(C::ClearTextAddress, *base_url));
  }
  VLOG_INFO("configure_llm: provider={}, model={}, base_url={}", provider, model, *base_url);

  fs::path target = config::get_config_path(where).value_or(deps.override_path);
  if (target.has_parent_path()) {
    std::error_code ignored;  // the write below reports a folder that could not be made
    create_data_dirs(target.parent_path(), ignored);
  }
  LlamaConfig settings{.provider = provider,
                       .model = model,
                       .api_key = a.api_key,
                       .base_url = *base_url,
                       .reasoning_effort = config::read_provider_reasoning_effort(*deps.settings->current()->config, provider)};

  // Every file write comes before the running leader is switched; a step after the switch that fails puts
  // the previous model back.
  const Before before = remember(deps, target, "leader");
  if (auto written = config::update_config_toml(where, target, provider, a.api_key, model, *base_url, kind.id());
      !written) {
    VLOG_ERROR("[configure_llm] Failed to update config.toml: {}", written.error());
    return std::unexpected(E::about(C::KeySaveFailed, provider, written.error()));
  }
  if (auto bound = config::save_agent_model(where, target, "leader", model, provider); !bound) {
    return std::unexpected(E::about(C::BindingSaveFailed, provider, bound.error()));
  }
  if (auto stored = store_context_window(deps, settings, a.context_window); !stored) {
    put_binding_back(deps, before);
    return std::unexpected(stored.error());
  }
  if (auto switched = switch_leader(deps, provider, model); !switched) {
    put_binding_back(deps, before);
    return std::unexpected(switched.error());
  }
  auto generation = install_activation(deps, settings, a.context_window);
  if (!generation) {
    put_back(deps, before);
    return std::unexpected(generation.error());
  }
  if (auto noticed = announce_change(deps, previous, provider, model); !noticed) {
    put_back(deps, before);
    return std::unexpected(noticed.error());
  }
  after_change(ports, settings, *generation);
  return fmt::format("LLM configured: provider={}, model={}", provider, model);
}

namespace {

std::string_view role_of(const std::optional<std::string>& mode) {
  if (mode && (*mode == "workflow" || *mode == "exec" || *mode == "custom")) return *mode;
  return "leader";
}

}  // namespace

SettingsResult<std::string> switch_model(const ModelSettingsDeps& deps, const LlmCommandPorts& ports, SwitchRequest a) {
  const config::ConfigLocation& where = deps.where;
  if (auto ok = config::check_model_choice(a.provider, a.model, a.base_url); !ok) {
    return std::unexpected(E::config(std::move(ok.error())));
  }
  if (auto path = config::get_config_path(where)) {
    const auto auth = deps.auth->provider_auth(*path, a.provider);
    if (auth.oauth_configured && !auth.session_available) return std::unexpected(E::about(C::SignInRequired, a.provider));
  }
  const auto config = deps.settings->current()->config;
  std::optional<std::string> key = config::read_provider_api_key(*config, a.provider, where.vault_key);
  if (!key) {
    const bool keyless = oauth_segment(deps, a.provider) ||
                         (config::custom_family_name(a.provider) && config::provider_segment_exists(*config, a.provider));
    if (!keyless && config::provider_api_key_unreadable(*config, a.provider, where.vault_key)) {
      return std::unexpected(E::of(C::StoredKeyUnreadable));
    }
    if (!keyless) return std::unexpected(E::about(C::ProviderKeyMissing, a.provider));
  }
  std::optional<std::string_view> given;
  if (a.base_url) given = *a.base_url;
  auto base_url = resolve_effective_base_url(*config, given, a.provider, default_base_url(builtin_for(deps, a.provider)));
  if (!base_url) return std::unexpected(E::of(C::NoBaseUrl));
  VLOG_INFO("switch_model: provider={}, model={}, base_url={}", a.provider, a.model, *base_url);

  const std::string_view role = role_of(a.mode);
  if (role == "leader") {
    if (auto fits = ensure_switch_within_context_window(deps, a.provider, a.model); !fits) {
      return std::unexpected(fits.error());
    }
  }
  const fs::path& file = deps.override_path;
  if (a.base_url) {
    if (std::string trimmed(trim_white_space(*a.base_url)); !trimmed.empty()) {
      if (auto stored = config::update_provider_base_url(where, file, a.provider, trimmed); !stored) {
        return std::unexpected(E::about(C::BaseUrlSaveFailed, a.provider, stored.error()));
      }
    }
  }
  const std::optional<ModelPair> previous = held_model(deps);
  // Read after the address was stored: the snapshot then holds that edit.
  auto effort = config::read_provider_reasoning_effort(*deps.settings->current()->config, a.provider);
  LlamaConfig settings{.provider = a.provider,
                       .model = a.model,
                       .api_key = key.value_or(""),
                       .base_url = *base_url,
                       .reasoning_effort = std::move(effort)};
  // Every file write comes before the running leader is switched; a step after the switch that fails puts
  // the previous model back.
  const Before before = remember(deps, file, role);
  if (auto bound = config::save_agent_model(where, file, role, a.model, a.provider); !bound) {
    return std::unexpected(E::config(bound.error()));
  }
  if (auto stored = store_context_window(deps, settings, a.context_window); !stored) {
    put_binding_back(deps, before);
    return std::unexpected(stored.error());
  }
  if (auto switched = switch_leader(deps, a.provider, a.model); !switched) {
    put_binding_back(deps, before);
    return std::unexpected(switched.error());
  }
  auto generation = install_activation(deps, settings, a.context_window);
  if (!generation) {
    put_back(deps, before);
    return std::unexpected(generation.error());
  }
  {
    // The bindings as the edits above left them: the next snapshot reading holds them.
    const auto after = deps.settings->current();
    const Result<config::ModelRegistry> bound_registry =
        after->config->file_in_use() == file
            ? after->config->file_registry()
            : fail(VelkorError::config("read config failed: " + file.string() + " is not the configuration in use"));
    config::notify_binding_issues(bound_registry, after->config_file->agent_models(), after->config_file->last_model(),
                                  ports.hud ? config::BindingWarningSink(ports.hud) : config::BindingWarningSink());
  }
  if (auto noticed = announce_change(deps, previous, a.provider, a.model); !noticed) {
    put_back(deps, before);
    return std::unexpected(noticed.error());
  }
  if (ports.agent_events) {
    if (auto emitter = ports.agent_events()) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
      emitter->emit(agent::VelkorEvent{
          agent::events::SessionInfo{new_uuid_v4(), a.model, static_cast<std::uint64_t>(secs)}});
    }
  }
  after_change(ports, settings, *generation);
  return fmt::format("Switched to: provider={}, model={}", a.provider, a.model);
}


SettingsResult<void> ensure_switch_within_context_window(const ModelSettingsDeps& deps, std::string_view provider,
                                                                     std::string_view model) {
  const auto window = known_context_window(*deps.settings->current()->config, model, provider);
  if (!window) {
    VLOG_INFO("switch_model: 目标模型 provider={}, model={} 无 context_window 元数据，跳过切换校验", provider, model);
    return {};
  }
  double threshold = ModelConnection::kDefaultRefineForceThreshold;
  std::optional<std::uint64_t> usage;
  if (auto ctx = deps.connection.lock_checked()) threshold = (*ctx)->refine_force_threshold;
  (void)deps.agents.with_leader([&usage](runtime::Runtime& leader) { usage = usage_of(leader.session()); });
  if (!usage) {
    if (auto session = deps.session.lock_checked(); session && (*session)->backup) {
      if (auto parsed = session::Session::from_json_text(*(*session)->backup)) usage = usage_of(*parsed);
    }
  }
  if (!usage) {
    VLOG_INFO("switch_model: leader_agent 与 session_backup 均取不到会话用量，跳过切换校验");
    return {};
  }
  const double ratio = agent::force_ratio(agent::refine_tier_for(*window), threshold);
  const std::uint64_t limit = agent::token_limit(*window, ratio);
  if (*usage <= limit) return {};
  VLOG_INFO("switch_model: 拒绝切换 —— provider={}, model={}, usage={}, window={}, limit={}", provider, model, *usage,
            *window, limit);
  return std::unexpected(E{.code = C::ContextTooLargeForSwitch,
                           .subject = std::string(model),
                           .number = *usage,
                           .figures = {.window = *window, .limit = limit, .ratio = ratio}});
}

}  // namespace velkor::app::llm_config
