#pragma once
// The model configuration as a raw TOML tree, for the loader and for every edit of the file. Edits never
// write a parsed ModelRegistry back: they change keys in the tree and write the whole tree out, so keys
// that no record reads survive.
//
// Include only from .cpp files: it pulls in toml++.

#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/model_registry.hpp"
#include "config/toml_fields.hpp"
#include "utils/error.hpp"

namespace velkor::config {

struct AgentModels;
struct ConfigSnapshot;

// The file in use at a reading as a plain tree: nothing when there was no file or it did not parse.
struct ConfigFileText {
  std::optional<std::filesystem::path> path;
  std::optional<toml::table> root;

  static ConfigFileText read(const std::optional<std::filesystem::path>& path);
  const toml::table* table() const { return root ? &*root : nullptr; }
};

// The snapshot's tree when `path` is its file in use; null otherwise.
const toml::table* snapshot_tree_at(const ConfigSnapshot& config, const std::filesystem::path& path);

// The `[agent_models]` bindings of a tree, as load_agent_models reads them from a file.
AgentModels agent_models_in(const toml::table& root);
// The `[last_model]` provider of `model` in a tree, as load_last_model_provider reads it from a file.
std::optional<std::string> last_model_provider_in(const toml::table& root, std::string_view model);

// Parses configuration text. A syntax error is the Config error "parse config failed: <reader message>
// at line L column C".
[[nodiscard]] Result<toml::table> parse_config_text(std::string_view text);

// Reads a configuration file and parses it: the read's error, or parse_config_text's.
[[nodiscard]] Result<toml::table> read_config_file(const std::filesystem::path& path);

// The whole tree as TOML text in the writer's pretty form (array-of-tables headers, indented nesting,
// basic strings only). Comments and the old layout are not kept. Keys made only of [A-Za-z0-9_-] are
// written bare, every other key as a quoted string.
std::string encode_config_tree(const toml::table& root);

// encode_config_tree, then proof that the text reads back as an equal tree: what replaces a configuration
// file must load. A Config error "encode config failed: ..." otherwise (the file is then left alone).
[[nodiscard]] Result<std::string> encode_config_tree_checked(const toml::table& root);

// Gives every segment whose provider_type starts with "custom-" the type "custom" (relay instances are
// named custom-<name>; the kind itself is just "custom").
void normalize_custom_provider_types(toml::table& root);

// Turns the older ChatGPT-account segment form (an `oauth` table holding `chatgpt_account`) into the full
// sign-in profile, and gives that segment's model tables `transport` = "responses" and the default
// `responses` table where they lack them. Works in memory only; applying it twice changes nothing more.
void migrate_legacy(toml::table& root);

// Whether one raw segment has an OAuth entry that counts as a session: after the legacy migration, its
// `oauth` table has a non-empty `account_ref`, else a non-empty `access_token`.
bool oauth_entry(const toml::node& segment);

// Record writers: the tables the sign-in and editing code store into the tree.
toml::table oauth_to_toml(const ProviderOAuth& oauth);
toml::table response_options_to_toml(const ResponseOptions& options);

// Record readers over tree values (messages without the "parse config failed: " prefix).
namespace records {
using toml_fields::Read;
Read<ProviderOAuth> read_provider_oauth(const toml::node& node, std::string path);
Read<ResponseOptions> read_response_options(const toml::node& node, std::string path);
Read<ModelEntry> read_model_entry(const toml::node& node, std::string path);
Read<ProviderConfig> read_provider_config(const toml::node& node, std::string path);
Read<DravikConfig> read_dravik(const toml::node& node, std::string path);
Read<SovelConfig> read_sovel(const toml::node& node, std::string path);
Read<Capabilities> read_capabilities(const toml::node& node, std::string path);
// The root table as a registry record: no credential step, no leader binding, no alias map.
Read<ModelRegistry> read_registry(const toml::table& root);
}  // namespace records

}  // namespace velkor::config
