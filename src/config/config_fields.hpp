#pragma once
// Single-field edits of the model configuration file: a provider segment's base address, reasoning effort,
// API key or model list, and a model entry's context window and capability flags. Each is one pass of
// rewrite_config (config_rewrite.hpp) under the configuration's write lock.
//
// All but update_provider_base_url and clear_provider_api_key_in_config_toml are lenient: a missing, unreadable or unparsable file, or a missing
// segment or entry, is a success without writing (the file is never created); a caller that must know
// reads the value back. Their failures are "serialize config.toml failed: ..." and
// "write config.toml failed: ...".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"

namespace velkor::config {

using EditStatus = std::expected<void, std::string>;

// The source marker of a value the user set; discovery and capability defaults leave such values alone.
inline constexpr std::string_view kUserSource = "user";

[[nodiscard]] EditStatus update_model_context_window(const ConfigLocation& where, const std::filesystem::path& path,
                                                     std::string_view provider, std::string_view model,
                                                     std::uint64_t window);
[[nodiscard]] EditStatus update_model_supports_vision(const ConfigLocation& where, const std::filesystem::path& path,
                                                      std::string_view provider, std::string_view model, bool value,
                                                      std::optional<std::string_view> source);
[[nodiscard]] EditStatus update_model_supports_image_generation(const ConfigLocation& where,
                                                                const std::filesystem::path& path,
                                                                std::string_view provider, std::string_view model,
                                                                bool value, std::optional<std::string_view> source);
// A non-empty effort is stored unchecked; nothing or "" removes the key.
[[nodiscard]] EditStatus update_reasoning_effort(const ConfigLocation& where, const std::filesystem::path& path,
                                                 std::string_view provider, std::optional<std::string_view> effort);
// Strict: the file must read and parse ("read|parse config.toml failed: ...") and hold a segment of the name;
// the key of every segment of the name is emptied. A key already empty is not rewritten.
[[nodiscard]] EditStatus clear_provider_api_key_in_config_toml(const ConfigLocation& where,
                                                               const std::filesystem::path& path,
                                                               std::string_view provider);
// How many entries were removed (0 without writing when there were none or nothing was found).
[[nodiscard]] std::expected<std::size_t, std::string> clear_provider_models_in_config_toml(
    const ConfigLocation& where, const std::filesystem::path& path, std::string_view provider);

// Strict: an address blank after trimming is a success without touching the file; otherwise it must start
// with "http://" or "https://" ("接口地址必须以 http:// 或 https:// 开头（当前: <address>）"), and the file,
// its `providers` array ("providers.toml 缺少 providers 数组") and the segment
// ("providers.toml 中不存在段: <provider>") must exist. A segment with a key or an `oauth` table takes plain
// http:// only to this machine (clear_text_address_text otherwise). Stores the trimmed address; an equal one
// is not rewritten.
[[nodiscard]] EditStatus update_provider_base_url(const ConfigLocation& where, const std::filesystem::path& path,
                                                  std::string_view provider, std::string_view base_url);

}  // namespace velkor::config
