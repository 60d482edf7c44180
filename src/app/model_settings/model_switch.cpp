#include "app/model_settings/model_switch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "agent/context_window.hpp"
#include "agent/events.hpp"
#include "agent/refine.hpp"
#include "config/agent_bindings.hpp"
#include "config/auth_state.hpp"
#include "config/config_fields.hpp"
#include "config/config_file.hpp"
#include "config/custom_provider.hpp"
#include "config/provider_write.hpp"
#include "config/value_checks.hpp"
#include "llm/providers/registry.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "app/agent_access.hpp"
#include "app/pending_services.hpp"
#include "app/model_state.hpp"
#include "app/model_settings/activation.hpp"
#include "app/model_settings/llm.hpp"
#include "app/config_file_tree.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/error.hpp"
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

// The built-in provider of the segment's kind, when there is one.
std::shared_ptr<const llm::Provider> builtin_for(const ModelSettingsDeps& deps, std::string_view segment) {
  return llm::ProviderRegistry::builtin().get(provider_kind_for_segment(*deps.settings->current()->config, segment).id());
}

std::optional<std::string_view> default_base_url(const std::shared_ptr<const llm::Provider>& provider) {
  if (!provider) return std::nullopt;
  return provider->default_base_url();
}

// The entry the configuration in use lists under the segment by that name (its id, or one of its aliases),
// as the next run's client finds it: a binding it does not list would be refused by that client, so it is
// refused here, before the file is touched. A configuration that does not load cannot tell.
struct ListedModel {
  std::string id;  // the entry's id; the name itself when the configuration cannot tell
  bool listed = true;
};

ListedModel listed_model(const ModelSettingsDeps& deps, std::string_view provider, std::string_view model) {
  const auto& registry = deps.settings->current()->config->registry;
  if (!registry) return {.id = std::string(model)};
  if (auto entry = registry->find_named_entry(provider, model)) return {.id = entry->model->id};
  return {.id = std::string(model), .listed = false};
}

ModelSettingsError not_listed(std::string_view provider, std::string_view model) {
  return E::about(
      C::SwitchFailed, std::string(model),
      AgentError::model_switch(fmt::format("model '{}' not found for provider '{}'", model, provider)).to_string());
}

ModelSettingsError refusal(const config::ModelChoiceRefusal& refused, const config::ModelChoiceWrite& choice) {
  using Part = config::ModelChoicePart;
  const std::string provider(choice.provider);
  switch (refused.part) {
    case Part::Segment:
      return E::about(C::KeySaveFailed, provider, refused.text);
    case Part::BaseUrl:
      return E::about(C::BaseUrlSaveFailed, provider, refused.text);
    case Part::Binding:
      break;
  }
  // The dialog names the provider whose binding failed; the switch answers the file's own words.
  if (choice.segment) return E::about(C::BindingSaveFailed, provider, refused.text);
  return E::config(refused.text);
}

void after_change(const LlmCommandPorts& ports, const LlamaConfig& settings, std::uint64_t generation) {
  if (ports.models_changed) ports.models_changed();
  // The metadata comes from the provider's model list and the catalogues; no picture is sent to find out
  // whether the model sees: that check is the user's to start (test_vision_model) on the capability page.
  if (ports.discovery) ports.discovery->schedule(settings, generation, false);
}

}  // namespace

