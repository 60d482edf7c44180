/*
 * Edits single values of the model configuration by changing a parsed TOML tree inside
 * rewrite_config. The functions in tree_edit touch only the tree and return whether a write is
 * wanted; the update and clear functions wrap them with a location, a path and a policy. What an
 * edit learns, such as a count or whether an entry was found, reaches the wrapper through captured
 * locals. Model entries are searched across the segments of a name, the API key is emptied in
 * every one of them, and the remaining edits work on what first_segment returns.
 */
#include "config/config_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "config/toml_records.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

constexpr RewritePolicy kLenient{.skip_unreadable = true, .skip_unparsable = true};
constexpr RewritePolicy kStrict{};

// The first entry `model` among the segments named `provider`, in file order: a segment without it (or
// without a `models` array) passes the search on to the next segment of that name.
toml::table* find_entry(toml::table& root, std::string_view provider, std::string_view model) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return nullptr;
  for (auto& element : *providers) {
    // The name has to match first, because the next step dereferences element.as_table() without a
    // test. The entry handed back points into root, so it is good only while the tree lives and
    // its arrays are not rearranged.
    if (!segment_named(element, provider)) continue;
    auto* models = element.as_table()->get_as<toml::array>("models");
    if (models == nullptr) continue;
    for (auto& entry : *models) {
      if (entry_with_id(entry, model)) return entry.as_table();
    }
  }
  return nullptr;
}

