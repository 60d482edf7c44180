#pragma once
// Finding the model configuration file in use and reading single values of its provider segments and model
// entries. Every reader parses the file afresh (hand edits made while the program runs are seen), takes no
// lock (files are replaced by a rename, so a reader sees the old or the new file whole) and never fails: a
// missing, unreadable or unparsable file gives the absent answer.
//
// Matching: a segment is named N when its `name` is a string equal to N byte for byte; an entry is the
// entry for M when its `id` is a string equal to M. Where the readers differ in how they walk same-named
// segments, the comment says so.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.hpp"
#include "utils/json.hpp"

namespace velkor::config {

struct ConfigSnapshot;

// The first candidate of config_search_paths(where) that exists (a broken link does not). Looked up on
// every call.
std::optional<std::filesystem::path> get_config_path(const ConfigLocation& where = {});

// The stored form of an entered key: trimmed of Unicode white space, then sealed by the vault; blank gives
// "". A key that cannot be sealed is answered trimmed (the file is owner-only), with a warning that names
// no key.
// Sealed with the location's vault key.
std::string encode_api_key(const ConfigLocation& where, std::string_view key);

// The API key of the first segment named `provider`, unsealed. Absent when the value is missing, not a
// string, empty, or a stored form that cannot be opened. A segment without a string `name` met before the
// match ends the walk.
std::optional<std::string> read_provider_api_key_from_config_toml(const ConfigLocation& where,
                                                                  std::string_view provider);
// `base_url` trimmed; a segment of that name without a usable (non-blank string) value passes the search on
// to the next segment of that name. Nameless segments are skipped.
std::optional<std::string> read_provider_base_url_from_config_toml(const ConfigLocation& where,
                                                                   std::string_view provider);
// `display_name`, read as the base address is.
std::optional<std::string> read_provider_display_name(const ConfigLocation& where, std::string_view provider);
// `timeout_secs` of the first segment named `provider` when it is an integer above 0. A nameless segment
// met before the match ends the walk.
std::optional<std::uint64_t> read_provider_timeout_secs_from_config_toml(const ConfigLocation& where,
                                                                         std::string_view provider);
// `reasoning_effort` of the first segment named `provider`, as stored; empty or not a string: absent. A
// nameless segment met before the match ends the walk.
std::optional<std::string> read_provider_reasoning_effort_from_config_toml(const ConfigLocation& where,
                                                                           std::string_view provider);

// `context_window` of the entry `model` (any sign, as stored). A nameless segment, or an entry without a
// string `id`, met before the match gives absent; a same-named segment without the entry passes the search
// on.
std::optional<std::int64_t> read_model_context_window(const std::filesystem::path& path, std::string_view provider,
                                                      std::string_view model);
// A copy of `key` of the entry `model` in the first segment named `provider` (nameless segments and idless
// entries skipped), as JSON: tables and arrays as objects and arrays, dates and times as their TOML text.
std::optional<Json> read_model_field(const std::filesystem::path& path, std::string_view provider,
                                     std::string_view model, std::string_view key);
// Whether that entry's `supports_vision_source` is "user".
bool model_has_user_vision_override(const std::filesystem::path& path, std::string_view provider,
                                    std::string_view model);

bool provider_segment_exists(const ConfigLocation& where, std::string_view name);

// The names, in file order, of the loaded segments that have credentials: a non-empty key, or an `oauth`
// table with a non-empty `account_ref` or `access_token`. Empty when nothing loads.
std::vector<std::string> list_configured_providers(const ConfigLocation& where);
// The same over a registry already loaded.
std::vector<std::string> configured_providers(const ModelRegistry& registry);

// ---- the same readers over a published snapshot (its tree of the file in use); no file is read ----

std::optional<std::string> read_provider_api_key(const ConfigSnapshot& config, std::string_view provider,
                                                 const std::filesystem::path& vault_key);
// Whether the segment the key reader finds stores a key that cannot be opened here (an older "enc:" form,
// or one sealed with another key file): the user must enter it again (kStoredKeyUnreadableText).
bool provider_api_key_unreadable(const ConfigSnapshot& config, std::string_view provider,
                                 const std::filesystem::path& vault_key);
extern const std::string_view kStoredKeyUnreadableText;
std::optional<std::string> read_provider_base_url(const ConfigSnapshot& config, std::string_view provider);
std::optional<std::string> read_provider_reasoning_effort(const ConfigSnapshot& config, std::string_view provider);
bool provider_segment_exists(const ConfigSnapshot& config, std::string_view name);
// The entry readers over the snapshot's tree when `path` is its file in use; absent otherwise.
std::optional<std::int64_t> read_model_context_window(const ConfigSnapshot& config, const std::filesystem::path& path,
                                                      std::string_view provider, std::string_view model);
std::optional<Json> read_model_field(const ConfigSnapshot& config, const std::filesystem::path& path,
                                     std::string_view provider, std::string_view model, std::string_view key);
// As read_model_field, in the entry the model's writers change (config_fields.hpp): the first of the model
// among the segments named `provider`, a segment without it passing the search on.
std::optional<Json> read_written_model_field(const ConfigSnapshot& config, const std::filesystem::path& path,
                                             std::string_view provider, std::string_view model,
                                             std::string_view key);

}  // namespace velkor::config
