#pragma once
// The `[capabilities]` table of the model configuration file: which model (and provider segment) serves
// images, speech, voice, image and video generation and the web-search source, and a few capability
// settings. Both writers go through rewrite_config under the configuration's write lock; their messages are
// the settings page's ("Failed to read config.toml: …", "parse config.toml failed: …",
// "Cannot create [capabilities] table", "Failed to serialize config: …", "Failed to write config.toml: …").

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"

namespace velkor::config {

// The kinds a binding can name: "stt", "tts", "voice", "vision", "image_generation", "video_generation",
// "web_search_source" (exact, case-sensitive).
bool capability_kind_known(std::string_view kind);

// `[capabilities] <key>` = the value as an integer when the whole text is an optional sign and decimal
// digits within the signed 64-bit range, else the text as a string. Any key is stored, in the first of
// those forms the configuration's reader takes for it (a binding's digits stay a text); a value the reader
// takes in neither (a chat_agent_max_iterations that is no unsigned 32-bit number) is refused and the file
// kept, since the reader would refuse the whole file.
[[nodiscard]] std::expected<void, std::string> set_capability_value(const ConfigLocation& where,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view key, std::string_view value);

// `[capabilities] <kind>` = model (a string, also when empty); `<kind>_provider` = provider, removed when the
// provider is empty.
[[nodiscard]] std::expected<void, std::string> set_capability_in_config_toml(const ConfigLocation& where,
                                                                           const std::filesystem::path& path,
                                                                           std::string_view kind,
                                                                           std::string_view model,
                                                                           std::string_view provider);

}  // namespace velkor::config
