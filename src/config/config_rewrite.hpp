#pragma once
// The one way the model configuration file is changed: under the configuration's write lock, read the
// whole file, parse it, edit the tree, seal plaintext API keys, write the whole tree back through a
// temporary file renamed over the old one. Comments, blank lines and the old key order are lost: toml++
// keeps no trivia, and a table's keys come back sorted.
//
// The pure tree edits are declared here too, so that the fuzz target can run them over any parsed text.
//
// Include only from .cpp files: it pulls in toml++.

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"
#include "config/custom_provider.hpp"

namespace velkor::config {

// How one writer treats the file around its edit, and how it names the file in its messages.
struct RewritePolicy {
  // A file that does not exist: edited as empty text, or treated as unreadable.
  bool missing_is_empty = false;
  // Success without writing for an unreadable / unparsable file, instead of "read|parse <name> failed".
  bool skip_unreadable = false;
  bool skip_unparsable = false;
  // When set, a file that cannot be read or parsed answers this message instead of the read or parse one.
  std::string_view unreadable_text;
  // Seal plaintext `api_key`s before writing (every writer but the refine threshold's).
  bool seal_keys = true;
  std::string_view read_name = "config.toml";   // "read <name> failed: ", "parse <name> failed: "
  std::string_view write_name = "config.toml";  // "serialize <name> failed: ", "write <name> failed: "
};

enum class Rewrite : std::uint8_t { Written, Unchanged };

// Edits the parsed tree; answers whether it changed anything worth writing, or the writer's message.
using TreeEdit = std::function<std::expected<bool, std::string>(toml::table&)>;

// The whole cycle under lock_provider_config(where). A failure leaves the file as it was.
[[nodiscard]] std::expected<Rewrite, std::string> rewrite_config(const ConfigLocation& where,
                                                                 const std::filesystem::path& path,
                                                                 const RewritePolicy& policy, const TreeEdit& edit);

// The text of a parse failure without the reader's own "parse config failed: " prefix.
std::string parse_failure_text(const VelkorError& error);

// Replaces every non-empty `api_key` string that is not yet a stored secret ("enc:...") in the tables of
// `providers` and in `dravik` by its sealed form. A key that cannot be sealed (no usable vault key file)
// stays as it is, with a warning naming the segment: the file is written owner-only either way.
void encrypt_plaintext_provider_keys(toml::table& root, const std::filesystem::path& vault_key = {});

// Put the value under the key; false when the key already held exactly that value (same type).
bool set_str(toml::table& table, std::string_view key, std::string_view value);
bool set_bool(toml::table& table, std::string_view key, bool value);

// Segment and entry matching: `name` / `id` must be strings equal byte for byte; other elements never match.
bool segment_named(const toml::node& element, std::string_view name);
bool entry_with_id(const toml::node& element, std::string_view id);
// The first segment named `name` (segments without a string name are passed over), or null.
toml::table* first_segment(toml::table& root, std::string_view name);

// The pure edits of the writers, over a parsed tree. Each answers whether the tree changed, or the
// writer's message; the file writers of config_fields.hpp, provider_write.hpp, agent_bindings.hpp and
// refine_threshold.hpp wrap them in rewrite_config.
namespace tree_edit {

// The `context_window` of the first entry `model` in the segments named `provider` (later same-named
// segments searched too), marked "user".
bool model_context_window(toml::table& root, std::string_view provider, std::string_view model,
                          std::uint64_t window);
// `field` (supports_vision / supports_image_generation) and its `<field>_source` marker. A value the
// user set ("user" marker) is replaced only by a write whose source is "user".
bool model_capability(toml::table& root, std::string_view provider, std::string_view model, std::string_view field,
                      bool value, std::optional<std::string_view> source);
// Sets, or with nothing / empty removes, `reasoning_effort` of the first segment named `provider`.
bool reasoning_effort(toml::table& root, std::string_view provider, std::optional<std::string_view> effort);
// `api_key` of every segment named `provider` becomes the empty string; a missing segment is the message
// "未在配置中找到服务商 <provider>，API Key 未清除".
std::expected<bool, std::string> clear_api_key(toml::table& root, std::string_view provider);
// Empties `models` of the first segment named `provider`; answers how many entries it held.
std::size_t clear_models(toml::table& root, std::string_view provider);
// Strict: `base_url` (already trimmed, scheme checked) of the first segment named `provider`.
std::expected<bool, std::string> provider_base_url(toml::table& root, std::string_view provider,
                                                   std::string_view base_url);

// The configuration dialog's save (see provider_write.hpp). `stored_key` is already in stored form.
struct ProviderSegmentWrite {
  std::string_view provider;
  std::string_view stored_key;
  std::string_view model;
  std::optional<std::string_view> base_url;
  std::optional<std::string_view> provider_type;
};
std::expected<bool, std::string> provider_segment(toml::table& root, const ProviderSegmentWrite& write);

// `[agent_models]` <role> = model, <role>_provider = provider (removed when none or empty).
std::expected<bool, std::string> agent_model(toml::table& root, std::string_view role, std::string_view model,
                                             std::optional<std::string_view> provider);

// `[refine] large_force_threshold` as a float.
std::expected<bool, std::string> refine_threshold(toml::table& root, double threshold);

// ---- custom provider segments (custom_provider.hpp) ----

// Stores a new `oauth` table in `segment` from the settings, carrying over the sign-in state (tokens,
// expiry, account link and the hand-set keys) of `existing`.
void write_oauth_config(toml::table& segment, const OauthSettings& settings, const toml::table* existing);

// A custom segment's edit after the argument checks; `stored_key` already in stored form (empty: none
// given), `headers` already cleaned.
struct CustomSegmentWrite {
  std::string_view name;
  std::string_view display_name;  // trimmed
  std::string_view provider_type;
  std::string_view base_url;      // trimmed
  std::string_view stored_key;
  // Whether the page sent any header pair: on update an empty list removes `extra_headers`.
  bool headers_sent = false;
  const HeaderMap* headers = nullptr;
  const OauthSettings* oauth = nullptr;
  // The vault key the values of credential headers are sealed under (none: the default key).
  std::filesystem::path vault_key;
};
std::expected<bool, std::string> create_custom_segment(toml::table& root, const CustomSegmentWrite& write);
std::expected<bool, std::string> update_custom_segment(toml::table& root, const CustomSegmentWrite& write);
// How many segments of the name were removed.
std::size_t remove_segments(toml::table& root, std::string_view name);

}  // namespace tree_edit

}  // namespace velkor::config
