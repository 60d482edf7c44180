/*
 * Carries out the settings page's commands by editing the model configuration file and, for the
 * context window, reasoning effort and refine threshold, the live model state as well. Commands
 * that touch both write the file first, except the refine threshold, which goes live first; an
 * error from the second step therefore leaves the first in place. Reads go through the published
 * snapshot, asked for again after a write so that the edit is seen. Some commands fall back to the
 * override path when no configuration file exists, while others refuse.
 */
#include "app/model_settings/settings.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/agent_bindings.hpp"
#include "config/config_fields.hpp"
#include "config/config_file.hpp"
#include "config/config_source.hpp"
#include "config/model_transport.hpp"
#include "config/refine_threshold.hpp"
#include "config/value_checks.hpp"
#include "app/model_state.hpp"
#include "app/pending_services.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/fs.hpp"

namespace velkor::app {

namespace fs = std::filesystem;

namespace {

using C = ModelSettingsCode;
using E = ModelSettingsError;

// Inclusive: 10000000 is accepted and 10000001 refused.
constexpr std::uint64_t kMaxContextWindow = 10'000'000;
constexpr std::string_view kRefineUpdated = "Refinement config updated";

// These helpers return std::unexpected rather than a finished result, so the same one converts
// into a SettingsResult of a string, a number or void.
std::unexpected<E> not_found(std::string_view provider, std::string_view model) {
  return std::unexpected(E::about(C::EntryNotFound, std::string(provider), std::string(model)));
}

// Passes on the configuration layer's own wording as the error text.
std::unexpected<E> refused(std::string text) { return std::unexpected(E::config(std::move(text))); }

// The answer when the live model state cannot be read or changed.
std::unexpected<E> poisoned() { return std::unexpected(E::of(C::Poisoned)); }

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string supported_text(bool on) { return render(on ? TextCode::SettingsSupported : TextCode::SettingsUnsupported); }


}  // namespace

ConfigSettings::ConfigSettings(ConfigSettingsDeps deps) : deps_(std::move(deps)) {}

SettingsResult<std::string> ConfigSettings::set_model_context_window(const ModelContextWindow& a) {
  // The value is unsigned, so the lower test catches just 0. The refused number travels in the
  // error.
  if (a.context_window < 1 || a.context_window > kMaxContextWindow) {
    return std::unexpected(E{.code = C::ContextWindowOutOfRange, .number = a.context_window});
  }
  // Blankness is all that is tested; the names go on untrimmed.
  if (blank(a.provider) || blank(a.model)) return std::unexpected(E::of(C::BlankProviderOrModel));
  const fs::path path = path_or_override();
  if (auto done = config::update_model_context_window(deps_.where, path, a.provider, a.model, a.context_window);
      !done) {
    return refused(done.error());
  }
  // Takes a fresh snapshot, which includes the edit just made. Reading the value back is how a
  // write that left no such value under this provider and model becomes an entry-not-found error
  // instead of a false success.
  const auto stored = config::read_model_context_window(*deps_.config->current(), path, a.provider, a.model);
  // The sign is tested before the cast, since -1 would turn into 18446744073709551615.
  if (!stored || *stored < 0 || static_cast<std::uint64_t>(*stored) != a.context_window) {
    return not_found(a.provider, a.model);
  }
  // The live context window is what the context queries answer and what later discoveries keep.
  auto live = deps_.model.set_context_window(a.provider, a.model, a.context_window);
  // Two levels: no answer means the live state could not be used, while an answer of false means
  // nothing live was updated. The latter is still a success, because the file holds the new value.
  if (!live) return poisoned();
  if (*live) VLOG_INFO("[set_model_context_window] runtime updated: {}/{} = {}", a.provider, a.model, a.context_window);
  return render(TextCode::SettingsContextWindowSet, {a.provider, a.model, std::to_string(a.context_window)});
}

SettingsResult<std::string> ConfigSettings::set_capability(std::string_view command, std::string_view field,
                                                           std::string_view label, const std::string& provider,
                                                           const std::string& model, bool value) {
  if (blank(provider) || blank(model)) return std::unexpected(E::of(C::BlankProviderOrModel));
  const fs::path path = path_or_override();
  // Any field other than "supports_vision" selects the image-generation writer, so a further
  // capability needs its own case here. The read-back below uses the field name itself.
  const auto write = field == "supports_vision" ? config::update_model_supports_vision
                                                : config::update_model_supports_image_generation;
  // kUserSource records the value as the user's own choice.
  if (auto done = write(deps_.where, path, provider, model, value, config::kUserSource); !done) {
    return refused(done.error());
  }
  // A field that is missing or holds another value counts as not found. Unlike the context window,
  // no live state is updated afterwards.
  if (config::read_written_model_field(*deps_.config->current(), path, provider, model, field) != Json(value)) {
    return not_found(provider, model);
  }
  VLOG_INFO("[{}] {}/{} -> {} (source=user)", command, provider, model, value);
  return render(TextCode::SettingsCapabilitySet, {provider, model, label, supported_text(value)});
}

SettingsResult<void> ConfigSettings::set_model_transport(const ModelTransport& a) {
  // No fallback to the override path here: a transport is set on an existing configuration file or
  // not at all.
  const auto path = config::get_config_path(deps_.where);
  if (!path) return std::unexpected(E::of(C::ProviderConfigMissing));
  std::optional<TransportKind> kind;
  kind = a.transport;
  if (auto done = config::set_model_transport(deps_.where, *path, a.provider, a.model, kind); !done) {
    return refused(done.error());
  }
  return {};
}

SettingsResult<std::string> ConfigSettings::set_reasoning_effort(const ProviderEffort& a) {
  const auto path = config::get_config_path(deps_.where);
  if (!path) return std::unexpected(E::of(C::ConfigFileMissing));
  std::optional<std::string_view> effort;
  // A view into the argument, which outlives the call. None and an empty string stay distinct
  // here, and both end in the "cleared" message.
  if (a.effort) effort = *a.effort;
  // Both checks run before the file is touched, so a bad name or effort changes nothing.
  if (auto ok = config::check_provider_name(a.provider); !ok) return refused(std::move(ok.error()));
  if (auto ok = config::check_reasoning_effort(effort); !ok) return refused(std::move(ok.error()));
  // A provider without a segment would be answered as set while nothing was stored.
  if (!config::provider_segment_exists(*deps_.config->current(), a.provider)) {
    return std::unexpected(E::about(C::ProviderNotConfigured, a.provider));
  }
  if (auto done = config::update_reasoning_effort(deps_.where, *path, a.provider, effort); !done) {
    return refused(done.error());
  }
  // The file is already written at this point, so this error means that the stored effort changed
  // and the live one did not.
  if (!deps_.model.set_reasoning_effort(a.provider, a.effort)) return poisoned();
  if (a.effort && !a.effort->empty()) return fmt::format("reasoning_effort set to {} for {}", *a.effort, a.provider);
  return fmt::format("reasoning_effort cleared for {}", a.provider);
}

SettingsResult<std::uint64_t> ConfigSettings::clear_provider_models(const std::string& provider) {
  const auto path = config::get_config_path(deps_.where);
  if (!path) return std::unexpected(E::of(C::ConfigPathUnknown));
  auto count = config::clear_provider_models_in_config_toml(deps_.where, *path, provider);
  if (!count) return refused(count.error());
  return static_cast<std::uint64_t>(*count);
}

SettingsResult<void> ConfigSettings::clear_provider_api_key(const std::string& provider) {
  // Without a file there is no key to clear, and saying it was cleared would be false.
  const auto path = config::get_config_path(deps_.where);
  // A missing file is turned into a failed edit status, so it takes the same path as a failed
  // edit: logged, then answered with the provider and the reason.
  const auto done = path ? config::clear_provider_api_key_in_config_toml(deps_.where, *path, provider)
                         : config::EditStatus(std::unexpected(render(TextCode::SettingsConfigFileNotFound)));
  if (!done) {
    VLOG_ERROR("[clear_provider_api_key] Failed to clear config.toml: {}", done.error());
    return std::unexpected(E::about(C::ClearKeyFailed, provider, done.error()));
  }
  return {};
}

std::optional<std::string> ConfigSettings::get_provider_base_url(const std::string& provider) const {
  // The snapshot lives until this expression ends; the result owns its string and does not depend
  // on it.
  return config::read_provider_base_url(*deps_.config->current(), provider);
}

std::optional<std::string> ConfigSettings::get_reasoning_effort(const std::string& provider) const {
  return config::read_provider_reasoning_effort(*deps_.config->current(), provider);
}

config::AgentModels ConfigSettings::get_agent_models() const {
  // Reads the same path set_agent_model writes, so a binding saved to the fallback file is looked
  // up there too.
  return config::read_agent_models(*deps_.config->current(), path_or_override());
}

SettingsResult<std::string> ConfigSettings::set_agent_model(const AgentModelBinding& a) {
  std::optional<std::string_view> provider;
  if (a.provider) provider = *a.provider;
  // Agent, model and provider are passed on unchecked; a refusal by the configuration layer comes
  // back as its own text.
  auto answer = config::set_agent_model(deps_.where, path_or_override(), a.agent, a.model, provider);
  if (!answer) return refused(answer.error());
  return std::move(*answer);
}

SettingsResult<double> ConfigSettings::get_session_refine_config() {
  auto threshold = deps_.model.refine_threshold();
  if (!threshold) return poisoned();
  return *threshold;
}

SettingsResult<std::string> ConfigSettings::set_session_refine_config(const RefineSettings& a) {
  // With no threshold given, the success text is returned and neither the live value nor the file
  // is touched.
  if (!a.force_threshold) return std::string(kRefineUpdated);
  const double threshold = *a.force_threshold;
  // Written as a negated range so that NaN is refused: its comparisons are all false, and testing
  // for below the minimum or above the maximum would let it pass.
  if (!(threshold >= config::kRefineForceMin && threshold <= config::kRefineForceMax)) {
    return std::unexpected(E::of(C::RefineThresholdOutOfRange));
  }
  if (!deps_.model.set_refine_threshold(threshold)) return poisoned();
  VLOG_INFO("set_session_refine_config: force_threshold={}", threshold);
  // The new value is live even when it cannot be kept in the file.
  if (auto saved = config::write_refine_force_threshold_to_config_toml(deps_.where, threshold); !saved) {
    return refused(saved.error());
  }
  return std::string(kRefineUpdated);
}

SettingsResult<std::string> ConfigSettings::get_tool_permissions() {
  // Calling an empty std::function would throw, so without a callback the default permissions are
  // written out.
  return dump_compact(Json(deps_.permissions ? deps_.permissions() : ToolPermissions{}));
}

// The file in use; providers.toml of the configuration folder when there is none yet. Bindings and
// per-model settings must go to the file the loader reads: writing the fallback while another candidate
// is in use would create a file that shadows the whole configuration.
fs::path ConfigSettings::path_or_override() const {
  // Commands that must not start a new file call get_config_path themselves and refuse when it
  // gives none.
  return config::get_config_path(deps_.where).value_or(deps_.override_path);
}

}  // namespace velkor::app
