/*
 * Runs a caller's edit over a parsed TOML configuration between one read and one save, with two
 * locks held throughout. The edit's answer steers the rest: only a reported change goes on to
 * sealing, encoding and writing, and an exit before that leaves the configuration file untouched.
 * The small setters and matchers answer with a bool, which suits them to building such an edit.
 */
#include "config/config_rewrite.hpp"

#include <fmt/format.h>

#include <system_error>

#include "config/config_tree.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "vault/vault.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

// Has to equal the start of parse_config_text's messages; otherwise rewrite_config would answer
// with both prefixes, as in "parse config.toml failed: parse config failed: ...".
constexpr std::string_view kParsePrefix = "parse config failed: ";

void seal_key_of(toml::table& table, std::string_view owner, const fs::path& vault_key) {
  auto* key = table.get_as<std::string>("api_key");
  // An api_key of another type comes back null and is passed over like an empty one. The prefix
  // test keeps a second pass from sealing a key twice.
  if (key == nullptr || key->get().empty() || key->get().starts_with(vault::kSecretPrefix)) return;
  auto sealed = vault::encrypt_secret(key->get(), vault_key);
  if (!sealed) {
    VLOG_WARN("[config] api_key of {} left unsealed: {}", owner, sealed.error().to_string());
    return;
  }
  *key = std::move(*sealed);
}

}  // namespace

std::string parse_failure_text(const VelkorError& error) {
  std::string_view text = error.detail();
  if (text.starts_with(kParsePrefix)) text.remove_prefix(kParsePrefix.size());
  return std::string(text);
}

std::expected<Rewrite, std::string> rewrite_config(const ConfigLocation& where, const fs::path& path,
                                                   const RewritePolicy& policy, const TreeEdit& edit) {
  // Both locks are taken before the read and held until return. Reading first would let a save by
  // another holder slip in between and be overwritten with the older content.
  const ProviderConfigGuard guard = lock_provider_config(where);
  // Another copy of the program in this home may rewrite the same file.
  const SharedFileLock copies = SharedFileLock::acquire_or_log(path);

  std::string text;
  std::error_code ec;
  // A dangling link is a file that exists and cannot be read, not a missing one.
  const bool missing = !fs::exists(fs::symlink_status(path, ec));
  // A missing file that counts as empty leaves `text` empty, which parses to an empty table, so
  // the edit starts from a bare root.
  if (!(missing && policy.missing_is_empty)) {
    auto read = read_text_file(path);
    if (!read) {
      // The skip flag is tested first, so it wins over unreadable_text when a policy sets both.
      if (policy.skip_unreadable) return Rewrite::Unchanged;
      if (!policy.unreadable_text.empty()) return std::unexpected(std::string(policy.unreadable_text));
      return std::unexpected(fmt::format("read {} failed: {}", policy.read_name, read.error().detail()));
    }
    text = std::move(*read);
  }

  auto tree = parse_config_text(text);
  if (!tree) {
    if (policy.skip_unparsable) return Rewrite::Unchanged;
    if (!policy.unreadable_text.empty()) return std::unexpected(std::string(policy.unreadable_text));
    return std::unexpected(fmt::format("parse {} failed: {}", policy.read_name, parse_failure_text(tree.error())));
  }

  auto changed = edit(*tree);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return Rewrite::Unchanged;

  // Sealing waits until the edit has reported a change, so a plaintext key alone does not cause a
  // write: the file keeps it until an edit changes something.
  if (policy.seal_keys) encrypt_plaintext_provider_keys(*tree, where.vault_key);
  auto encoded = encode_config_tree_checked(*tree);
  if (!encoded) {
    return std::unexpected(fmt::format("serialize {} failed: {}", policy.write_name, encoded.error().detail()));
  }
  // A writer that may create the file (first run) also creates its folder: the configuration folder does not
  // exist before the first save.
  if (missing && policy.missing_is_empty && path.has_parent_path()) {
    // Comes after encoding, so a tree that cannot be written back leaves no new folder behind.
    if (auto made = create_data_dirs(path.parent_path()); !made) {
      return std::unexpected(fmt::format("write {} failed: {}", policy.write_name, made.error().detail()));
    }
  }
  if (auto saved = write_provider_config(path, *encoded); !saved) {
    return std::unexpected(fmt::format("write {} failed: {}", policy.write_name, saved.error().detail()));
  }
  where.note_edit();
  return Rewrite::Written;
}

void encrypt_plaintext_provider_keys(toml::table& root, const fs::path& vault_key) {
  if (auto* providers = root.get_as<toml::array>("providers")) {
    for (auto& element : *providers) {
      auto* segment = element.as_table();
      if (segment == nullptr) continue;
      const auto* name = segment->get_as<std::string>("name");
      seal_key_of(*segment, name != nullptr ? name->get() : std::string("(unnamed segment)"), vault_key);
    }
  }
  if (auto* dravik = root.get_as<toml::table>("dravik")) seal_key_of(*dravik, "dravik", vault_key);
}

// An old value of another type reads as null, so an integer 5 is replaced by the string "5" and
// counts as a change.
bool set_str(toml::table& table, std::string_view key, std::string_view value) {
  if (const auto* old = table.get_as<std::string>(key); old != nullptr && old->get() == value) return false;
  table.insert_or_assign(key, std::string(value));
  return true;
}

bool set_bool(toml::table& table, std::string_view key, bool value) {
  if (const auto* old = table.get_as<bool>(key); old != nullptr && old->get() == value) return false;
  table.insert_or_assign(key, value);
  return true;
}

bool segment_named(const toml::node& element, std::string_view name) {
  const auto* table = element.as_table();
  if (table == nullptr) return false;
  const auto* value = table->get_as<std::string>("name");
  return value != nullptr && value->get() == name;
}

bool entry_with_id(const toml::node& element, std::string_view id) {
  const auto* table = element.as_table();
  if (table == nullptr) return false;
  const auto* value = table->get_as<std::string>("id");
  return value != nullptr && value->get() == id;
}

// The pointer aims into `root` and holds only while the `providers` array is not restructured or
// replaced.
toml::table* first_segment(toml::table& root, std::string_view name) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return nullptr;
  for (auto& element : *providers) {
    if (segment_named(element, name)) return element.as_table();
  }
  return nullptr;
}

}  // namespace velkor::config
