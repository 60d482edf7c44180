#pragma once
// The configuration dialog's save: the provider segment with the entered key (and base address), its
// entry for the chosen model, and the root `model`. One pass of rewrite_config under the write lock.
// A role's model choice (the dialog's save or a switch): every edit it makes in the same pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"

namespace velkor::config {

extern const std::string_view kCustomProviderNameText;

// "custom", or "custom-" followed by 1 to 57 of [a-z0-9-], not starting or ending with a hyphen.
bool is_custom_provider_name(std::string_view name);
// A custom-provider name as the user may choose one; the name message otherwise. Nothing is trimmed.
[[nodiscard]] std::expected<void, std::string> validate_custom_provider_name(std::string_view name);
// Whether a segment name belongs to the custom family ("custom" or "custom-..."), valid or not.
bool custom_family_name(std::string_view name);

// `path` need not exist: a missing file is created (owner-only). Creates the segment named `provider` when
// there is none (with `provider_type`, else "custom" for a custom-family name, else the provider name),
// stores the key in its stored form (an empty key stores ""), sets `base_url` when one is given and not
// empty, appends {id = model, supports_streaming = true} when the segment has no entry for the model, and
// sets the root `model`. Messages: "read config.toml failed: ...", "parse config.toml failed: ...", the
// custom-name message, "自定义服务商名称已重复: <name>", "config.toml missing providers array",
// "models field is not array", "serialize config.toml failed: ...", "write config.toml failed: ...".
[[nodiscard]] std::expected<void, std::string> update_config_toml(const ConfigLocation& where,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view provider, std::string_view api_key,
                                                                  std::string_view model,
                                                                  std::optional<std::string_view> base_url,
                                                                  std::optional<std::string_view> provider_type);

// A role's model choice as one edit of the file: the dialog's segment (when `segment` is set), the segment's
// address (when `base_url` is set), the role's binding in `[agent_models]` and the model entry's context
// window (when `context_window` is set), applied to one reading of the file and written once, or not at
// all when any part is refused.
struct ModelChoiceWrite {
  std::string_view role;
  std::string_view provider;
  std::string_view model;
  // The dialog's save: the entered key (an empty key stores ""), its address and the segment's type.
  struct Segment {
    std::string_view api_key;
    std::optional<std::string_view> base_url;
    std::optional<std::string_view> provider_type;
  };
  std::optional<Segment> segment;
  // The switch's address for an existing segment: blank after trimming stores nothing; otherwise the rules
  // of update_provider_base_url (config_fields.hpp), with its messages.
  std::optional<std::string_view> base_url;
  std::optional<std::uint64_t> context_window;
};

// Which part of the choice a refusal comes from; a failure to read or write the file counts against the
// first part the choice holds (the segment, else the address, else the binding).
enum class ModelChoicePart : std::uint8_t { Segment, BaseUrl, Binding };
struct ModelChoiceRefusal {
  ModelChoicePart part;
  std::string text;
};

// A missing file is created (owner-only). Messages: those of update_config_toml, update_provider_base_url
// and save_agent_model.
[[nodiscard]] std::expected<void, ModelChoiceRefusal> write_model_choice(const ConfigLocation& where,
                                                                         const std::filesystem::path& path,
                                                                         const ModelChoiceWrite& choice);

}  // namespace velkor::config
