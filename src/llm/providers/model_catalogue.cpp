// Fetches OpenRouter's public model list, caches it in a JSON file and uses it to fill in what is
// known about a provider's models. ensure_cache ties the first half together: it reads the file,
// fetches when that is too old, saves the result and falls back to the old file on failure. The
// look-ups then match a provider's model id against the entries, from exact to looser forms.
// Parsing is lenient towards the service, where odd fields are skipped, and strict towards the
// cache file, where one bad entry discards the file.
#define VLOG_TARGET "velkor::models::aggregator"
#include "llm/providers/model_catalogue.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/bounded_json.hpp"
#include "llm/providers/http_status.hpp"
#include "llm/providers/model_brief_fields.hpp"
#include "llm/providers/registry.hpp"
#include "net/http_client.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "core/texts.hpp"

namespace velkor::llm {
namespace {

// ---- reading the service's answer -------------------------------------------------------------------------

const Json* member(const Json& object, std::string_view key) {
  // Non-objects and missing keys both give null, and the readers below accept null, so nested
  // look-ups can be chained without a check at each step.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // Negative numbers, floats such as 4096.0 and numeric strings such as "4096" all count as
  // absent.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> strings_of(const Json* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& v : *list) {
    // Items that are no strings are dropped and the rest kept, unlike required_strings, which
    // rejects the whole list.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A price that is no finite number counts as 0: JSON cannot hold NaN or infinity, and one such value
// written into the cache would make the whole file unreadable, so every later call would fetch again.
double price_of(const Json* v) {
  double value = 0;
  if (v == nullptr) return 0;
  if (v->is_number()) {
    value = v->get<double>();
  } else if (v->is_string()) {
    std::string_view s = text::trim(v->get_ref<const std::string&>());
    // from_chars accepts neither leading spaces nor a plus sign, so both are removed first: "
    // +0.5" reads as 0.5.
    if (s.starts_with('+')) s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text has to be a number: "0.5x" stops before the end and counts as 0. The texts
    // "inf" and "nan" do parse, and are caught by the isfinite check below.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) value = 0;
  }
  return std::isfinite(value) ? value : 0;
}

// Only a missing, empty or non-string id loses the entry; any other field that is absent or
// malformed stays at its empty value.
std::optional<OpenRouterEntry> entry_from_service(const Json& element) {
  const Json* id = member(element, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  OpenRouterEntry entry;
  entry.id = id->get<std::string>();
  // The limit given under top_provider wins; the element's own context_length is used only when
  // that one is absent or not a non-negative integer.
  if (const Json* top = member(element, "top_provider")) entry.context_length = non_negative_integer(member(*top, "context_length"));
  if (!entry.context_length) entry.context_length = non_negative_integer(member(element, "context_length"));
  const Json* architecture = member(element, "architecture");
  if (architecture != nullptr) {
    entry.input_modalities = strings_of(member(*architecture, "input_modalities"));
    entry.output_modalities = strings_of(member(*architecture, "output_modalities"));
  }
  if (const Json* reasoning = member(element, "reasoning")) {
    entry.supported_efforts = strings_of(member(*reasoning, "supported_efforts"));
    if (const Json* effort = member(*reasoning, "default_effort"); effort != nullptr && effort->is_string()) {
      entry.default_effort = effort->get<std::string>();
    }
  }
  if (const Json* pricing = member(element, "pricing")) {
    entry.pricing_prompt_per_million = price_of(member(*pricing, "prompt"));
    entry.pricing_completion_per_million = price_of(member(*pricing, "completion"));
  }
  return entry;
}

// ---- the cache file ---------------------------------------------------------------------------------------

Json entry_to_json(const OpenRouterEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  // An unknown value is written as null, which entry_from_cache reads back as an empty optional.
  // The key names here and there must stay the same, or saved files will no longer load.
  j["context_length"] = e.context_length ? Json(*e.context_length) : Json();
  j["input_modalities"] = e.input_modalities;
  j["output_modalities"] = e.output_modalities;
  j["supported_efforts"] = e.supported_efforts;
  j["default_effort"] = e.default_effort ? Json(*e.default_effort) : Json();
  j["pricing_prompt_per_million"] = e.pricing_prompt_per_million;
  j["pricing_completion_per_million"] = e.pricing_completion_per_million;
  return j;
}

std::optional<std::vector<std::string>> required_strings(const Json& object, std::string_view key) {
  const Json* list = member(object, key);
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : *list) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Accepts only the shape entry_to_json writes. An empty result makes load_cache drop the whole
// file, so a new required field here turns existing caches into misses and leads to a new fetch.
std::optional<OpenRouterEntry> entry_from_cache(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  OpenRouterEntry e;
  const Json* id = member(j, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  e.id = id->get<std::string>();
  if (const Json* context = member(j, "context_length"); context != nullptr && !context->is_null()) {
    e.context_length = non_negative_integer(context);
    // Null means unknown, but a value that is present and unusable, such as -1 or "8192", marks
    // the entry as damaged.
    if (!e.context_length) return std::nullopt;
  }
  auto input = required_strings(j, "input_modalities");
  auto output = required_strings(j, "output_modalities");
  auto efforts = required_strings(j, "supported_efforts");
  if (!input || !output || !efforts) return std::nullopt;
  e.input_modalities = std::move(*input);
  e.output_modalities = std::move(*output);
  e.supported_efforts = std::move(*efforts);
  if (const Json* effort = member(j, "default_effort"); effort != nullptr && !effort->is_null()) {
    if (!effort->is_string()) return std::nullopt;
    e.default_effort = effort->get<std::string>();
  }
  const Json* prompt = member(j, "pricing_prompt_per_million");
  const Json* completion = member(j, "pricing_completion_per_million");
  if (prompt == nullptr || completion == nullptr || !prompt->is_number() || !completion->is_number()) {
    return std::nullopt;
  }
  e.pricing_prompt_per_million = prompt->get<double>();
  e.pricing_completion_per_million = completion->get<double>();
  return e;
}

std::uint64_t unix_seconds(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, as a negative count cast to unsigned would become a huge
  // time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Looks at the raw count because whole seconds hide the sign: half a second before the epoch
// truncates to 0.
bool before_epoch(const Clock& clock) { return clock.wall_now().time_since_epoch().count() < 0; }

// ---- look-ups ---------------------------------------------------------------------------------------------

std::string lower(std::string_view s) { return text::to_lower(s); }

// An id without a slash comes back whole, since substr takes npos as "to the end".
std::string_view vendor_of(std::string_view id) { return id.substr(0, id.find('/')); }

void apply_entry(ProviderModelBrief& brief, const OpenRouterEntry& entry) {
  // The context window is overwritten even when the entry has none. The flags change only when the
  // matching list has items: an empty list says nothing about the model, so it must not turn into
  // "no vision".
  brief.context_window = entry.context_length;
  if (!entry.input_modalities.empty()) {
    brief.supports_vision = std::ranges::find(entry.input_modalities, "image") != entry.input_modalities.end();
    brief.supports_audio = std::ranges::find(entry.input_modalities, "audio") != entry.input_modalities.end();
  }
  if (!entry.output_modalities.empty()) {
    brief.supports_image_generation =
        std::ranges::find(entry.output_modalities, "image") != entry.output_modalities.end();
  }
}

}  // namespace

[[nodiscard]] std::expected<std::vector<OpenRouterEntry>, std::string> fetch_catalogue(const CatalogueSource& source) {
  const net::HttpClient client;
  net::HttpOptions options;
  options.total_timeout = source.timeout;
  options.proxy_from_environment = true;
  const net::HttpRequest request{
      .method = "GET",
      .url = source.base_url + "/api/v1/models",
      .headers = {{"User-Agent", kCatalogueUserAgent}},
  };
  auto response = client.send(request, options);
  if (!response) {
    // A failing status may come as an error of kind Status or as a plain response; both give the
    // same text, such as "OpenRouter HTTP 404 Not Found". Other errors carry the client's own
    // description.
    if (response.error().kind() == net::HttpErrorKind::Status) {
      return std::unexpected("OpenRouter HTTP " + status_with_reason(response.error().status_code()));
    }
    return std::unexpected(render(TextCode::OpenrouterFetchFailed, {response.error().to_string()}));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("OpenRouter HTTP " + status_with_reason(response->status));
  }
  auto entries = read_catalogue_answer(response->body);
  if (entries) VLOG_INFO("[openrouter] fetched {} model entries", entries->size());
  return entries;
}

[[nodiscard]] std::expected<std::vector<OpenRouterEntry>, std::string> read_catalogue_answer(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc) return std::unexpected(render(TextCode::OpenrouterAnswerUnparsed, {doc.error().to_string()}));
  const Json* data = member(*doc, "data");
  if (data == nullptr || !data->is_array()) return std::unexpected(render(TextCode::OpenrouterNoData));
  std::vector<OpenRouterEntry> entries;
  for (const Json& element : *data) {
    // An unusable element is skipped, so one odd model does not cost the rest of the list.
    if (auto entry = entry_from_service(element)) entries.push_back(std::move(*entry));
  }
  // An empty list counts as a failure. Otherwise ensure_cache would save it over a good file and
  // serve it as fresh.
  if (entries.empty()) return std::unexpected(render(TextCode::OpenrouterNoEntries));
  return entries;
}

// An unreadable file, broken JSON, a missing time stamp and one bad entry all look the same to the
// caller: no cache. An empty "entries" array is still a valid cache.
std::optional<OpenRouterCache> load_cache(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto fetched = non_negative_integer(member(*json, "fetched_at_unix"));
  const Json* entries = member(*json, "entries");
  if (!fetched || entries == nullptr || !entries->is_array()) return std::nullopt;
  OpenRouterCache cache{.fetched_at_unix = *fetched, .entries = {}};
  cache.entries.reserve(entries->size());
  for (const Json& e : *entries) {
    auto entry = entry_from_cache(e);
    if (!entry) return std::nullopt;
    cache.entries.push_back(std::move(*entry));
  }
  return cache;
}

[[nodiscard]] std::expected<void, std::string> save_cache(const std::filesystem::path& file, std::span<const OpenRouterEntry> entries,
                                            const Clock& clock) {
  std::error_code ec;
  if (file.has_parent_path()) create_data_dirs(file.parent_path(), ec);
  Json j = Json::object();
  // The time comes from the caller's clock; ensure_cache measures the age against the same clock.
  j["fetched_at_unix"] = unix_seconds(clock);
  Json list = Json::array();
  for (const OpenRouterEntry& e : entries) list.push_back(entry_to_json(e));
  j["entries"] = std::move(list);
  // Written whole and renamed into place: a reader never meets half a catalogue.
  if (auto written = write_file_atomic(file, dump_compact(j)); !written) return std::unexpected(written.error().to_string());
  return {};
}

// Never reports an error: the result is the fresh cache, else a new fetch, else the cache of any
// age, else an empty list. The clock in source is dereferenced at once and must not be null.
std::vector<OpenRouterEntry> ensure_cache(const std::filesystem::path& file, const CatalogueSource& source) {
  const Clock& clock = *source.clock;
  if (auto cache = load_cache(file)) {
    const std::uint64_t now = unix_seconds(clock);
    // A stamp in the future counts as age 0. With now at 100 and the stamp at 160, the unsigned
    // subtraction would wrap to a huge age and force a fetch.
    const std::uint64_t age = now > cache->fetched_at_unix ? now - cache->fetched_at_unix : 0;
    // With a clock before the epoch no age can be worked out, so the cache is used as it is. An
    // age of exactly kCatalogueFreshSecs is still fresh.
    if (before_epoch(clock) || age <= kCatalogueFreshSecs) return std::move(cache->entries);
  }
  auto fetched = fetch_catalogue(source);
  if (fetched) {
    // A failed save is only logged: the fetched entries are good for this call, and the next one
    // will try again.
    if (auto saved = save_cache(file, *fetched, clock); !saved) {
      VLOG_DEBUG("[openrouter] could not save the catalogue to {}: {}", file.string(), saved.error());
    }
    return std::move(*fetched);
  }
  VLOG_WARN("[openrouter] refresh failed, falling back to stale cache: {}", fetched.error());
  // The first cache went out of scope with its if statement, so the file is read again, this time
  // whatever its age.
  if (auto stale = load_cache(file)) return std::move(stale->entries);
  return {};
}

// Maps a provider id to the prefix its models carry in the catalogue, which can differ: "zhipu" is
// listed as "z-ai". For an unknown provider, custom ones included, lookup finds nothing.
std::optional<std::string_view> vendor_for(std::string_view provider_id) {
  static constexpr std::pair<std::string_view, std::string_view> kVendors[] = {
      {"kimi", "moonshotai"}, {"zhipu", "z-ai"},         {"openai", "openai"},       {"google", "google"},
      {"minimax", "minimax"}, {"deepseek", "deepseek"}, {"anthropic", "anthropic"}, {"openrouter", "openrouter"},
  };
  for (const auto& [provider, vendor] : kVendors) {
    if (provider == provider_id) return vendor;
  }
  return std::nullopt;
}

// Reduces a catalogue id to a bare lower-case name: "OpenAI/GPT-4o-20240806:free" loses the
// vendor, then ":free", then the date, and gives "gpt-4o".
std::string normalize_base(std::string_view catalogue_id) {
  std::string_view name = catalogue_id;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find(':'));
  std::string base = lower(name);
  if (const auto dash = base.rfind('-'); dash != std::string::npos) {
    const std::string_view tail = std::string_view(base).substr(dash + 1);
    // Only a last part of exactly eight digits is cut, so "-2024-08-06" stays, its last part being
    // just "06".
    if (tail.size() == 8 && std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; })) base.resize(dash);
  }
  return base;
}

// The result points into entries and is valid only as long as their storage. The model id is
// trimmed and lower-cased first, and a blank one finds nothing.
const OpenRouterEntry* lookup(std::span<const OpenRouterEntry> entries, std::string_view provider_id,
                              std::string_view model_id) {
  const std::string m = lower(text::trim(model_id));
  if (m.empty()) return nullptr;
  if (provider_id == "openrouter") {
    // The exact pass runs over the whole list before the looser one, so an entry matching only by
    // base name cannot win by standing earlier. In either pass the first match is taken.
    for (const OpenRouterEntry& e : entries) {
      if (lower(e.id) == m) return &e;
    }
    for (const OpenRouterEntry& e : entries) {
      if (normalize_base(e.id) == m) return &e;
    }
    return nullptr;
  }
  const auto vendor = vendor_for(provider_id);
  if (!vendor) return nullptr;
  const std::string full = std::string(*vendor) + "/" + m;
  for (const OpenRouterEntry& e : entries) {
    if (lower(e.id) == full) return &e;
  }
  // A dated or variant catalogue name of the same model, or a bare model name that the catalogue lists
  // with a family prefix ("chat" for "deepseek-chat").
  const std::string dashed = "-" + m;
  // The two extra characters are the dash and at least one before it. For "chat" the name needs 6:
  // "deepseek-chat" has 13 and matches, while "-chat" has 5 and does not.
  const std::size_t m_chars = char_count(m);
  for (const OpenRouterEntry& e : entries) {
    const std::string b = normalize_base(e.id);
    if (b == m || (char_count(b) >= m_chars + 2 && b.ends_with(dashed))) return &e;
  }
  return nullptr;
}

// For models whose vendor is not known from the provider: a name counts only when all entries
// matching it share one vendor. If "a/x" and "b/x" are both listed, "x" finds nothing, as the two
// may differ.
const OpenRouterEntry* lookup_generic(std::span<const OpenRouterEntry> entries, std::string_view model_id) {
  const std::string target = normalize_model_id(normalize_base(model_id));
  if (target.empty()) return nullptr;
  std::vector<std::string_view> vendors;
  const OpenRouterEntry* plain = nullptr;
  const OpenRouterEntry* variant = nullptr;
  for (const OpenRouterEntry& e : entries) {
    if (normalize_model_id(normalize_base(e.id)) != target) continue;
    const std::string_view vendor = vendor_of(e.id);
    if (std::ranges::find(vendors, vendor) == vendors.end()) vendors.push_back(vendor);
    // A colon marks a variant of a model. The first plain entry is preferred, and a variant is
    // returned only when no plain one matches.
    const bool has_variant = e.id.find(':') != std::string::npos;
    if (!has_variant && plain == nullptr) plain = &e;
    if (has_variant && variant == nullptr) variant = &e;
  }
  if (vendors.size() != 1) return nullptr;
  return plain != nullptr ? plain : variant;
}

// Works from the file alone, whatever its age, and never fetches. It returns a copy because the
// look-ups point into the local cache, which is gone on return.
std::optional<OpenRouterEntry> lookup_generic_cached(const std::filesystem::path& dir, std::string_view provider_id,
                                                     std::string_view model_id) {
  const auto cache = load_cache(dir / kCatalogueCacheFile);
  if (!cache) return std::nullopt;
  if (const OpenRouterEntry* e = lookup(cache->entries, provider_id, model_id)) return *e;
  if (const OpenRouterEntry* e = lookup_generic(cache->entries, model_id)) return *e;
  return std::nullopt;
}

void to_json(Json& j, const ProviderModelBrief& brief) {
  // Names and order of the members come from kBriefRec, so a new field of the brief appears here
  // only once it is added there.
  j = ::velkor::records::write_record<model_brief_fields::kBriefRec>(brief);
}

// Gives one brief for each id, in the same order, even when nothing is known about the model; such
// a brief holds the id and default values.
std::vector<ProviderModelBrief> enrich_model_briefs(const ProviderRegistry& registry, ProviderKind kind,
                                                    std::string_view provider_id,
                                                    std::span<const OpenRouterEntry> entries,
                                                    std::span<const std::string> model_ids) {
  std::vector<ProviderModelBrief> briefs;
  briefs.reserve(model_ids.size());
  // Matches "custom" and "custom-lab" but not "customer".
  const bool custom = provider_id == "custom" || provider_id.starts_with("custom-");
  for (const std::string& id : model_ids) {
    ProviderModelBrief brief{.id = id};
    const ModelSpec* row = registry.find_model_for_provider(kind.id(), id);
    // The fuzzy search runs only after the exact one has failed, so a near match cannot displace
    // the right row.
    if (row == nullptr) row = registry.find_model_for_provider_fuzzy(kind.id(), id);
    if (row != nullptr) {
      brief.context_window = row->context_window;
      brief.supports_streaming = row->supports_streaming;
      brief.supports_vision = row->supports_vision;
      brief.supports_audio = row->supports_audio;
      brief.supports_image_generation = row->supports_image_generation;
      briefs.push_back(std::move(brief));
      // A registry row is final: the catalogue is not asked, even where it holds other values.
      continue;
    }
    if (const OpenRouterEntry* entry = lookup(entries, provider_id, id)) apply_entry(brief, *entry);
    // The vendor-free look-up is kept for custom providers and runs only while the context window
    // is unknown, so apply_entry cannot overwrite a known one.
    if (!brief.context_window && custom) {
      if (const OpenRouterEntry* entry = lookup_generic(entries, id)) apply_entry(brief, *entry);
    }
    briefs.push_back(std::move(brief));
  }
  return briefs;
}

}  // namespace velkor::llm
