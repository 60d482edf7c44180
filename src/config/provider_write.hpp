#pragma once
// The configuration dialog's save: the provider segment with the entered key (and base address), its
// entry for the chosen model, and the root `model`. One pass of rewrite_config under the write lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"

namespace velkor::config {

inline constexpr std::string_view kCustomProviderNameText =
    "自定义服务商名称必须符合 custom-xxx（小写英文、数字和连字符，且不可重复）";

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

}  // namespace velkor::config
