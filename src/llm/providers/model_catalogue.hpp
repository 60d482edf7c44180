#pragma once
// A local copy of the public OpenRouter model catalogue (context lengths, modalities, reasoning efforts)
// for models the built-in tables do not know, refreshed at most every six hours, and the look-ups and
// model-list enrichment built on it. No state in memory: every call works on the file or on entries the
// caller holds. Calls block (network and file I/O); run them off the UI thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::llm {

class ProviderRegistry;

struct OpenRouterEntry {
  std::string id;  // "vendor/name[:variant]", case as received
  std::optional<std::uint64_t> context_length;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::vector<std::string> supported_efforts;
  std::optional<std::string> default_effort;
  double pricing_prompt_per_million = 0;  // the service's figures, unscaled
  double pricing_completion_per_million = 0;

  bool operator==(const OpenRouterEntry&) const = default;
};

struct OpenRouterCache {
  std::uint64_t fetched_at_unix = 0;
  std::vector<OpenRouterEntry> entries;
};

inline constexpr const char* kCatalogueCacheFile = "openrouter_cache.json";
inline constexpr std::uint64_t kCatalogueFreshSecs = 21600;  // a cache this old or younger is used as is
inline constexpr const char* kOpenRouterBaseUrl = "https://openrouter.ai";
inline constexpr const char* kCatalogueUserAgent = "Velkor/1.0";

// Where and how the catalogue is fetched; tests point it at a loopback server and a fake clock.
struct CatalogueSource {
  std::string base_url = kOpenRouterBaseUrl;  // GET base_url + "/api/v1/models"
  std::chrono::milliseconds timeout{10'000};  // the whole request
  const Clock* clock = &system_clock();
};

// The cached entries while fresh, else freshly fetched ones (then saved), else the stale cached ones, else
// nothing. Never fails; a failed refresh is logged at WARN.
std::vector<OpenRouterEntry> ensure_cache(const std::filesystem::path& file, const CatalogueSource& source = {});

// One GET of the catalogue; the error is a short text for the log.
[[nodiscard]] std::expected<std::vector<OpenRouterEntry>, std::string> fetch_catalogue(const CatalogueSource& source);
// The entries of the service's answer to GET /api/v1/models; the error text when it holds none.
[[nodiscard]] std::expected<std::vector<OpenRouterEntry>, std::string> read_catalogue_answer(std::string_view body);

// None when the file is missing, unreadable or not a complete cache.
std::optional<OpenRouterCache> load_cache(const std::filesystem::path& file);

// Stamps the entries with the clock's time and replaces the file atomically (parent folders created).
[[nodiscard]] std::expected<void, std::string> save_cache(const std::filesystem::path& file, std::span<const OpenRouterEntry> entries,
                                            const Clock& clock = system_clock());

// The catalogue's vendor prefix for a built-in provider id ("kimi" -> "moonshotai"); none for the others.
std::optional<std::string_view> vendor_for(std::string_view provider_id);

// "anthropic/Claude-3-5-Sonnet-20241022:beta" -> "claude-3-5-sonnet": the name without vendor, variant
// or an eight-digit date suffix, lower-cased.
std::string normalize_base(std::string_view catalogue_id);

// The entry for a model as that provider names it (see the source for the two passes).
const OpenRouterEntry* lookup(std::span<const OpenRouterEntry> entries, std::string_view provider_id,
                              std::string_view model_id);

// The entry for a model id whatever the provider, when all matches come from one vendor; prefers an id
// without a ":variant".
const OpenRouterEntry* lookup_generic(std::span<const OpenRouterEntry> entries, std::string_view model_id);

// lookup, then lookup_generic, on the cache file in `dir` whatever its age; never fetches.
std::optional<OpenRouterEntry> lookup_generic_cached(const std::filesystem::path& dir, std::string_view provider_id,
                                                     std::string_view model_id);

// A model of a provider's model list as the provider settings show it.
struct ProviderModelBrief {
  std::string id;
  bool supports_streaming = true;
  bool supports_vision = false;
  bool supports_audio = false;
  bool supports_image_generation = false;
  std::optional<std::uint64_t> context_window;

  bool operator==(const ProviderModelBrief&) const = default;
};

void to_json(Json& j, const ProviderModelBrief& brief);

// One brief per model id, in order: from the built-in catalogue when it knows the model, else from the
// OpenRouter entries (`entries` may be empty when the caller chose not to use them).
std::vector<ProviderModelBrief> enrich_model_briefs(const ProviderRegistry& registry, ProviderKind kind,
                                                    std::string_view provider_id,
                                                    std::span<const OpenRouterEntry> entries,
                                                    std::span<const std::string> model_ids);

}  // namespace velkor::llm
