/*
 * Merges model ids into the `models` array of one provider segment in the configuration file and
 * fills the entries' capability facts. `sync_provider_models` finds the segment inside a
 * `rewrite_config` callback and hands it to `reconcile_segment`, which builds a new array and asks
 * the capability source about the ids it was given. `add_provider_model_entry` takes the same path
 * with a single id and the built-in table as its source. The report is filled inside the callback,
 * so it is read after the rewrite has returned.
 */
#include "app/model_settings/model_entries.hpp"

#include <fmt/format.h>

#include <set>

#include "app/model_settings/model_refresh_fields.hpp"
#include "config/config_rewrite.hpp"
#include "config/provider_write.hpp"
#include "config/toml_records.hpp"
#include "llm/providers/registry.hpp"
#include "utils/log.hpp"

namespace velkor::app::llm_config {

namespace {

using config::ModelEntry;

// The marker counts when it is a string equal to "user"; a missing key or a value of another type
// leaves the field open to the source.
bool is_user(const toml::table& entry, std::string_view marker) {
  const auto* value = entry.get_as<std::string>(marker);
  return value != nullptr && value->get() == "user";
}

// Writes the facts into one entry, leaving fields the user marked; true when a key was added or changed.
bool apply_capabilities(toml::table& entry, const std::optional<ResolvedCapabilities>& facts) {
  using config::toml_records::key;
  using config::toml_records::set;
  if (!facts) return false;
  // `|=` makes each `set` run even when `wrote` is already true, where `||` would stop at the
  // first change. Vision, image generation and the window have a user marker to respect; audio,
  // the efforts and the default effort take what the source knows.
  bool wrote = false;
  if (facts->supports_vision && !is_user(entry, "supports_vision_source")) {
    wrote |= set<&ModelEntry::supports_vision>(entry, *facts->supports_vision);
  }
  if (facts->supports_audio) wrote |= set<&ModelEntry::supports_audio>(entry, *facts->supports_audio);
  if (facts->supports_image_generation && !is_user(entry, "supports_image_generation_source")) {
    wrote |= set<&ModelEntry::supports_image_generation>(entry, *facts->supports_image_generation);
  }
  if (facts->context_window && !is_user(entry, key<&ModelEntry::context_window_source>())) {
    wrote |= set<&ModelEntry::context_window>(entry, facts->context_window);
  }
  if (facts->reasoning_efforts) wrote |= set<&ModelEntry::reasoning_efforts>(entry, *facts->reasoning_efforts);
  if (facts->default_effort) wrote |= set<&ModelEntry::default_effort>(entry, facts->default_effort);
  return wrote;
}

// The merge on one segment table; answers whether it changed.
bool reconcile_segment(toml::table& segment, std::string_view name, const std::vector<std::string>& ids,
                       const CapabilitySource& capabilities, bool sync, bool manual, SyncReport& report) {
  using config::toml_records::key;
  using config::toml_records::set;
  const std::set<std::string, std::less<>> fetched(ids.begin(), ids.end());
  // The merge works on a copy, so a run without changes leaves the segment's own array as it was.
  toml::array existing;
  if (const auto* models = segment.get_as<toml::array>(key<&config::ProviderConfig::models>())) existing = *models;
  toml::array out;
  std::set<std::string, std::less<>> seen;
  bool changed = false;
  for (auto& element : existing) {
    toml::table* table = element.as_table();
    const auto* id_node = table != nullptr ? table->get_as<std::string>(key<&ModelEntry::id>()) : nullptr;
    // An element that is no table, or has no string id, cannot be matched with `ids`; it passes
    // through in its place, even with `sync`.
    if (id_node == nullptr) {
      out.push_back(element);
      continue;
    }
    const std::string id = id_node->get();
    toml::table& entry = *table;
    if (fetched.contains(id)) {
      seen.insert(id);
      // Becoming manual is a change to write but not an `updated` entry, so the file can be
      // rewritten while all counts are zero.
      if (manual) changed |= set<&ModelEntry::source>(entry, config::ModelSource::Manual);
      if (apply_capabilities(entry, capabilities(id))) {
        ++report.updated;
        report.updated_ids.push_back(id);
        changed = true;
      }
      out.push_back(entry);
    } else if (sync) {
      const auto* source = entry.get_as<std::string>(key<&ModelEntry::source>());
      // An entry with no `source`, or with another value there, is treated as automatic and goes.
      if (source != nullptr && source->get() == config::model_source_id(config::ModelSource::Manual)) {
        ++report.kept_manual;
        out.push_back(entry);
      } else {
        ++report.removed;
        report.removed_ids.push_back(id);
        changed = true;
      }
    } else {
      out.push_back(entry);
    }
  }
  for (const auto& id : ids) {
    // The insertion fails both for ids matched above and for repeats within `ids`. With automatic
    // entries a and b in the file, ids b, c, c and `sync`, a is removed, b is kept and c is added
    // once.
    if (!seen.insert(id).second) continue;
    ModelEntry fresh;
    fresh.id = id;
    fresh.source = manual ? config::ModelSource::Manual : config::ModelSource::Auto;
    toml::table entry = config::toml_records::to_toml<config::model_fields::kModelEntryRec>(fresh);
    // The answer is not needed here: a new entry counts as added whether or not facts were known.
    apply_capabilities(entry, capabilities(id));
    out.push_back(std::move(entry));
    ++report.added;
    changed = true;
  }
  if (changed) {
    VLOG_DEBUG("reconcile_segment: provider={} models_out={}", name, out.size());
    segment.insert_or_assign(key<&config::ProviderConfig::models>(), std::move(out));
  }
  return changed;
}

}  // namespace

Json to_json(const SyncReport& r) { return records::write_record<model_refresh_fields::kSyncReportRec>(r); }

std::optional<ResolvedCapabilities> builtin_capability(std::string_view provider_id, std::string_view model_id) {
  const llm::ModelSpec* row = llm::ProviderRegistry::builtin().find_model_for_provider(provider_id, model_id);
  if (row == nullptr) return std::nullopt;
  ResolvedCapabilities facts;
  facts.context_window = row->context_window;
  // An empty list stays an absent fact, so `apply_capabilities` keeps the efforts the entry
  // already has instead of replacing them with nothing.
  if (!row->reasoning_efforts.empty()) {
    facts.reasoning_efforts.emplace(row->reasoning_efforts.begin(), row->reasoning_efforts.end());
  }
  if (row->default_effort) facts.default_effort = std::string(*row->default_effort);
  facts.supports_vision = row->supports_vision;
  facts.supports_audio = row->supports_audio;
  facts.supports_image_generation = row->supports_image_generation;
  return facts;
}

SettingsResult<SyncReport> sync_provider_models(const config::ConfigLocation& where,
                                                            const std::filesystem::path& path, std::string_view segment,
                                                            const std::vector<std::string>& ids,
                                                            const CapabilitySource& capabilities, bool sync,
                                                            bool manual) {
  SyncReport report;
  // Leaving here also keeps an empty list with `sync` from removing every automatic entry.
  if (ids.empty()) return report;
  bool missing = false;
  // An unreadable or unparsable file is the missing-segment case, not a failure of its own.
  const config::RewritePolicy policy{.missing_is_empty = true, .skip_unreadable = false, .skip_unparsable = false};
  auto edit = [&](toml::table& root) -> std::expected<bool, std::string> {
    // `providers` that is absent or no array is handled as a missing segment, before
    // `first_segment` looks into it.
    toml::table* found = root.get_as<toml::array>("providers") != nullptr ? config::first_segment(root, segment)
                                                                            : nullptr;
    if (found == nullptr) {
      missing = true;
      return false;
    }
    return reconcile_segment(*found, segment, ids, capabilities, sync, manual, report);
  };
  auto written = config::rewrite_config(where, path, policy, edit);
  // These failures are recognised by the start of their text, so the prefixes must stay equal to
  // those `rewrite_config` gives.
  if (!written && (written.error().starts_with("read config.toml failed: ") ||
                   written.error().starts_with("parse config.toml failed: "))) {
    missing = true;
  } else if (!written) {
    return std::unexpected(ModelSettingsError::config(written.error()));
  }
  // `written` may hold an error here; both ways through this block return, which keeps the
  // dereference below to the case with a value.
  if (missing) {
    if (!manual) return SyncReport{};
    if (config::custom_family_name(segment)) {
      return std::unexpected(ModelSettingsError::about(ModelSettingsCode::CustomProviderNotSaved, std::string(segment)));
    }
    return std::unexpected(ModelSettingsError::about(ModelSettingsCode::ProviderNotSaved, std::string(segment)));
  }
  if (*written == config::Rewrite::Written) {
    VLOG_INFO("sync_provider_models: provider={} added={} updated={} removed={} kept_manual={}", segment, report.added,
              report.updated, report.removed, report.kept_manual);
  }
  return report;
}

SettingsResult<SyncReport> add_provider_model_entry(const config::ConfigLocation& where,
                                                                const std::filesystem::path& path,
                                                                std::string_view segment, std::string_view provider_id,
                                                                std::string_view model_id) {
  const std::string provider(provider_id);
  // Without `sync` the segment's other entries stay. A model the built-in table does not know is
  // still added, just without facts.
  return sync_provider_models(
      where, path, segment, {std::string(model_id)},
      [provider](std::string_view id) { return builtin_capability(provider, id); }, false, true);
}

}  // namespace velkor::app::llm_config
