/*
 * Answers the settings page's questions about models and providers, and chooses the connection
 * held when the program starts. Most commands take one settings snapshot and read its registry or
 * its raw file tree; the held connection lives in the model holder, which is asked separately and
 * can fail as poisoned. The start-up load and `is_llm_configured` offer the holder a connection
 * picked from the file, and the holder keeps one it already has. The base address, provider kind
 * and authentication helpers also serve other commands, such as the connection test.
 */
#include "app/model_settings/llm.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/context_window.hpp"
#include "config/agent_bindings.hpp"
#include "config/auth_state.hpp"
#include "config/config_file.hpp"
#include "config/provider_write.hpp"
#include "config/config_tree.hpp"
#include "config/custom_provider.hpp"
#include "config/model_fields.hpp"
#include "config/provider_fields.hpp"
#include "llm/providers/model_catalogue.hpp"
#include "llm/providers/registry.hpp"
#include "app/model_state.hpp"
#include "app/pending_services.hpp"
#include "app/config_file_tree.hpp"
#include "app/model_settings/model_answer_fields.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "app/model_settings/activation.hpp"
#include "app/model_settings/model_switch.hpp"
#include "app/model_settings/provider_models.hpp"
#include "utils/ascii.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "vault/vault.hpp"

namespace velkor::app::llm_config {

// Falls back to the override path when no file is in use, so a write has a target either way.
std::filesystem::path ModelSettingsDeps::file_to_write() const {
  return config::get_config_path(where).value_or(override_path);
}

namespace fs = std::filesystem;

namespace {

// Whether an `oauth` table holds a sign-in: an account reference, else an access token.
bool has_sign_in(const config::ProviderOAuth& oauth) {
  return (oauth.account_ref && !oauth.account_ref->empty()) || !oauth.access_token.empty();
}

// A missing key and a value that is not a string both read as empty, so callers test for emptiness
// alone.
std::string string_or_empty(const toml::table& table, std::string_view key) {
  const auto* value = table.get_as<std::string>(key);
  return value != nullptr ? value->get() : std::string();
}

// A stored key as requests use it; a stored form this platform cannot open reads as no key.
std::string stored_key(const toml::table& segment, const fs::path& vault_key) {
  return vault::decrypt_secret(string_or_empty(segment, "api_key"), vault_key).value_or(std::string());
}

// The first model id of a segment's non-empty `models` array, when it is a non-empty string.
std::string first_model_id(const toml::table& segment) {
  const auto* models = segment.get_as<toml::array>("models");
  if (models == nullptr || models->empty()) return {};
  const auto* entry = (*models)[0].as_table();
  return entry != nullptr ? string_or_empty(*entry, "id") : std::string();
}

// Compares ids exactly, case included. Entries that are not tables or have no string id are passed
// over, so one malformed entry does not hide the models after it.
bool lists_model(const toml::table& segment, std::string_view model) {
  const auto* models = segment.get_as<toml::array>("models");
  if (models == nullptr) return false;
  for (const auto& node : *models) {
    const auto* entry = node.as_table();
    if (entry == nullptr) continue;
    if (const auto* id = entry->get_as<std::string>("id"); id != nullptr && id->get() == model) return true;
  }
  return false;
}

// Whether the segment's provider takes no key: its declared kind, else the kind its name is, sends none.
bool takes_no_key(const toml::table& segment) {
  // An id that names no known kind counts as custom, so whether such a segment needs a key is
  // decided by the custom provider's entry.
  std::string kind = string_or_empty(segment, "provider_type");
  if (kind.empty()) kind = string_or_empty(segment, "name");
  return sends_no_credential(ProviderKind::from_id(kind).value_or(ProviderKind::Custom));
}

// ---- the start-up choice ----

struct Candidate {
  // A connection the file could supply. The key is already decrypted, and is empty when the
  // segment has none or its stored form cannot be opened.
  std::string provider, model, base_url, api_key;
};

// The segment the leader's model is held from: the one the leader is bound to (as every run resolves it),
// else the one last used with the model, else the first that lists it; each only when it can authenticate.
std::optional<Candidate> leader_candidate(const toml::array& segments, const toml::table& root,
                                          const config::AgentModels& bound, const fs::path& vault_key) {
  // One pass ranks three kinds of match. The bound segment returns at once; the other two wait for
  // the end of the loop, because a later segment may still be the bound one. If A, B and C all
  // list the leader's model and can authenticate, a binding to C gives C; with no binding and B
  // last used the answer is B; with neither it is A.
  const std::string& leader = bound.leader;
  const auto last = config::last_model_provider_in(root, leader);
  std::optional<Candidate> remembered;
  std::optional<Candidate> last_used;
  for (const auto& node : segments) {
    const auto* segment = node.as_table();
    if (segment == nullptr) continue;
    std::string name = string_or_empty(*segment, "name");
    std::string key = stored_key(*segment, vault_key);
    const auto* models = segment->get_as<toml::array>("models");
    if (models == nullptr || models->empty() || !lists_model(*segment, leader)) continue;
    // Tested before the ranking, so a bound segment that has no key, no sign-in entry and does
    // need a key gives way to the next best match.
    if (key.empty() && !config::oauth_entry(*segment) && !takes_no_key(*segment)) continue;
    Candidate c{name, leader, string_or_empty(*segment, "base_url"), std::move(key)};
    if (!bound.leader_provider.empty() && bound.leader_provider == name) return c;
    // Copied here, not moved, because the line below may still need the candidate.
    if (last && *last == name && !last_used) last_used = c;
    if (!remembered) remembered = std::move(c);
  }
  return last_used ? last_used : remembered;
}

// Takes the first segment in file order that has a name or type, some way to authenticate and a
// usable first model. Segments that fall short are skipped, so one half-filled entry at the top
// does not keep a complete one from being held.
std::optional<Candidate> fallback_candidate(const toml::array& segments, const fs::path& vault_key) {
  for (const auto& node : segments) {
    const auto* segment = node.as_table();
    if (segment == nullptr) continue;
    const auto* type = segment->get_as<std::string>("provider_type");
    std::string name = string_or_empty(*segment, "name");
    std::string label = type != nullptr ? type->get() : name;
    std::string key = stored_key(*segment, vault_key);
    const bool signed_in = config::oauth_entry(*segment);
    // Only the first listed model counts: a segment whose first entry has no id is passed over,
    // whatever follows it.
    std::string model = first_model_id(*segment);
    if (label.empty() || (key.empty() && !signed_in && !takes_no_key(*segment)) || model.empty()) continue;
    // Held under the segment's name, as a configure or a switch holds it: the models page marks its card
    // current, and the segment's effort and the discoveries' findings are read and written there. Only a
    // nameless segment goes by its type.
    return Candidate{name.empty() ? label : name, model, string_or_empty(*segment, "base_url"), std::move(key)};
  }
  return std::nullopt;
}

// ---- answers ----

// What the page may show of a stored key so the user recognises it: its last four characters behind a
// mask, and only for a key long enough that they give little of it away; nothing for no key.
std::string masked_key_hint(std::string_view key) {
  constexpr std::size_t kShown = 4;
  constexpr std::size_t kShortestHinted = 12;
  if (key.empty()) return {};
  // The length is counted in bytes: a key of 12, "abcdefghijkl", gives "****ijkl", while one of 11
  // gives the bare mask.
  const std::string_view tail = key.size() >= kShortestHinted ? key.substr(key.size() - kShown) : std::string_view();
  // The tail is cut by bytes and may start inside a multi-byte character. Unless all of it is
  // visible ASCII it is dropped and the mask stands alone; an empty tail passes the test and has
  // the same result.
  const bool printable = std::ranges::all_of(tail, [](char c) { return c > 0x20 && c < 0x7f; });
  return fmt::format("****{}", printable ? tail : std::string_view());
}

}  // namespace

// Worked out on the first call and kept for the life of the process, so the returned reference
// stays valid.
const std::string& custom_placeholder_base_url() {
  static const std::string url = [] {
    auto custom = llm::ProviderRegistry::builtin().get(ProviderKind(ProviderKind::Custom).id());
    return custom ? std::string(custom->default_base_url()) : std::string();
  }();
  return url;
}

// A login is asked for only when the sign-in settings are complete and no sign-in is held. With
// incomplete settings `needs_login` is false even though nobody is logged in, because there is
// nothing yet to log in with. The account reference and access token themselves are not passed on,
// only whether one exists.
config::ProviderOauthSummary oauth_summary(const config::ProviderOAuth& oauth) {
  const bool logged_in = has_sign_in(oauth);
  return {.configured = oauth.config_complete(),
          .logged_in = logged_in,
          .needs_login = oauth.config_complete() && !logged_in,
          .expires_at = oauth.expires_at,
          .scopes = oauth.scopes,
          .authorize_url = oauth.authorize_url,
          .token_url = oauth.token_url,
          .client_id = oauth.client_id,
          .redirect_port = oauth.redirect_port,
          .use_pkce = oauth.use_pkce};
}

Json provider_row_json(const config::ProviderListing& row) {
  return ::velkor::records::write_record<config::provider_fields::kListingRec>(row);
}

// Lists the built-in providers first, then the custom segments of the file in use. With no file,
// or one that does not load, the built-in rows are still answered and no error is reported.
std::vector<config::ProviderListing> supported_providers(const ModelSettingsDeps& deps) {
  const auto snapshot = deps.settings->current()->config;
  const config::ConfigSnapshot& config = *snapshot;
  const auto registry = llm::ProviderRegistry::builtin();
  std::vector<config::ProviderListing> rows;
  std::vector<std::string> ids;
  for (const auto& info : registry.list_info()) {
    rows.push_back({.id = std::string(info.id),
                    .name = std::string(info.display_name),
                    .provider_type = std::string(info.id),
                    .base_url = std::string(info.default_base_url),
                    .default_model = std::string(info.default_model),
                    .auth_header = std::string(info.auth_header),
                    .auth_prefix = std::string(info.auth_prefix),
                    .display_name = {},
                    .extra_headers = {},
                    .oauth = std::nullopt});
    ids.emplace_back(info.id);
  }
  if (auto path = config.file_in_use()) {
    if (auto loaded = config.file_registry()) {
      // The display name is read from the file's tree, not the loader: the loader does not keep it.
      const toml::table* root = config::snapshot_tree_at(config, *path);
      // Each miss falls back to the segment's name. A segment with a blank display name does not
      // end the search, so a later one of the same name can still supply it.
      auto display_of = [&](const std::string& name) -> std::string {
        if (!root) return name;
        const auto* list = root->get_as<toml::array>("providers");
        if (list == nullptr) return name;
        for (const auto& node : *list) {
          const auto* segment = node.as_table();
          if (segment == nullptr || string_or_empty(*segment, "name") != name) continue;
          std::string shown(trim_white_space(string_or_empty(*segment, "display_name")));
          if (!shown.empty()) return shown;
        }
        return name;
      };
      for (const auto& p : loaded->providers) {
        // `ids` starts with the built-in ids and grows with each row added below, so a custom name
        // that repeats one already listed gets no second row.
        if (!config::custom_family_name(p.name) || std::ranges::find(ids, p.name) != ids.end()) continue;
        const std::string shown = display_of(p.name);
        rows.push_back({.id = p.name,
                        .name = shown,
                        .provider_type = std::string(p.provider_type.id()),
                        .base_url = p.base_url,
                        .default_model = p.models.empty() ? std::string() : p.models.front().id,
                        .auth_header = p.auth_header.empty() ? std::string("Authorization") : p.auth_header,
                        .auth_prefix = p.auth_prefix.empty() ? std::string("Bearer ") : p.auth_prefix,
                        .display_name = shown,
                        .extra_headers = config::shown_headers(p.extra_headers),
                        .oauth = p.oauth ? std::optional(oauth_summary(*p.oauth)) : std::nullopt});
        ids.push_back(p.name);
      }
    }
  }
  VLOG_INFO("get_supported_providers: returning {} providers", rows.size());
  return rows;
}

// ---- model list ----

namespace {

// Fills one row by precedence: the configured entry first, then the built-in table, then the
// cached catalogue. The later sources only fill gaps, so a figure the user configured is not
// overwritten.
ModelInfo model_info(const config::ProviderConfig& segment, const config::ModelEntry& entry,
                     const llm::ProviderRegistry& builtin, const std::optional<fs::path>& config_dir) {
  // What the entry holds passes on as it stands; the built-in table and the catalogue fill in below.
  ModelInfo m;
  ::velkor::records::copy_shared_fields<config::model_fields::kModelEntryRec, config::model_fields::kModelInfoRec>(entry, m);
  m.provider = segment.name;
  m.source = config::model_source_id(entry.source);

  // The built-in table is searched by the segment's kind, whereas the catalogue below is searched
  // by its name. A segment with a name of its own but a built-in kind therefore still finds the
  // built-in figures.
  const llm::ModelSpec* spec = builtin.find_model_for_provider(segment.provider_type.id(), entry.id);
  if (!m.context_window && spec != nullptr) m.context_window = spec->context_window;

  std::optional<llm::OpenRouterEntry> catalogue;
  if (config_dir) catalogue = llm::lookup_generic_cached(*config_dir, segment.name, entry.id);

  // The two prices are filled separately: an entry that states only its input price keeps it and
  // takes just the output price from the catalogue.
  if (!(entry.cost_per_million_in && entry.cost_per_million_out) && catalogue) {
    auto scaled = [](double per_token) -> std::optional<double> {
      if (per_token > 0) return per_token * 1'000'000.0;
      return std::nullopt;
    };
    if (!m.cost_per_million_in) m.cost_per_million_in = scaled(catalogue->pricing_prompt_per_million);
    if (!m.cost_per_million_out) m.cost_per_million_out = scaled(catalogue->pricing_completion_per_million);
  }

  // The effort list comes whole from the first source that has one; lists are not merged. The
  // default is handled on its own: an entry with a default but no list keeps that default beside
  // the borrowed list.
  if (!entry.reasoning_efforts.empty()) {
    // The entry's own list and default, copied above.
  } else if (spec != nullptr && !spec->reasoning_efforts.empty()) {
    m.reasoning_efforts.assign(spec->reasoning_efforts.begin(), spec->reasoning_efforts.end());
    if (!m.default_effort && spec->default_effort) m.default_effort = std::string(*spec->default_effort);
  } else if (catalogue && !catalogue->supported_efforts.empty()) {
    m.reasoning_efforts = catalogue->supported_efforts;
    if (!m.default_effort) m.default_effort = catalogue->default_effort;
  }
  return m;
}

}  // namespace

SettingsResult<std::vector<ModelInfo>> list_models(const ModelSettingsDeps& deps) {
  const auto config = deps.settings->current()->config;
  const auto path = config->file_in_use();
  const Result<config::ModelRegistry> registry = config->file_registry();
  if (!registry) {
    return std::unexpected(ModelSettingsError::unloadable(path ? ConfigSourceKind::File : ConfigSourceKind::Environment,
                                                          registry.error().to_string()));
  }
  const auto builtin = llm::ProviderRegistry::builtin();
  std::optional<fs::path> dir;
  // The catalogue cache is looked up in the configuration file's folder; with the environment as
  // the source there is no folder, and the rows go without catalogue figures.
  if (path) dir = path->parent_path();
  std::vector<ModelInfo> out;
  for (const auto& segment : registry->providers) {
    for (const auto& entry : segment.models) out.push_back(model_info(segment, entry, builtin, dir));
  }
  return out;
}


// ---- role bindings ----

SettingsResult<config::MainBinding> effective_model_binding(const ConfigFileTree& file,
                                                                const config::ModelRegistry& registry,
                                                                std::string_view mode) {
  // Resolves in steps: the role's own binding, then the leader's, then, only if neither names a
  // model, the registry's main binding. A model that is named but cannot be resolved is an error
  // and is not silently replaced by the default.
  const config::AgentModels models = file.agent_models();
  const config::LastModelLookup last_model = file.last_model();
  // A mode that is not an agent role is treated as the leader, so an unknown mode does not fail by
  // itself.
  const std::string_view role = config::is_agent_role(mode) ? mode : std::string_view("leader");
  auto binding = config::resolve_configured_binding(models, last_model, registry, role);
  if (!binding && role != "leader") binding = config::resolve_configured_binding(models, last_model, registry, "leader");
  if (binding) return std::move(*binding);
  // The model the role (else the leader) names and that did not resolve is refused by name; a role and a
  // leader that name none (the first-run screen's configuration, the README's) talk to the default model.
  const std::string& wanted = !models.model(role).empty() ? models.model(role) : models.model("leader");
  if (wanted.empty()) {
    if (auto main = registry.resolve_main_binding()) return std::move(*main);
    return std::unexpected(ModelSettingsError::about(ModelSettingsCode::NoModelForMode, std::string(role)));
  }
  // Tells the two failures apart: segments offer the model but none could be settled on, or no
  // segment has it at all.
  if (!registry.find_model_candidates(wanted).empty()) {
    return std::unexpected(ModelSettingsError::about(ModelSettingsCode::AmbiguousModel, wanted));
  }
  return std::unexpected(ModelSettingsError::about(ModelSettingsCode::ModelNotFound, wanted));
}

// Drops the reason for a failure and answers an empty string; a caller that must report why uses
// `effective_model_binding`.
std::string effective_model(const ConfigFileTree& file, const config::ModelRegistry& registry, std::string_view mode) {
  auto binding = effective_model_binding(file, registry, mode);
  return binding ? binding->model : std::string();
}


// ---- segment readers ----

std::optional<std::string> resolve_effective_base_url(const config::ConfigSnapshot& config,
                                                      std::optional<std::string_view> explicit_url,
                                                      std::string_view segment,
                                                      std::optional<std::string_view> fallback) {
  // Tries the explicit address, then the segment's stored one, then the fallback; a blank explicit
  // address or fallback counts as not given.
  std::optional<std::string> chosen;
  if (explicit_url) {
    if (std::string t(trim_white_space(*explicit_url)); !t.empty()) chosen = std::move(t);
  }
  if (!chosen) chosen = config::read_provider_base_url(config, segment);
  if (!chosen && fallback) {
    if (std::string t(trim_white_space(*fallback)); !t.empty()) chosen = std::move(t);
  }
  if (!chosen) return std::nullopt;
  std::string trimmed(trim_white_space(*chosen));
  // Tested on the final choice, ignoring case: a placeholder is no address to call. A stored
  // placeholder therefore ends in no address, and the fallback is not tried in its place.
  if (ascii::iequals(trimmed, custom_placeholder_base_url())) return std::nullopt;
  return chosen;
}

// The kind the loaded configuration declares wins. A segment it does not have is judged by its
// name as a kind id, and as custom when the name is none, so a provider not yet saved still gets a
// kind.
ProviderKind provider_kind_for_segment(const config::ConfigSnapshot& config, std::string_view segment) {
  if (const auto& registry = config.registry) {
    if (const auto* p = registry->provider_named(segment)) return p->provider_type;
  }
  return ProviderKind::from_id(segment).value_or(ProviderKind::Custom);
}

// An empty authentication header in the built-in entry marks a provider that takes no credential.
// A kind without a built-in entry answers false and so still needs a key.
bool sends_no_credential(ProviderKind kind) {
  const auto builtin = llm::ProviderRegistry::builtin().get(kind.id());
  return builtin && builtin->auth_header().empty();
}

// Asks for a session that can be used now, not merely for sign-in settings; without a file in use
// there is no segment to have one.
bool oauth_segment(const ModelSettingsDeps& deps, std::string_view segment) {
  auto path = config::get_config_path(deps.where);
  if (!path) return false;
  return deps.auth->provider_auth(*path, segment).session_available;
}

bool authentication_ready(const ModelSettingsDeps& deps, std::string_view segment, bool key_acceptable) {
  auto path = config::get_config_path(deps.where);
  if (!path) return key_acceptable;
  const auto auth = deps.auth->provider_auth(*path, segment);
  // Once OAuth is configured for the segment the session alone decides: a good key does not make
  // up for a missing session. Without OAuth the caller's verdict on the key stands.
  return auth.oauth_configured ? auth.session_available : key_acceptable;
}

// ---- start-up load ----

void load_llm_config_from_disk(const ModelSettingsDeps& deps) {
  // This one snapshot serves the tree, the provider's kind, the effort and the window, so the
  // connection is put together from a single state of the configuration.
  const auto snapshot = deps.settings->current();
  const toml::table* root = snapshot->config_file->table_or_warn("[STARTUP]");
  if (root == nullptr) return;
  const auto* segments = root->get_as<toml::array>("providers");
  std::optional<Candidate> chosen;
  if (const config::AgentModels bound = config::agent_models_in(*root); !bound.leader.empty() && segments != nullptr) {
    chosen = leader_candidate(*segments, *root, bound, deps.where.vault_key);
  }
  // Reached when no leader is set, or when no segment listing the leader's model can authenticate.
  if (!chosen && segments != nullptr) chosen = fallback_candidate(*segments, deps.where.vault_key);
  if (!chosen) return;
  if (chosen->model.empty()) return;
  // Stricter than the choice above, which accepts a segment for its OAuth entry: without a key
  // there must now be an available session, or a provider that takes no credential. Otherwise
  // nothing is held.
  if (chosen->api_key.empty() && !oauth_segment(deps, chosen->provider) &&
      !sends_no_credential(provider_kind_for_segment(*snapshot->config, chosen->provider))) {
    return;
  }
  LlamaConfig settings{.provider = chosen->provider,
                       .model = chosen->model,
                       .api_key = chosen->api_key,
                       .base_url = chosen->base_url,
                       .reasoning_effort = config::read_provider_reasoning_effort(*snapshot->config, chosen->provider)};
  // A failed holder leaves nothing held: the first command that needs the connection reports it.
  if (auto taken = deps.model.take_up(settings, agent::try_get_context_window_for(chosen->model, chosen->provider, *snapshot->config).value_or(0));
      !taken || !*taken) {
    return;
  }
  VLOG_INFO("[STARTUP] Loaded LLM config from providers.toml: provider={}, model={}", chosen->provider, chosen->model);
}

// ---- commands ----

namespace {

// Whether the held connection can authenticate: its segment's sign-in, else a key of 10 bytes or more, or
// none at all for a provider that sends no credential.
SettingsResult<std::optional<bool>> held_ready(const ModelSettingsDeps& deps) {
  // The answer has three states besides true: an error for a failed holder, an empty optional when
  // nothing is held, and false for a connection that cannot authenticate. `is_llm_configured`
  // relies on the empty one to know when to look in the file.
  const auto held = deps.model.active_settings();
  if (!held) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
  if (!*held) return std::optional<bool>();
  const bool key_acceptable =
      (*held)->api_key.size() > 9 ||
      sends_no_credential(provider_kind_for_segment(*deps.settings->current()->config, (*held)->provider));
  return std::optional<bool>(authentication_ready(deps, (*held)->provider, key_acceptable));
}

}  // namespace

SettingsResult<bool> is_llm_configured(const ModelSettingsDeps& deps) {
  auto ready = held_ready(deps);
  if (!ready) return std::unexpected(ready.error());
  // A held connection settles the question even when the answer is false; the file is searched
  // only when nothing is held.
  if (*ready) return **ready;

  // The snapshot's tree: a page asking again and again while nothing is configured reads no file.
  const auto snapshot = deps.settings->current();
  {
    if (const toml::table* root = snapshot->config_file->table_or_warn("[is_llm_configured]")) {
      if (const auto* segments = root->get_as<toml::array>("providers")) {
        for (const auto& node : *segments) {
          const auto* segment = node.as_table();
          if (segment == nullptr) continue;
          std::string name = string_or_empty(*segment, "name");
          std::string key = stored_key(*segment, deps.where.vault_key);
          const bool signed_in = config::oauth_entry(*segment);
          std::string model = first_model_id(*segment);
          // A nameless segment is skipped here, whereas the start-up fallback would hold it under
          // its type.
          if (name.empty() || (key.empty() && !signed_in && !takes_no_key(*segment)) || model.empty()) continue;
          const std::uint64_t window = agent::try_get_context_window_for(model, name, *snapshot->config).value_or(0);
          // A connection held meanwhile (a configure or switch that ran alongside) stays. Held under the
          // segment's name, as the start-up load holds it.
          const auto taken = deps.model.take_up(LlamaConfig{.provider = name,
                                                            .model = model,
                                                            .api_key = std::move(key),
                                                            .base_url = string_or_empty(*segment, "base_url"),
                                                            .reasoning_effort = std::nullopt},
                                                window);
          if (!taken) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
          if (*taken) {
            VLOG_INFO("[is_llm_configured] Loaded from providers.toml: provider={}, model={}, context_window={}", name,
                      model, window);
          }
          // The search ends at the first usable segment, whether the holder took it or kept a
          // connection of its own.
          break;
        }
      }
    }
  }
  // Asked again because the holder may now have the segment offered above or a connection
  // activated meanwhile, and either must pass the same authentication test. Nothing held reads as
  // not configured.
  ready = held_ready(deps);
  if (!ready) return std::unexpected(ready.error());
  return ready->value_or(false);
}

void to_json(Json& j, const CurrentConfig& c) { j = ::velkor::records::write_record<model_answer_fields::kCurrentConfigRec>(c); }

SettingsResult<std::optional<CurrentConfig>> get_current_config(const ModelSettingsDeps& deps) {
  const auto config = deps.settings->current()->config;
  CurrentConfig answer;
  // Filled in before the branches below, so the list of configured providers goes out with a held
  // connection as well as with one read from the file.
  if (auto loaded = config->file_registry(); loaded && config->file_in_use()) {
    answer.configured_providers = config::configured_providers(*loaded);
  }
  auto from_held = [&](const LlamaConfig& held) {
    answer.has_key = !held.api_key.empty();
    answer.key_hint = masked_key_hint(held.api_key);
    answer.model = held.model;
    answer.provider = held.provider;
    answer.base_url = held.base_url;
  };
  auto active = deps.model.active_settings();
  if (!active) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
  std::optional<LlamaConfig> held = std::move(*active);
  if (held) {
    from_held(*held);
    // A sign-in counts as having a key, though the hint stays empty because there is no stored key
    // to recognise.
    if (!answer.has_key) answer.has_key = oauth_segment(deps, held->provider);
    return answer;
  }
  if (config->file_in_use()) {
    if (auto registry = config->file_registry()) {
      // With nothing held the page sees the file's default model and the first segment that lists
      // it. If no segment does, the model is answered alone, with an empty provider and address.
      answer.model = registry->model;
      for (const auto& p : registry->providers) {
        if (std::ranges::none_of(p.models, [&](const auto& m) { return m.id == registry->model; })) continue;
        answer.has_key = !p.api_key.empty() || (p.oauth && has_sign_in(*p.oauth));
        answer.key_hint = masked_key_hint(p.api_key);
        answer.provider = p.name;
        answer.base_url = p.base_url;
        break;
      }
      return answer;
    }
  }
  // Reached only when no file is in use or it did not load. The holder is asked a second time,
  // since a connection may have been activated since the first look; an empty answer now means
  // there is nothing to show.
  active = deps.model.active_settings();
  if (!active) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
  held = std::move(*active);
  if (!held) return std::nullopt;
  from_held(*held);
  if (!answer.has_key) answer.has_key = oauth_segment(deps, held->provider);
  return answer;
}

Json model_rows_json(const std::vector<ModelInfo>& rows) {
  return ::velkor::json_fields::List<::velkor::json_fields::Record<config::model_fields::kModelInfoRec>>::write(rows);
}

SettingsResult<config::MainBinding> get_provider_context(const ModelSettingsDeps& deps, std::string_view mode) {
  // Kept in a local of its own: the registry reference below points into this snapshot, and the
  // file tree passed along must belong to the same state.
  const auto settings = deps.settings->current();
  const auto& registry = settings->config->registry;
  if (!registry) return std::unexpected(ModelSettingsError::about(ModelSettingsCode::ConfigNotLoaded, {}, registry.error().to_string()));
  auto binding = effective_model_binding(*settings->config_file, *registry, mode);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return std::move(*binding);
}

SettingsResult<std::string> get_default_model(const ModelSettingsDeps& deps) {
  // Without a file the snapshot's registry is the environment's.
  const auto config = deps.settings->current()->config;
  const auto registry = config->file_registry();
  if (!registry) {
    return std::unexpected(ModelSettingsError::unloadable(
        config->file_in_use() ? ConfigSourceKind::File : ConfigSourceKind::Environment, registry.error().to_string()));
  }
  return registry->model;
}

// Only an unloaded configuration is an error here. A mode whose model cannot be resolved succeeds
// with an empty string, unlike `get_provider_context`, which reports the reason.
SettingsResult<std::string> get_effective_model(const ModelSettingsDeps& deps, std::string_view mode) {
  const auto settings = deps.settings->current();
  const auto& loaded = settings->config->registry;
  if (!loaded) return std::unexpected(ModelSettingsError::about(ModelSettingsCode::ConfigNotLoaded, {}, loaded.error().to_string()));
  return effective_model(*settings->config_file, *loaded, mode);
}

SettingsResult<std::uint64_t> get_context_limit(const ModelSettingsDeps& deps) {
  // A limit of 0 is a valid answer meaning that no window is known, so callers must not take it
  // for a budget of no tokens.
  auto limit = deps.model.context_limit();
  if (!limit) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned));
  return *limit;
}

}  // namespace velkor::app::llm_config