SettingsResult<std::uint64_t> apply(const ModelSettingsDeps& deps, const LlmCommandPorts& ports, const ModelEdit& edit) {
  if (auto written = config::write_model_choice(deps.where, edit.file, edit.choice); !written) {
    return std::unexpected(refusal(written.error(), edit.choice));
  }
  // The snapshot every reader (the next run included) goes by is published from the file before the change
  // is announced.
  (void)deps.settings->current();
  auto generation = install_activation(deps, edit.settings, edit.choice.context_window);
  if (!generation) return std::unexpected(generation.error());
  after_change(ports, edit.settings, *generation);
  return *generation;
}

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
    } else if (!config::custom_family_name(provider) &&
               !sends_no_credential(provider_kind_for_segment(*config, provider))) {
      return std::unexpected(E::about(C::KeyNeeded, provider));
    }
  }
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

  fs::path target = deps.file_to_write();
  if (target.has_parent_path()) {
    std::error_code ignored;  // the write below reports a folder that could not be made
    create_data_dirs(target.parent_path(), ignored);
  }
  LlamaConfig settings{.provider = provider,
                       .model = model,
                       .api_key = a.api_key,
                       .base_url = *base_url,
                       .reasoning_effort = config::read_provider_reasoning_effort(*deps.settings->current()->config, provider)};

  const config::ModelChoiceWrite choice{
      .role = "leader",
      .provider = provider,
      .model = model,
      .segment = config::ModelChoiceWrite::Segment{.api_key = a.api_key, .base_url = *base_url, .provider_type = kind.id()},
      .base_url = std::nullopt,
      .context_window = a.context_window};
  if (auto applied = apply(deps, ports, {.file = target, .choice = choice, .settings = settings}); !applied) {
    return std::unexpected(applied.error());
  }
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
                         (config::custom_family_name(a.provider) && config::provider_segment_exists(*config, a.provider)) ||
                         sends_no_credential(provider_kind_for_segment(*config, a.provider));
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

  // A model named by an alias is its entry from here on: the window, the binding and the active settings
  // are the entry's; only the answer keeps the name as it was given.
  const ListedModel target = listed_model(deps, a.provider, a.model);
  const std::string_view role = role_of(a.mode);
  if (role == "leader") {
    if (auto fits = ensure_switch_within_context_window(deps, a.provider, target.id); !fits) {
      return std::unexpected(fits.error());
    }
  }
  if (!target.listed) return std::unexpected(not_listed(a.provider, a.model));
  const fs::path file = deps.file_to_write();
  auto effort = config::read_provider_reasoning_effort(*deps.settings->current()->config, a.provider);
  LlamaConfig settings{.provider = a.provider,
                       .model = target.id,
                       .api_key = key.value_or(""),
                       .base_url = *base_url,
                       .reasoning_effort = std::move(effort)};
  const config::ModelChoiceWrite choice{.role = role,
                                        .provider = a.provider,
                                        .model = target.id,
                                        .segment = std::nullopt,
                                        .base_url = a.base_url,
                                        .context_window = a.context_window};
  if (auto applied = apply(deps, ports, {.file = file, .choice = choice, .settings = settings}); !applied) {
    return std::unexpected(applied.error());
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
  if (ports.agent_events) {
    if (auto emitter = ports.agent_events()) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
      emitter->emit(agent::VelkorEvent{
          agent::events::SessionInfo{new_uuid_v4(), target.id, static_cast<std::uint64_t>(secs)}});
    }
  }
  return fmt::format("Switched to: provider={}, model={}", a.provider, a.model);
}


SettingsResult<void> ensure_switch_within_context_window(const ModelSettingsDeps& deps, std::string_view provider,
                                                                     std::string_view model) {
  // The window the limit will show once switched, so the guard and the shown limit never disagree.
  const auto window = agent::try_get_context_window_for(model, provider, *deps.settings->current()->config);
  if (!window) {
    VLOG_INFO("switch_model: 目标模型 provider={}, model={} 无 context_window 元数据，跳过切换校验", provider, model);
    return {};
  }
  const double threshold = deps.model.refine_threshold().value_or(ModelConnection::kDefaultRefineForceThreshold);
  std::optional<std::uint64_t> usage;
  (void)deps.agents.with_leader([&usage](runtime::Runtime& leader) { usage = usage_of(leader.session()); });
  if (!usage) {
    if (const auto backup = deps.backed_up_conversation ? deps.backed_up_conversation() : std::nullopt) {
      if (auto parsed = session::Session::from_json_text(*backup)) usage = usage_of(*parsed);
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
