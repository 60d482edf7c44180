/*
 * Asks a provider for its model list over HTTP, describes the ids from built-in tables and the
 * public catalogue, and can merge them into the configuration file as entries. The page's fetch
 * and the refresh of stored entries both end in fetch_models; a flag tells it whether the key was
 * typed or taken from storage, and a stored one is sent to no address but the segment's own. The
 * refresh merges after the fetch has succeeded, so a failed request never reaches the entry
 * writer. Adding one model by hand needs no request and goes to the entry writer once its checks
 * pass.
 */
#include "app/model_settings/provider_models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "config/config_file.hpp"
#include "config/config_source.hpp"
#include "config/provider_config.hpp"
#include "config/provider_write.hpp"
#include "config/token_refresh.hpp"
#include "core/bounded_json.hpp"
#include "config/value_checks.hpp"
#include "core/texts.hpp"
#include "llm/providers/http_status.hpp"
#include "llm/providers/registry.hpp"
#include "llm/providers/segment_headers.hpp"
#include "net/http_client.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/model_entries.hpp"
#include "app/model_settings/model_list_request.hpp"
#include "app/model_settings/model_refresh_fields.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::llm_config {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = ModelSettingsCode;
using E = ModelSettingsError;

namespace {

constexpr auto kConnectTimeout = 10s;
constexpr std::string_view kUserAgent = "Velkor/1.0";
// A model list is a few hundred kilobytes at most; a body past this is not one.
constexpr std::size_t kMaxBodyBytes = 16 << 20;

// The message of a provider's error body: error.message, else message, else the catalogue's unknown error.
std::string error_message(const Json& body) {
  if (body.is_object()) {
    // An "error" that is not an object, or has no text message, falls through to the top-level
    // message: {"error":"denied","message":"bad key"} gives "bad key".
    if (auto e = body.find("error"); e != body.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
    }
    if (auto m = body.find("message"); m != body.end() && m->is_string()) return m->get<std::string>();
  }
  // Reached for successful lists too, since read_model_list_body fills both halves of its answer;
  // the text means something only after a failed status.
  return render(TextCode::SettingsUnknownError);
}


// The ids of the first of "data", "models", "model_list" whose array yields one.
std::vector<std::string> model_ids(const Json& body) {
  std::vector<std::string> ids;
  if (!body.is_object()) return ids;
  // A key that is missing, not an array, or yields no text id passes the turn to the next:
  // {"data":[],"models":[{"id":"b"},{"id":"a"},{"id":"b"}]} skips "data" and ends as a, b. Ids of
  // two keys are never mixed.
  for (const char* key : {"data", "models", "model_list"}) {
    auto list = body.find(key);
    if (list == body.end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      if (auto id = item.find("id"); id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    if (!ids.empty()) break;
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::optional<ModelListBody> read_model_list_body(std::string_view body) {
  // Only unparsable text gives none. Valid JSON of another shape, such as [], gives a body with no
  // ids, which fetch_models reports as no models rather than as unreadable.
  const auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  return ModelListBody{model_ids(*parsed), error_message(*parsed), llm::next_model_page_after(*parsed)};
}

namespace {

fs::path openrouter_cache_path(const config::ConfigLocation& where) {
  auto path = config::get_config_path(where);
  // With no configuration path, or one without a folder part, the cache file name is used with no
  // folder put before it.
  if (!path || !path->has_parent_path()) return llm::kCatalogueCacheFile;
  return path->parent_path() / llm::kCatalogueCacheFile;
}

}  // namespace

SettingsResult<void> add_provider_model(const config::ConfigSource& config, const std::string& provider,
                                                    std::string_view model_id) {
  const config::ConfigLocation& where = config.location();
  const auto snapshot = config.current();
  // The trimmed copy is what gets checked and stored, so " m1 " is added as "m1"; the provider
  // name is taken exactly as given.
  const std::string model(trim_white_space(model_id));
  if (model.empty()) return std::unexpected(E::of(C::BlankModelId));
  if (auto ok = config::check_provider_name(provider); !ok) return from_config(std::move(ok));
  if (auto ok = config::check_model_id(model); !ok) return from_config(std::move(ok));
  std::vector<std::string> configured;
  // The list stays empty when the registry does not load or no file is in use, which leaves the
  // custom-segment test below as the one way through.
  if (auto loaded = snapshot->file_registry(); loaded && snapshot->file_in_use()) configured = config::configured_providers(*loaded);
  // A provider outside the configured list can still pass if its name is of the custom family and
  // its segment exists in the snapshot. The two errors tell the user which of these failed.
  if (std::ranges::find(configured, provider) == configured.end()) {
    if (!config::custom_family_name(provider)) {
      return std::unexpected(E::about(C::ProviderNotRegistered, provider));
    }
    if (!config::provider_segment_exists(*snapshot, provider)) {
      return std::unexpected(E::about(C::CustomProviderNotSaved, provider));
    }
  }
  auto path = config::get_config_path(where);
  if (!path) return std::unexpected(E::of(C::ConfigPathUnknown));
  auto added = add_provider_model_entry(where, *path, provider, provider_kind_for_segment(*snapshot, provider).id(), model);
  if (!added) return std::unexpected(added.error());
  return {};
}

namespace {

// The built-in table of the segment's kind, else the catalogue entry of the model under the segment.
CapabilitySource provider_capabilities(std::string provider_id, std::string segment,
                                       std::vector<llm::OpenRouterEntry> entries) {
  // The closure owns its id, segment and entries, so it stays valid after this function's
  // arguments are gone.
  return [provider_id = std::move(provider_id), segment = std::move(segment),
          entries = std::move(entries)](std::string_view model) -> std::optional<ResolvedCapabilities> {
    // Built-in facts win whole: when they exist, the catalogue is not consulted even for fields
    // they leave unset.
    if (auto facts = builtin_capability(provider_id, model)) return facts;
    const llm::OpenRouterEntry* entry = llm::lookup(entries, segment, model);
    if (entry == nullptr) return std::nullopt;
    ResolvedCapabilities facts;
    facts.context_window = entry->context_length;
    auto has = [](const std::vector<std::string>& list, std::string_view what) {
      return std::ranges::find(list, what) != list.end();
    };
    // An empty list means the catalogue says nothing, so the facts stay unset instead of becoming
    // false. With ["text","image"], vision becomes true and audio false.
    if (!entry->input_modalities.empty()) {
      facts.supports_vision = has(entry->input_modalities, "image");
      facts.supports_audio = has(entry->input_modalities, "audio");
    }
    if (!entry->output_modalities.empty()) facts.supports_image_generation = has(entry->output_modalities, "image");
    if (!entry->supported_efforts.empty()) facts.reasoning_efforts = entry->supported_efforts;
    facts.default_effort = entry->default_effort;
    return facts;
  };
}

}  // namespace

namespace {
// Declared ahead because refresh_provider_models calls it before its definition; unnamed
// namespaces in one source file are the same namespace, so both name one function.
SettingsResult<std::vector<llm::ProviderModelBrief>> fetch_models(
    const config::ConfigSource& config, std::optional<std::string_view> base_url, std::string key, bool key_is_stored,
    std::string_view provider, const ProviderModelsSource& source);
}  // namespace

SettingsResult<ProviderModelRefresh> refresh_provider_models(const config::ConfigSource& config, const RefreshRequest& a,
                                                         const ProviderModelsSource& source) {
  const config::ConfigLocation& where = config.location();
  const ProviderKind kind = provider_kind_for_segment(*config.current(), a.provider);
  const auto builtin = llm::ProviderRegistry::builtin().get(kind.id());
  // A key may be missing when the built-in provider names no auth header or the segment is of the
  // custom kind. A kind without a built-in entry is not excused here, and fetch_models refuses it
  // in any case.
  const bool key_optional = (builtin && builtin->auth_header().empty()) || kind == ProviderKind::Custom;
  auto key = resolve_effective_api_key(config, a.provider);
  if (!key) return std::unexpected(key.error());
  if (key->empty() && !key_optional) {
    return std::unexpected(E::of(C::KeyNotConfigured));
  }
  std::optional<std::string_view> base;
  if (a.base_url) base = *a.base_url;
  // The true marks the key as stored, so a request whose base_url differs from the segment's own
  // address is refused instead of carrying that key there.
  auto models = fetch_models(config, base, std::move(*key), true, a.provider, source);
  if (!models) return std::unexpected(models.error());
  ProviderModelRefresh answer{.models = std::move(*models), .report = {}};
  // With no configuration path there is nothing to merge into: the fetched list is still answered,
  // with an empty report.
  if (auto path = config::get_config_path(where)) {
    std::vector<std::string> ids;
    for (const auto& m : answer.models) ids.push_back(m.id);
    std::vector<llm::OpenRouterEntry> entries;
    // For a provider vendor_for does not know, the entries stay empty and the capabilities come
    // from the built-in table alone.
    if (llm::vendor_for(a.provider)) entries = llm::ensure_cache(openrouter_cache_path(where), source.catalogue);
    // An unset sync counts as false, so automatic entries the provider no longer lists stay unless
    // the caller asks for their removal.
    auto synced = sync_provider_models(where, *path, a.provider, ids,
                                       provider_capabilities(std::string(kind.id()), a.provider, std::move(entries)),
                                       a.sync.value_or(false), false);
    if (!synced) return std::unexpected(synced.error());
    answer.report = std::move(*synced);
  }
  return answer;
}


// An empty string means there is no key to send, and each caller decides whether that is
// acceptable; an error means an OAuth set-up that cannot be used. Resolving can itself renew a
// token, so this is more than a plain read.
SettingsResult<std::string> resolve_effective_api_key(const config::ConfigSource& config,
                                                                  std::string_view segment) {
  const auto snapshot = config.current();
  auto path = snapshot->file_in_use();
  if (!path) return std::string();
  if (!is_valid_utf8(path->string())) return std::string();
  auto registry = snapshot->file_registry();
  if (!registry) return std::string();
  const config::ProviderConfig* found = registry->provider_named(segment);
  // An oauth table takes precedence over api_key. When it is incomplete the call fails rather than
  // falling back to the stored key.
  if (found != nullptr && found->oauth) {
    if (!found->oauth->config_complete()) {
      return std::unexpected(E::of(C::OAuthIncomplete));
    }
    // Wall-clock time in whole seconds since the Unix epoch; a steady clock has no such fixed
    // origin.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return from_config(config::oauth::ensure_fresh_oauth_token_at(config.location(), *path, segment, now.count()));
  }
  return found != nullptr ? found->api_key : std::string();
}

namespace {

std::string without_trailing_slashes(std::string_view url) {
  std::string out(trim_white_space(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The one address a stored credential may go to: the segment's stored address, else the built-in one.
bool stored_credential_may_go_to(const config::ConfigSnapshot& config, std::string_view provider,
                                 std::string_view builtin_default, std::string_view url) {
  // Beyond outer spaces and trailing slashes the comparison is by exact text: another letter case
  // or a spelled-out port counts as another address, and the credential is held back.
  const std::string home = config::read_provider_base_url(config, provider).value_or(std::string(builtin_default));
  return without_trailing_slashes(home) == without_trailing_slashes(url);
}

// What a provider's answer says went wrong: its status (which decides the text first: an error page of a
// proxy or a gateway is often HTML, and its status is still the clearest thing the user can be told), the
// message of its body, the address asked.
E list_failure(int status, std::string_view body, const std::string& url) {
  // For a 502 with an HTML page the parse gives none, so the detail is the unknown-error text
  // while 502 still travels in the number.
  const auto parsed = read_model_list_body(body);
  return E{.code = C::ModelListRefused,
           .subject = url,
           .detail = parsed ? parsed->error_message : render(TextCode::SettingsUnknownError),
           .number = static_cast<std::uint64_t>(status)};
}

// `key` is the one typed on the page when `key_is_stored` is false; a stored key or token otherwise.
SettingsResult<std::vector<llm::ProviderModelBrief>> fetch_models(
    const config::ConfigSource& config, std::optional<std::string_view> base_url, std::string key, bool key_is_stored,
    std::string_view provider, const ProviderModelsSource& source) {
  const config::ConfigLocation& where = config.location();
  const auto registry = llm::ProviderRegistry::builtin();
  const ProviderKind kind = provider_kind_for_segment(*config.current(), provider);
  // Looked up by the segment's kind, not its name, so a segment with a name of its own gets the
  // defaults and header rules of its kind.
  const auto builtin = registry.get(kind.id());
  if (!builtin) return std::unexpected(E::about(C::UnknownProvider, std::string(provider)));
  if (!builtin->auth_header().empty() && key.empty() && !config::custom_family_name(provider)) {
    return std::unexpected(E::of(C::KeyRequired));
  }
  auto base = resolve_effective_base_url(*config.current(), base_url, provider, builtin->default_base_url());
  if (!base) return std::unexpected(E::of(C::NoBaseUrl));
  // A page that sends another address with no key typed would otherwise hand the stored credential to
  // whatever server that address names.
  if (key_is_stored && !key.empty() &&
      !stored_credential_may_go_to(*config.current(), provider, builtin->default_base_url(), *base)) {
    // Typing the key clears this refusal, because a typed key arrives with key_is_stored false.
    return std::unexpected(E::of(C::KeyRequired));
  }
  const std::string url = llm::model_list_url(*builtin, without_trailing_slashes(*base));

  // The segment's own credential header and extra headers, as its conversations send them; the extra
  // headers may carry a credential of their own, so they too go only to the segment's own address.
  const auto stored = config.current()->file_registry();
  const config::ProviderConfig* segment = stored ? stored->provider_named(provider) : nullptr;
  // Declared outside the branch because segment may point at it until the headers are built.
  config::ProviderConfig named_only;
  // With another address only the header's name and prefix are carried over, so a typed key still
  // goes out in the form the segment uses, without the segment's extra headers.
  if (segment != nullptr && !stored_credential_may_go_to(*config.current(), provider, builtin->default_base_url(), *base)) {
    named_only.auth_header = segment->auth_header;
    named_only.auth_prefix = segment->auth_prefix;
    segment = &named_only;
  }
  const auto headers = llm::segment_headers(*builtin, segment, source.opencode.get()).for_key(key);
  net::HttpRequest request{.method = "GET", .url = url, .headers = {{"User-Agent", std::string(kUserAgent)}}, .body = {}};
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  VLOG_INFO("[list-provider-models] GET {} for provider={}", url, provider);
  const net::HttpClient client;
  // The time-out bounds the whole list, however many pages it comes in.
  const auto deadline = std::chrono::steady_clock::now() + source.timeout;
  std::vector<std::string> ids;
  std::optional<std::string> asked_after;
  // Ids gather until a page names no successor, names the one just asked for, or the page limit is
  // reached; at the limit the ids so far are kept without an error. If page one gives after_id
  // "m20", the next request starts after "m20".
  for (std::size_t page = 0; page < llm::kMaxModelListPages; ++page) {
    auto answer = ask_model_list_page(client, request, deadline, kConnectTimeout, kMaxBodyBytes);
    // A failure on a later page discards the ids already gathered, so a partial list is never
    // taken for the whole one.
    if (!answer) return std::unexpected(E::about(C::RequestFailed, request.url, answer.error().to_string()));
    const auto& [status, body] = *answer;
    if (status < 200 || status > 299) return std::unexpected(list_failure(status, body, request.url));
    auto parsed = read_model_list_body(body);
    if (!parsed) {
      return std::unexpected(E::about(C::ResponseUnreadable, request.url, body.empty() ? "empty body" : "not JSON"));
    }
    ids.insert(ids.end(), std::make_move_iterator(parsed->ids.begin()), std::make_move_iterator(parsed->ids.end()));
    // A server that ignores after_id answers the same page again: its pages end there.
    if (!parsed->after_id || parsed->after_id == asked_after) break;
    // This empties parsed->after_id, so the comparison above has to come first.
    asked_after = std::move(parsed->after_id);
    // Built from the first URL, not from request.url, so paging parameters do not pile up from
    // page to page.
    request.url = llm::model_page_url(url, *asked_after);
  }
  // Each page is sorted by itself, but the joined list is not, and pages may overlap.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // An empty list counts as a failure, so a refresh with sync on never reaches the merge with
  // nothing listed, where every automatic entry would look dropped.
  if (ids.empty()) return std::unexpected(E::of(C::NoModels));
  VLOG_INFO("[list-provider-models] Found {} models for provider={}", ids.size(), provider);

  std::vector<llm::OpenRouterEntry> entries;
  // Custom segments get catalogue descriptions here as well as known vendors; for others the cache
  // is left alone and the entries stay empty.
  if (llm::vendor_for(provider) || config::custom_family_name(provider)) {
    entries = llm::ensure_cache(openrouter_cache_path(where), source.catalogue);
  }
  return llm::enrich_model_briefs(registry, kind, provider, entries, ids);
}

}  // namespace

SettingsResult<std::vector<llm::ProviderModelBrief>> fetch_provider_models(
    const config::ConfigSource& config, std::optional<std::string_view> base_url, std::string_view api_key,
    std::string_view provider, const ProviderModelsSource& source) {
  std::string key(trim_white_space(api_key));
  // Must be taken before key is overwritten below: afterwards a stored key would look like a typed
  // one and skip the address check. A key of spaces alone counts as not typed.
  const bool stored = key.empty();
  if (stored) {
    auto resolved = resolve_effective_api_key(config, provider);
    if (!resolved) return std::unexpected(resolved.error());
    key = std::move(*resolved);
  }
  return fetch_models(config, base_url, std::move(key), stored, provider, source);
}

}  // namespace velkor::app::llm_config