// Drops the written-or-unchanged result, so success also covers an edit that found nothing.
// Callers that want to log a change need a flag of their own.
EditStatus lenient(const ConfigLocation& where, const fs::path& path, const TreeEdit& edit) {
  auto done = rewrite_config(where, path, kLenient, edit);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

namespace tree_edit {

// The result says that the entry exists, not that the number differs: storing the same window
// again still returns true. The user marker is set along with the value, so that later defaults
// can tell the window was chosen by the user.
bool model_context_window(toml::table& root, std::string_view provider, std::string_view model,
                          std::uint64_t window) {
  toml::table* entry = find_entry(root, provider, model);
  if (entry == nullptr) return false;
  toml_records::set<&ModelEntry::context_window>(*entry, window);
  toml_records::set<&ModelEntry::context_window_source>(*entry, std::string(kUserSource));
  return true;
}

bool model_capability(toml::table& root, std::string_view provider, std::string_view model, std::string_view field,
                      bool value, std::optional<std::string_view> source) {
  toml::table* entry = find_entry(root, provider, model);
  if (entry == nullptr) return false;
  const std::string marker = fmt::format("{}_source", field);
  // An absent source also differs from kUserSource, so a caller that names no source is held back
  // by a user marker too. Example: with supports_vision_source = "user", a call with source
  // "discovery" or with none returns false and changes nothing, while a call with "user" goes
  // through.
  if (source != kUserSource) {
    const auto* old = entry->get_as<std::string>(marker);
    if (old != nullptr && old->get() == kUserSource) return false;
  }
  entry->insert_or_assign(field, value);
  // Without a source the marker keeps whatever it held before; only the value changes.
  if (source) entry->insert_or_assign(marker, std::string(*source));
  return true;
}

// True means the segment exists, even when the effort was already equal or the key to erase was
// not there.
bool reasoning_effort(toml::table& root, std::string_view provider, std::optional<std::string_view> effort) {
  toml::table* segment = first_segment(root, provider);
  if (segment == nullptr) return false;
  if (effort && !effort->empty()) {
    toml_records::set<&ProviderConfig::reasoning_effort>(*segment, std::string(*effort));
  } else {
    segment->erase(toml_records::key<&ProviderConfig::reasoning_effort>());
  }
  return true;
}

std::expected<bool, std::string> clear_api_key(toml::table& root, std::string_view provider) {
  auto* providers = root.get_as<toml::array>("providers");
  bool found = false;
  bool changed = false;
  if (providers != nullptr) {
    // Every segment of the name: a key left in a later one would still be sent by a reader that walks on.
    for (auto& element : *providers) {
      if (!segment_named(element, provider)) continue;
      found = true;
      // The call to set must stand left of the ||. With `changed` first, short-circuiting would
      // skip the call once one key had been emptied: of two segments holding "a" and "b", the
      // second would keep "b".
      changed = toml_records::set<&ProviderConfig::api_key>(*element.as_table(), "") || changed;
    }
  }
  // A missing segment is an error, while a segment whose key is already empty is a plain false.
  // The wrapper below depends on telling these two apart.
  if (!found) return std::unexpected(render(TextCode::ProviderKeyNotCleared, {provider}));
  return changed;
}

std::size_t clear_models(toml::table& root, std::string_view provider) {
  toml::table* segment = first_segment(root, provider);
  if (segment == nullptr) return 0;
  auto* models = segment->get_as<toml::array>("models");
  if (models == nullptr || models->empty()) return 0;
  // The size has to be read before clear(). The emptied array itself stays in the segment, so a
  // second call returns 0.
  const std::size_t count = models->size();
  models->clear();
  return count;
}

std::expected<bool, std::string> provider_base_url(toml::table& root, std::string_view provider,
                                                   std::string_view base_url) {
  if (!root.get_as<toml::array>("providers")) return std::unexpected(render(TextCode::ProvidersArrayMissing));
  toml::table* segment = first_segment(root, provider);
  if (segment == nullptr) return std::unexpected(render(TextCode::ProviderSegmentMissing, {provider}));
  // A local model server on the network may go without TLS; a key or a sign-in may not.
  const auto* key = segment->get_as<std::string>("api_key");
  // An `oauth` node of whatever type or content counts as a secret, while an api_key counts only
  // as a non-empty string.
  const bool carries_secret = (key != nullptr && !key->get().empty()) || segment->contains("oauth");
  // This test precedes the comparison with the stored value, so an address that is refused here is
  // refused even when the segment already holds it. The tree is still untouched at this point.
  if (carries_secret && !credential_transport_allowed(base_url)) {
    return std::unexpected(clear_text_address_text(base_url));
  }
  if (!toml_records::set<&ProviderConfig::base_url>(*segment, base_url)) {
    VLOG_DEBUG("base_url for provider {} unchanged, skip write", provider);
    return false;
  }
  return true;
}

}  // namespace tree_edit

EditStatus update_model_context_window(const ConfigLocation& where, const fs::path& path, std::string_view provider,
                                       std::string_view model, std::uint64_t window) {
  bool found = false;
  auto done = lenient(where, path, [&](toml::table& root) -> std::expected<bool, std::string> {
    found = tree_edit::model_context_window(root, provider, model, window);
    return found;
  });
  // Logged only after the rewrite as a whole succeeded, since an entry can be found and the write
  // still fail. `found` stays false if the edit never ran.
  if (done && found) VLOG_INFO("Updated context_window for {}/{}: {}", provider, model, window);
  return done;
}

namespace {

// Shared by both capability flags. A change held back by a user marker comes out as success
// without a log line, just like a missing entry, so callers cannot tell the two apart from the
// status.
EditStatus update_capability(const ConfigLocation& where, const fs::path& path, std::string_view provider,
                             std::string_view model, std::string_view field, bool value,
                             std::optional<std::string_view> source) {
  bool written = false;
  auto done = lenient(where, path, [&](toml::table& root) -> std::expected<bool, std::string> {
    written = tree_edit::model_capability(root, provider, model, field, value, source);
    return written;
  });
  if (done && written) VLOG_INFO("Updated {} for {}/{}: {}", field, provider, model, value);
  return done;
}

}  // namespace

EditStatus update_model_supports_vision(const ConfigLocation& where, const fs::path& path, std::string_view provider,
                                        std::string_view model, bool value, std::optional<std::string_view> source) {
  return update_capability(where, path, provider, model, "supports_vision", value, source);
}

EditStatus update_model_supports_image_generation(const ConfigLocation& where, const fs::path& path,
                                                  std::string_view provider, std::string_view model, bool value,
                                                  std::optional<std::string_view> source) {
  return update_capability(where, path, provider, model, "supports_image_generation", value, source);
}

EditStatus update_reasoning_effort(const ConfigLocation& where, const fs::path& path, std::string_view provider,
                                   std::optional<std::string_view> effort) {
  bool written = false;
  auto done = lenient(where, path, [&](toml::table& root) -> std::expected<bool, std::string> {
    written = tree_edit::reasoning_effort(root, provider, effort);
    return written;
  });
  if (done && written) VLOG_INFO("Updated reasoning_effort for {}: {}", provider, effort.value_or(""));
  return done;
}

EditStatus clear_provider_api_key_in_config_toml(const ConfigLocation& where, const fs::path& path,
                                                 std::string_view provider) {
  // Runs strictly, so an unreadable file or a missing segment ends here with an error instead of
  // passing as a cleared key.
  auto done = rewrite_config(where, path, kStrict, [&](toml::table& root) { return tree_edit::clear_api_key(root, provider); });
  if (!done) return std::unexpected(std::move(done.error()));
  // The page tells the user the key is gone: only what the file now holds may say so.
  auto again = read_config_file(path);
  if (!again) return std::unexpected(fmt::format("read config.toml failed: {}", again.error().detail()));
  // The same edit serves as the check: run on a copy that is never written, it returns true if it
  // still finds a key to empty. A segment that has vanished since the write gives an error, which
  // fails the check as well.
  auto check = *again;
  auto left = tree_edit::clear_api_key(check, provider);
  if (!left || *left) return std::unexpected(fmt::format("API Key of {} is still in {}", provider, path.string()));
  if (*done == Rewrite::Written) VLOG_INFO("Cleared api_key for provider {}", provider);
  return {};
}

std::expected<std::size_t, std::string> clear_provider_models_in_config_toml(const ConfigLocation& where,
                                                                             const fs::path& path,
                                                                             std::string_view provider) {
  std::size_t count = 0;
  auto done = rewrite_config(where, path, kLenient, [&](toml::table& root) -> std::expected<bool, std::string> {
    count = tree_edit::clear_models(root, provider);
    return count > 0;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // An edit that removed nothing returns false and so ends here, before the log line.
  if (*done == Rewrite::Unchanged) return 0;
  VLOG_INFO("clear_provider_models: cleared {} models for provider={}", count, provider);
  return count;
}

EditStatus update_provider_base_url(const ConfigLocation& where, const fs::path& path, std::string_view provider,
                                    std::string_view base_url) {
  // The view points into the caller's base_url and is used until the rewrite is done, so that text
  // must outlive the call.
  const std::string_view trimmed = trim_white_space(base_url);
  if (trimmed.empty()) return {};
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
    return std::unexpected(render(TextCode::BaseUrlSchemeInvalid, {trimmed}));
  }
  auto done = rewrite_config(where, path, kStrict, [&](toml::table& root) {
    return tree_edit::provider_base_url(root, provider, trimmed);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Rewrite::Written) VLOG_INFO("Updated base_url for provider {}", provider);
  return {};
}

}  // namespace velkor::config
