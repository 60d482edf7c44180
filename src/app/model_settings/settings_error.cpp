/*
 * Turns a ModelSettingsError into the text a settings page shows, by one switch over its code. The
 * error's few fields are shared by all codes, so what subject, detail and number mean depends on
 * the code, and each case picks the ones its text needs. Most texts come from the catalogue
 * through render(); a few are passed on as they came or taken from the configuration layer. Small
 * helpers word a refused model list, where the HTTP status decides the text.
 */
#include "app/model_settings/settings_error.hpp"

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "config/custom_provider.hpp"
#include "config/refine_threshold.hpp"
#include "core/texts.hpp"
#include "llm/providers/http_status.hpp"

namespace velkor::app {

namespace {

// The check works by comparison: when status_with_reason() gives back just the digits, it knew no
// reason for the status. If 599 comes back as "599", the result is "599 <unknown status code>";
// any longer text is used as it is.
std::string status_text(std::uint64_t status) {
  std::string text = llm::status_with_reason(static_cast<int>(status));
  return text == std::to_string(status) ? fmt::format("{} <unknown status code>", status) : text;
}

// Only the 404 text is given the address, since there the address itself may be what is wrong. 401
// and 403 share one text, and every other status gets the general one.
std::string model_list_refusal(std::uint64_t status, std::string_view message, std::string_view url) {
  const std::string status_line = status_text(status);
  if (status == 401 || status == 403) return render(TextCode::SettingsModelListUnauthorized, {status_line, message});
  if (status == 404) return render(TextCode::SettingsModelListNotFound, {status_line, message, url});
  return render(TextCode::SettingsModelListRefused, {status_line, message});
}

// For texts with one placeholder. The value is only viewed, so a temporary such as
// std::to_string(number) will do: it lives until the full expression of the call has ended.
std::string with(TextCode code, std::string_view value) { return render(code, {value}); }

}  // namespace

// No default: a code added without its text fails the build here.
std::string ModelSettingsError::to_string() const {
  using C = ModelSettingsCode;
  switch (code) {
    case C::ConfigRefused:
    // Both codes carry a text already made for the reader, so it goes out unchanged; wrapping it
    // here would word the failure twice.
    case C::ProviderFailed:
      return detail;
    case C::BlankProviderOrModel:
      return render(TextCode::SettingsBlankProviderOrModel);
    case C::ContextWindowOutOfRange:
      return with(TextCode::SettingsContextWindowOutOfRange, std::to_string(number));
    case C::RefineThresholdOutOfRange:
      // The bounds are formatted from the constants themselves, so the message follows when the
      // allowed range is changed.
      return render(TextCode::SettingsRefineThresholdOutOfRange,
                    {fmt::format("{}", config::kRefineForceMin), fmt::format("{}", config::kRefineForceMax)});
    case C::BlankProviderName:
      return render(TextCode::SettingsBlankProviderName);
    case C::EntryNotFound:
      // The placeholders are filled by position: the provider is held in subject and the model in
      // detail.
      return render(TextCode::SettingsEntryNotFound, {subject, detail});
    case C::ProviderNotConfigured:
      return with(TextCode::SettingsProviderNotConfigured, subject);
    case C::ProviderConfigMissing:
      return render(TextCode::SettingsProviderConfigMissing);
    case C::ConfigFileMissing:
      return render(TextCode::SettingsConfigFileMissing);
    case C::ConfigPathUnknown:
      return render(TextCode::SettingsConfigPathUnknown);
    case C::ClearKeyFailed:
      return with(TextCode::SettingsClearKeyFailed, detail);
    case C::ProviderNotSaved:
      return with(TextCode::SettingsProviderNotSaved, subject);
    case C::CustomProviderNotSaved:
      return render(TextCode::SettingsCustomProviderNotSaved);
    case C::BlankModelId:
      return render(TextCode::SettingsBlankModelId);
    case C::ProviderNotRegistered:
      return with(TextCode::SettingsProviderNotRegistered, subject);
    case C::KeyNotConfigured:
      return render(TextCode::SettingsKeyNotConfigured);
    case C::KeyRequired:
      return render(TextCode::SettingsKeyRequired);
    case C::OAuthIncomplete:
      // The wording belongs to the configuration layer, so this case reads no field of the error.
      return std::string(config::kOauthIncompleteText);
    case C::UnknownProvider:
      return with(TextCode::SettingsUnknownProvider, subject);
    case C::NoBaseUrl:
      return render(TextCode::SettingsNoBaseUrl);
    case C::RequestFailed:
      return with(TextCode::RequestFailed, detail);
    case C::ModelListRefused:
      // Three fields change roles here: number is the HTTP status, detail the message from the
      // body and subject the address that was asked.
      return model_list_refusal(number, detail, subject);
    case C::ResponseUnreadable:
      return with(TextCode::SettingsResponseUnreadable, detail);
    case C::NoModels:
      return render(TextCode::SettingsNoModels);
    case C::ConfigFileNotLocated:
      return render(TextCode::SettingsConfigFileNotLocated);
    case C::ConfigUnloadable:
      // number holds the enumerator that unloadable() stored, so Override travels as 1 and is cast
      // back here. Build this error through unloadable(): a number left at its default 0 reads as
      // Environment.
      switch (static_cast<ConfigSourceKind>(number)) {
        case ConfigSourceKind::Environment:
          return with(TextCode::SettingsEnvUnloadable, detail);
        case ConfigSourceKind::Override:
          return with(TextCode::SettingsOverrideUnloadable, detail);
        // File leaves the inner switch for the return below it, and so does a number that matches
        // no enumerator. The case is spelled out so that the switch names every source kind.
        case ConfigSourceKind::File:
          break;
      }
      return with(TextCode::SettingsFileUnloadable, detail);
    case C::ConfigNotLoaded:
      return with(TextCode::ModelConfigUnloaded, detail);
    case C::UnknownCapabilityKind:
      return with(TextCode::SettingsUnknownCapabilityKind, subject);
    case C::NoModelForMode:
      return with(TextCode::SettingsNoModelForMode, subject);
    case C::AmbiguousModel:
      return with(TextCode::SettingsAmbiguousModel, subject);
    case C::ModelNotFound:
      return with(TextCode::SettingsModelNotFound, subject);
    case C::StoredKeyUnreadable:
      return std::string(config::kStoredKeyUnreadableText);
    case C::KeyNeeded:
      return with(TextCode::SettingsKeyNeeded, subject);
    case C::ProviderKeyMissing:
      return with(TextCode::SettingsProviderKeyMissing, subject);
    case C::SignInRequired:
      return render(TextCode::SettingsSignInRequired);
    case C::ClearTextAddress:
      return config::clear_text_address_text(subject);
    case C::KeySaveFailed:
      return with(TextCode::SettingsKeySaveFailed, detail);
    case C::BindingSaveFailed:
      return with(TextCode::SettingsBindingSaveFailed, detail);
    case C::BaseUrlSaveFailed:
      return with(TextCode::SettingsBaseUrlSaveFailed, detail);
    case C::SwitchFailed:
      // Only the refusal's own text is shown; the model held in subject does not appear in it.
      return detail;
    case C::ContextTooLargeForSwitch: {
      // A window of 0 means no share can be worked out, and the test keeps the division from
      // yielding infinity or NaN in the text. With number 150000 and a window of 200000 the share
      // is 75.0; a ratio of 0.8 is shown as 80.0, next to its limit in tokens.
      const double share = figures.window == 0 ? 0.0
                                               : static_cast<double>(number) / static_cast<double>(figures.window) * 100.0;
      return render(TextCode::SettingsContextTooLargeForSwitch,
                    {std::to_string(number), subject, fmt::format("{:.1f}", share),
                     fmt::format("{:.1f}", figures.ratio * 100.0), std::to_string(figures.limit)});
    }
    case C::Poisoned:
      return render(TextCode::PoisonedLock);
  }
  // Reached only when code holds a value outside the enumerators, as a cast could produce; each
  // named case returns before this.
  return detail;
}

}  // namespace velkor::app
