#pragma once
// What a stored setting can be. The commands that change preferences or the model configuration check their
// arguments here before anything is written, so the files never hold values that no reader expects (a
// megabyte-long language, a relative project folder, a NUL that survives every restart) and each refusal
// tells the user what the value may be.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/preferences.hpp"

namespace velkor::config {

using Check = std::expected<void, std::string>;

// Limits of what a setting can hold. A path follows the kernel's PATH_MAX; the others are generous for what
// the fields hold (a language tag, a provider's model name) and small enough that a preference save stays fast.
inline constexpr std::size_t kMaxLanguageTagBytes = 35;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxModelIdBytes = 256;
inline constexpr std::size_t kMaxProviderNameBytes = 128;
inline constexpr std::size_t kMaxReasoningEffortBytes = 128;
inline constexpr std::size_t kMaxBaseUrlBytes = 2048;
inline constexpr std::size_t kMaxApiKeyBytes = 8192;
inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::size_t kMaxBookmarks = 1000;
inline constexpr std::size_t kMaxPinnedSessions = 1000;

// Text of one field: valid UTF-8, no control character (a NUL or a line break cuts or splits what reads it),
// at most `max_bytes` bytes. `field` names the value in the refusal.
Check check_text(std::string_view field, std::string_view value, std::size_t max_bytes);

// A language tag such as "zh-CN", "en" or "en_US": letters, then sub-tags of letters and digits joined by
// '-' or '_'. Blanks around the tag are allowed; empty text is allowed (the interface uses its default).
Check check_language(std::string_view lang);
// The project folder as it will be stored (already trimmed): empty (no project) or an absolute path.
Check check_project_dir(std::string_view dir);
// A folder path of a bookmark or an archived folder: bounded text.
Check check_folder_path(std::string_view path);
Check check_bookmarks(std::span<const ProjectBookmark> bookmarks);
Check check_session_ids(std::span<const std::string> ids);
Check check_provider_name(std::string_view provider);
Check check_model_id(std::string_view model);
Check check_base_url(std::string_view base_url);
Check check_api_key(std::string_view key);
// The values a model switch or a provider set-up stores: each one given is checked as above.
Check check_model_choice(std::string_view provider, std::string_view model, std::optional<std::string_view> base_url,
                         std::optional<std::string_view> api_key = std::nullopt);
// A reasoning effort: any one line of bounded text, since each model lists the efforts it takes in words of
// its own ("high", "xhigh", "max", ...); null or empty clears the setting and is allowed.
Check check_reasoning_effort(std::optional<std::string_view> effort);

}  // namespace velkor::config
