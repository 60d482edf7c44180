#pragma once
// Why a model-settings command refused or failed: a code the front doors may branch on, with the few values
// its text names. The words are the settings pages' and live in the text catalogue (core/texts.cpp), each
// code mapped to its entry in to_string(), which a front door calls where the error leaves the program.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

namespace velkor::app {

enum class ModelSettingsCode : std::uint8_t {
  // Passed on from the configuration layer or a provider, whose own text is `detail`.
  ConfigRefused,     // an edit, a check or a read of the configuration refused; detail: its text
  ProviderFailed,    // the provider's answer (a model list, a test call) failed; detail: its text
  // Refusals of the arguments.
  BlankProviderOrModel,     // "provider 与 model 不能为空"
  ContextWindowOutOfRange,  // number: the window asked for
  RefineThresholdOutOfRange,
  BlankProviderName,        // remove_custom_provider of an empty name
  // The configuration does not hold what the command needs.
  EntryNotFound,          // subject: provider, detail: model; the edit did not reach an entry
  ProviderNotConfigured,  // subject: provider; no segment of that name
  ProviderConfigMissing,  // no configuration file: "Provider configuration not found"
  ConfigFileMissing,      // no configuration file: "config.toml 未找到"
  ConfigPathUnknown,      // no configuration file: "无法定位 config.toml 配置路径"
  ClearKeyFailed,         // detail: why the key could not be cleared
  ProviderNotSaved,       // subject: a built-in provider whose segment is not saved yet
  CustomProviderNotSaved, // subject: a custom provider whose segment is not saved yet
  // A provider's model list (subject: the address asked).
  BlankModelId,           // "模型代号不能为空"
  ProviderNotRegistered,  // subject: provider
  KeyNotConfigured,       // no key stored for a provider that needs one
  KeyRequired,            // a key must be typed (none stored, or the stored one may not go to that address)
  OAuthIncomplete,        // the segment's sign-in lacks an endpoint or the client id
  UnknownProvider,        // subject: provider
  NoBaseUrl,              // no address for the provider
  RequestFailed,          // detail: the transport's failure
  ModelListRefused,       // number: HTTP status, detail: the body's message
  ResponseUnreadable,     // detail: "empty body" or "not JSON"
  NoModels,               // the list was empty
  // The configuration (detail: the reader's cause).
  ConfigFileNotLocated,   // neither the override nor a file in use
  ConfigUnloadable,       // number: the ConfigSourceKind read
  ConfigNotLoaded,        // the published reading failed
  UnknownCapabilityKind,  // subject: the kind asked for
  // An agent mode's binding (subject: the role or the model).
  NoModelForMode,
  AmbiguousModel,
  ModelNotFound,
  // Configuring or switching the active model.
  StoredKeyUnreadable,      // the stored key cannot be unsealed
  KeyNeeded,                // subject: a built-in provider configured without a key
  ProviderKeyMissing,       // subject: a provider switched to without a stored key
  SignInRequired,           // subject: an OAuth segment without a session
  ClearTextAddress,         // subject: the plain http:// address a key may not go to
  KeySaveFailed,            // detail: the configuration's text
  BindingSaveFailed,        // detail: the configuration's text
  BaseUrlSaveFailed,        // detail: the configuration's text
  SwitchFailed,             // subject: model, detail: the running leader's refusal
  ContextTooLargeForSwitch, // subject: the target model, number: the conversation's tokens, figures
  // The program's own state.
  Poisoned,  // a holder failed inside the connection's lock
};

// Where a model configuration was read from, as a load failure names it.
enum class ConfigSourceKind : std::uint8_t { Environment, Override, File };

struct ModelSettingsError {
  ModelSettingsCode code = ModelSettingsCode::ConfigRefused;
  std::string subject;
  std::string detail;
  std::uint64_t number = 0;
  // ContextTooLargeForSwitch: the target's window, the switch threshold's share of it and its tokens.
  struct Figures {
    std::uint64_t window = 0;
    std::uint64_t limit = 0;
    double ratio = 0.0;
    bool operator==(const Figures&) const = default;
  } figures;

  // The text the settings page shows.
  std::string to_string() const;
  bool operator==(const ModelSettingsError&) const = default;

  static ModelSettingsError of(ModelSettingsCode code) { return {.code = code}; }
  // The configuration layer's or provider's own text, passed on.
  static ModelSettingsError config(std::string text) {
    return {.code = ModelSettingsCode::ConfigRefused, .detail = std::move(text)};
  }
  static ModelSettingsError provider(std::string text) {
    return {.code = ModelSettingsCode::ProviderFailed, .detail = std::move(text)};
  }
  static ModelSettingsError unloadable(ConfigSourceKind source, std::string cause) {
    return {.code = ModelSettingsCode::ConfigUnloadable, .detail = std::move(cause),
            .number = static_cast<std::uint64_t>(source)};
  }
  static ModelSettingsError about(ModelSettingsCode code, std::string subject, std::string detail = {}) {
    return {.code = code, .subject = std::move(subject), .detail = std::move(detail)};
  }
};

template <typename T>
using SettingsResult = std::expected<T, ModelSettingsError>;

// A configuration-layer answer (whose error is its text) with that text passed on under ConfigRefused.
template <typename T, typename Text>
SettingsResult<T> from_config(std::expected<T, Text> answer) {
  if (!answer) return std::unexpected(ModelSettingsError::config(std::string(std::move(answer.error()))));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

}  // namespace velkor::app
