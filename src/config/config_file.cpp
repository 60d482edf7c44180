/*
 * Reads provider and model settings, either by parsing the configuration file on each call or from
 * a ConfigSnapshot already taken. For single values both routes end in the same helpers, which
 * take a pointer to the root table and treat null as having no providers. A missing file, a parse
 * failure and an absent value therefore give the same empty answer. The helpers differ in how they
 * meet malformed or repeated segments: some stop at a nameless one, others step over it. Stored
 * keys are opened with the vault key path the caller supplies, and encode_api_key prepares an
 * entered key for storage.
 */
#include "config/config_file.hpp"


#include "config/config_source.hpp"
#include "config/config_tree.hpp"
#include "config/model_registry.hpp"
#include "config/refine_threshold.hpp"
#include "core/texts.hpp"
#include "core/toml_json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "vault/vault.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

const std::string_view kStoredKeyUnreadableText = text_pattern(TextCode::StoredKeyUnreadable);

namespace {

// The reason for a failure is dropped here, so callers cannot tell a broken file from one that
// lacks the value.
std::optional<toml::table> parse_file(const fs::path& path) {
  auto tree = read_config_file(path);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

std::optional<toml::table> parse_file_in_use(const ConfigLocation& where) {
  const auto path = get_config_path(where);
  if (!path) return std::nullopt;
  return parse_file(*path);
}

const toml::array* providers_of(const toml::table* root) {
  if (root == nullptr) return nullptr;
  return root->get_as<toml::array>("providers");
}

// A non-null result also proves that the element is a table. The walks below rely on this when
// they dereference as_table() after comparing the name.
const std::string* name_of(const toml::node& element) {
  const auto* table = element.as_table();
  if (table == nullptr) return nullptr;
  const auto* name = table->get_as<std::string>("name");
  return name != nullptr ? &name->get() : nullptr;
}

// The first segment named `provider`; a nameless one met before it ends the walk with nothing.
const toml::table* first_named_strict(const toml::table* root, std::string_view provider) {
  const auto* providers = providers_of(root);
  if (providers == nullptr) return nullptr;
  for (const auto& element : *providers) {
    const std::string* name = name_of(element);
    // With segments a, nameless, b, a search for "b" ends here with nothing, although segment_in
    // and usable_text would both reach b.
    if (name == nullptr) return nullptr;
    if (*name == provider) return element.as_table();
  }
  return nullptr;
}

// The trimmed, non-blank string `key` of the segments named `provider`, the first that has one.
std::optional<std::string> usable_text(const toml::table* root, std::string_view provider, std::string_view key) {
  const auto* providers = providers_of(root);
  if (providers == nullptr) return std::nullopt;
  for (const auto& element : *providers) {
    const std::string* name = name_of(element);
    if (name == nullptr || *name != provider) continue;
    const auto* value = element.as_table()->get_as<std::string>(key);
    if (value == nullptr) continue;
    const std::string_view trimmed = trim_white_space(value->get());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}


// The pointer is good only as long as the optional it came from. Passing a freshly parsed tree
// straight into a helper works because the temporary lives to the end of the full expression and
// those helpers return values, not pointers into the tree.
const toml::table* table_of(const std::optional<toml::table>& root) { return root ? &*root : nullptr; }

std::optional<std::string> api_key_in(const toml::table* root, std::string_view provider, const fs::path& vault_key) {
  const toml::table* segment = first_named_strict(root, provider);
  if (segment == nullptr) return std::nullopt;
  const auto* stored = segment->get_as<std::string>("api_key");
  if (stored == nullptr || stored->get().empty()) return std::nullopt;
  auto key = vault::decrypt_secret(stored->get(), vault_key);
  // A missing key, an empty one, one that fails to decrypt and one that decrypts to nothing all
  // look alike to the caller. key_unreadable_in singles out the failed decryption.
  if (!key || key->empty()) return std::nullopt;
  return key;
}

bool key_unreadable_in(const toml::table* root, std::string_view provider, const fs::path& vault_key) {
  const toml::table* segment = first_named_strict(root, provider);
  if (segment == nullptr) return false;
  const auto* stored = segment->get_as<std::string>("api_key");
  // True only for a stored, non-empty key that cannot be decrypted. A key that decrypts to empty
  // text gives false here, yet api_key_in still returns nothing for it.
  return stored != nullptr && !stored->get().empty() && !vault::decrypt_secret(stored->get(), vault_key);
}

std::optional<std::string> reasoning_effort_in(const toml::table* root, std::string_view provider) {
  const toml::table* segment = first_named_strict(root, provider);
  if (segment == nullptr) return std::nullopt;
  const auto* effort = segment->get_as<std::string>("reasoning_effort");
  // Only the empty string counts as unset. Unlike usable_text, this neither trims the value nor
  // looks at a later segment of the same name.
  if (effort == nullptr || effort->get().empty()) return std::nullopt;
  return effort->get();
}

// Nameless segments are stepped over, so this can report a segment that the readers built on
// first_named_strict do not reach.
bool segment_in(const toml::table* root, std::string_view name) {
  const auto* providers = providers_of(root);
  if (providers == nullptr) return false;
  for (const auto& element : *providers) {
    const std::string* segment = name_of(element);
    if (segment != nullptr && *segment == name) return true;
  }
  return false;
}

// Null when the snapshot carries no file text; the helpers then answer as for a configuration
// without providers.
const toml::table* tree_of(const ConfigSnapshot& config) { return config.file_text ? config.file_text->table() : nullptr; }

}  // namespace

std::optional<fs::path> get_config_path(const ConfigLocation& where) { return editable_config_path(where); }

std::string encode_api_key(const ConfigLocation& where, std::string_view key) {
  const std::string_view trimmed = trim_white_space(key);
  // A blank entry becomes an empty string without going through the vault, and the readers above
  // take an empty api_key as no key.
  if (trimmed.empty()) return {};
  auto sealed = vault::encrypt_secret(trimmed, where.vault_key);
  if (!sealed) {
    VLOG_WARN("[config] an entered api_key is stored unsealed: {}", sealed.error().to_string());
    return std::string(trimmed);
  }
  return std::move(*sealed);
}

std::optional<std::string> read_provider_api_key_from_config_toml(const ConfigLocation& where,
                                                                  std::string_view provider) {
  return api_key_in(table_of(parse_file_in_use(where)), provider, where.vault_key);
}

std::optional<std::string> read_provider_base_url_from_config_toml(const ConfigLocation& where,
                                                                   std::string_view provider) {
  return usable_text(table_of(parse_file_in_use(where)), provider, "base_url");
}

std::optional<std::string> read_provider_display_name(const ConfigLocation& where, std::string_view provider) {
  return usable_text(table_of(parse_file_in_use(where)), provider, "display_name");
}

std::optional<std::uint64_t> read_provider_timeout_secs_from_config_toml(const ConfigLocation& where,
                                                                         std::string_view provider) {
  // The tree is kept in a local because `segment` and `secs` point into it over several
  // statements; a temporary would be gone after the first.
  const auto root = parse_file_in_use(where);
  const toml::table* segment = first_named_strict(table_of(root), provider);
  if (segment == nullptr) return std::nullopt;
  const auto* secs = segment->get_as<std::int64_t>("timeout_secs");
  // Zero and negative values must be dropped before the cast, which would turn -1 into
  // 18446744073709551615. A float or a quoted number is not an int64 node and counts as absent.
  if (secs == nullptr || secs->get() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs->get());
}

std::optional<std::string> read_provider_reasoning_effort_from_config_toml(const ConfigLocation& where,
                                                                           std::string_view provider) {
  return reasoning_effort_in(table_of(parse_file_in_use(where)), provider);
}

namespace {

// The strictest walk: a nameless segment, a matching segment without `models`, or an entry without
// a string id met on the way ends the search with nothing. A well-formed list that merely lacks
// the model lets it go on to the next segment of the name. The number comes back as stored, so
// negative values are not filtered out.
std::optional<std::int64_t> context_window_in(const toml::table* root, std::string_view provider, std::string_view model) {
  const auto* providers = providers_of(root);
  if (providers == nullptr) return std::nullopt;
  for (const auto& element : *providers) {
    const std::string* name = name_of(element);
    if (name == nullptr) return std::nullopt;
    if (*name != provider) continue;
    const auto* models = element.as_table()->get_as<toml::array>("models");
    if (models == nullptr) return std::nullopt;
    for (const auto& entry : *models) {
      const auto* table = entry.as_table();
      const auto* id = table != nullptr ? table->get_as<std::string>("id") : nullptr;
      if (id == nullptr) return std::nullopt;
      if (id->get() != model) continue;
      const auto* window = table->get_as<std::int64_t>("context_window");
      if (window == nullptr) return std::nullopt;
      return window->get();
    }
  }
  return std::nullopt;
}

// Which segment of the name holds the entry: the first one, or the first that lists the model (where the
// entry writers look).
enum class EntryWalk { FirstSegment, FirstListing };

// Malformed entries are skipped instead of ending the search, unlike in context_window_in.
// Example: with two segments `p`, the first listing m1 and the second m2, a search for m2 gives
// nothing under FirstSegment and finds the entry under FirstListing.
std::optional<Json> model_field_in(const toml::table* root, std::string_view provider, std::string_view model,
                                   std::string_view key, EntryWalk walk = EntryWalk::FirstSegment) {
  const auto* providers = providers_of(root);
  if (providers == nullptr) return std::nullopt;
  for (const auto& element : *providers) {
    const std::string* name = name_of(element);
    if (name == nullptr || *name != provider) continue;
    const auto* models = element.as_table()->get_as<toml::array>("models");
    if (models != nullptr) {
      for (const auto& entry : *models) {
        const auto* table = entry.as_table();
        const auto* id = table != nullptr ? table->get_as<std::string>("id") : nullptr;
        if (id == nullptr || id->get() != model) continue;
        const toml::node* value = table->get(key);
        // The first entry with the id decides: if it lacks the key, a later duplicate that has it
        // is not consulted.
        if (value == nullptr) return std::nullopt;
        return toml_to_json(*value);
      }
    }
    // Reached when the segment has no `models` array or does not list the model.
    if (walk == EntryWalk::FirstSegment) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> read_model_context_window(const fs::path& path, std::string_view provider,
                                                      std::string_view model) {
  return context_window_in(table_of(parse_file(path)), provider, model);
}

std::optional<Json> read_model_field(const fs::path& path, std::string_view provider, std::string_view model,
                                     std::string_view key) {
  return model_field_in(table_of(parse_file(path)), provider, model, key);
}

bool model_has_user_vision_override(const fs::path& path, std::string_view provider, std::string_view model) {
  // A missing entry, a missing marker and a marker that is not a string all count as no override.
  // The type is tested before the text is taken out.
  const auto marker = read_model_field(path, provider, model, "supports_vision_source");
  return marker && marker->is_string() && marker->get<std::string>() == "user";
}

bool provider_segment_exists(const ConfigLocation& where, std::string_view name) {
  return segment_in(table_of(parse_file_in_use(where)), name);
}

std::vector<std::string> list_configured_providers(const ConfigLocation& where) {
  const auto path = get_config_path(where);
  if (!path) return {};
  const std::string text = is_valid_utf8(path->string()) ? path->string() : std::string("config.toml");
  auto registry = ModelRegistry::from_toml(text, where.vault_key);
  if (!registry) return {};
  return configured_providers(*registry);
}

// Names come out in registry order, and a name is repeated if several of its segments qualify.
std::vector<std::string> configured_providers(const ModelRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& segment : registry.providers) {
    bool signed_in = false;
    // An `oauth` section alone is not enough: it needs a non-empty account reference or access
    // token. A segment prepared for a first sign-in, with neither of them and no API key, is
    // therefore left out.
    if (segment.oauth) {
      signed_in = (segment.oauth->account_ref && !segment.oauth->account_ref->empty()) ||
                  !segment.oauth->access_token.empty();
    }
    if (!segment.api_key.empty() || signed_in) out.push_back(segment.name);
  }
  return out;
}

std::optional<std::string> read_provider_api_key(const ConfigSnapshot& config, std::string_view provider,
                                                 const fs::path& vault_key) {
  return api_key_in(tree_of(config), provider, vault_key);
}

bool provider_api_key_unreadable(const ConfigSnapshot& config, std::string_view provider, const fs::path& vault_key) {
  return key_unreadable_in(tree_of(config), provider, vault_key);
}

std::optional<std::string> read_provider_base_url(const ConfigSnapshot& config, std::string_view provider) {
  return usable_text(tree_of(config), provider, "base_url");
}

std::optional<std::string> read_provider_reasoning_effort(const ConfigSnapshot& config, std::string_view provider) {
  return reasoning_effort_in(tree_of(config), provider);
}

bool provider_segment_exists(const ConfigSnapshot& config, std::string_view name) {
  return segment_in(tree_of(config), name);
}

const toml::table* snapshot_tree_at(const ConfigSnapshot& config, const fs::path& path) {
  // Answers only for the very file the snapshot was taken from, so that values of one file are not
  // reported for another. Paths are compared as written: "./config.toml" and "config.toml" do not
  // match, and the caller then sees nothing.
  if (!config.file_text || config.file_text->path != path) return nullptr;
  return config.file_text->table();
}

std::optional<std::int64_t> read_model_context_window(const ConfigSnapshot& config, const fs::path& path,
                                                      std::string_view provider, std::string_view model) {
  return context_window_in(snapshot_tree_at(config, path), provider, model);
}

std::optional<Json> read_model_field(const ConfigSnapshot& config, const fs::path& path, std::string_view provider,
                                     std::string_view model, std::string_view key) {
  return model_field_in(snapshot_tree_at(config, path), provider, model, key);
}

// Looks where find_entry in config_fields.cpp puts its edits, namely the first segment of the name
// that lists the model. read_model_field would miss a value written to a second segment. The
// snapshot must have been taken after the write to show it.
std::optional<Json> read_written_model_field(const ConfigSnapshot& config, const fs::path& path,
                                             std::string_view provider, std::string_view model, std::string_view key) {
  return model_field_in(snapshot_tree_at(config, path), provider, model, key, EntryWalk::FirstListing);
}

}  // namespace velkor::config
