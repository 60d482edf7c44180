// Look-ups in the OpenRouter catalogue and the model-list enrichment of the provider settings.
#include <gtest/gtest.h>

#include "llm/providers/model_catalogue.hpp"
#include "llm/providers/registry.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

namespace velkor::llm {
namespace {

// Keeps the given order, which matters because several tests check which of two matching entries
// wins. Only the id is set; tests fill in other fields by index.
std::vector<OpenRouterEntry> catalogue(std::initializer_list<std::string_view> ids) {
  std::vector<OpenRouterEntry> out;
  for (std::string_view id : ids) out.push_back({.id = std::string(id)});
  return out;
}

// Turns a null pointer into an empty optional, so "not found" can be compared like any other
// result. The id is copied, so it stays valid when the catalogue searched was a temporary.
std::optional<std::string> id_of(const OpenRouterEntry* e) { return e ? std::optional(e->id) : std::nullopt; }

TEST(CatalogueNames, NormalizeBase) {
  // The vendor ends at the last '/', the variant starts at the first ':', and a tail of '-' plus
  // exactly eight digits is dropped as a date. The first row goes from
  // "Claude-3-5-Sonnet-20241022:beta" to "Claude-3-5-Sonnet-20241022", then loses its date and its
  // capitals. Tails of four, seven or nine digits stay, as does one with a letter in it. A name
  // that is only a date tail becomes empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"anthropic/Claude-3-5-Sonnet-20241022:beta", "claude-3-5-sonnet"},
      {"openai/gpt-4o", "gpt-4o"},
      {"x/model-2024", "model-2024"},
      {"vendor/name-1234567", "name-1234567"},
      {"vendor/name-2024061a", "name-2024061a"},
      {"vendor/name-123456789", "name-123456789"},
      {"a/b/C-D", "c-d"},
      {"plain", "plain"},
      {"v/-20240101", ""},
      {"v/m:x:y", "m"},
      {"v/\u00c4-Modell", "\u00e4-modell"},
  };
  for (const auto& [id, base] : cases) EXPECT_EQ(normalize_base(id), base) << id;
}

TEST(CatalogueNames, VendorFor) {
  // Only kimi and zhipu map to a different name. Provider ids are compared exactly, so "Kimi" has
  // no vendor. Without a vendor, lookup finds nothing, as the qwen rows of the next test show.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"kimi", "moonshotai"},   {"zhipu", "z-ai"},           {"openai", "openai"},
      {"google", "google"},     {"minimax", "minimax"},      {"deepseek", "deepseek"},
      {"anthropic", "anthropic"}, {"openrouter", "openrouter"}, {"qwen", std::nullopt},
      {"xai", std::nullopt},    {"custom", std::nullopt},    {"custom-relay", std::nullopt},
      {"Kimi", std::nullopt},   {"opencode-go", std::nullopt},
  };
  for (const auto& [provider, vendor] : cases) EXPECT_EQ(vendor_for(provider), vendor) << provider;
}

TEST(CatalogueLookup, ByProvider) {
  // The order is deliberate: the dated gpt-4o stands before the plain "openai/GPT-4o". Searching
  // for "gpt-4o" must return the later one, so the exact pass has to cover the whole list before
  // normalised names are tried.
  const auto entries = catalogue({"moonshotai/kimi-k2", "deepseek/deepseek-chat", "anthropic/claude-3-5-sonnet-20241022",
                                  "openai/gpt-4o-2024-08-06", "openai/GPT-4o", "openrouter/auto", "qwen/qwen3-coder",
                                  "google/gemini-2.5-pro:thinking", "other/o1"});
  struct Case {
    std::string_view provider, model;
    std::optional<std::string> found;
  };
  // The wanted name is trimmed and compared without regard to case. A provider with a known vendor
  // may also match on a suffix: "k2" finds "kimi-k2" because that name ends in "-k2". openrouter
  // takes full ids or the bare name, but no suffix, so "coder" does not find "qwen3-coder".
  const Case cases[] = {
      {"kimi", "Kimi-K2 ", "moonshotai/kimi-k2"},
      {"kimi", "k2", "moonshotai/kimi-k2"},  // suffix after a '-'
      {"qwen", "qwen3-coder", std::nullopt},  // no vendor prefix for this provider
      {"deepseek", "chat", "deepseek/deepseek-chat"},
      {"deepseek", "deepseek-chat", "deepseek/deepseek-chat"},
      {"anthropic", "claude-3-5-sonnet-20241022", "anthropic/claude-3-5-sonnet-20241022"},  // first pass
      {"anthropic", "claude-3-5-sonnet", "anthropic/claude-3-5-sonnet-20241022"},           // date cut
      {"anthropic", "anthropic/claude-3-5-sonnet", std::nullopt},  // a vendor-prefixed id never matches
      {"openai", "gpt-4o", "openai/GPT-4o"},  // case-insensitive first pass
      {"google", "gemini-2.5-pro", "google/gemini-2.5-pro:thinking"},
      {"openai", "o1", "other/o1"},  // the second pass ignores the vendor
      {"openai", "", std::nullopt},
      {"openai", "  ", std::nullopt},
      {"openrouter", "OpenRouter/Auto", "openrouter/auto"},
      {"openrouter", "qwen/qwen3-coder", "qwen/qwen3-coder"},
      {"openrouter", "qwen3-coder", "qwen/qwen3-coder"},
      {"openrouter", "coder", std::nullopt},  // no suffix rule for openrouter
      {"nobody", "gpt-4o", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_of(lookup(entries, c.provider, c.model)), c.found) << c.provider << " '" << c.model << "'";
  }
  // The suffix needs something before the '-': "o" against base "o1"? no; "1" against "o1"? no dash.
  EXPECT_EQ(id_of(lookup(catalogue({"deepseek/x-chat"}), "deepseek", "x-chat")), "deepseek/x-chat");
  // Here the name ends in "-chat" but nothing precedes the dash, so the suffix rule does not
  // apply, and "-chat" is not equal to "chat" either.
  EXPECT_EQ(id_of(lookup(catalogue({"deepseek/-chat"}), "deepseek", "chat")), std::nullopt);
}

TEST(CatalogueLookup, GenericNeedsOneVendor) {
  struct Case {
    std::vector<OpenRouterEntry> entries;
    std::string_view model;
    std::optional<std::string> found;
  };
  // '-', '.' and '_' count as equal, so "Claude_3.5_Sonnet" finds the dated claude-3-5-sonnet. An
  // id without a ':' variant beats one with it, even when listed later. If the matches come from
  // two vendors, the result is empty rather than a guess. A name made up only of separators
  // matches nothing.
  const Case cases[] = {
      {catalogue({"openai/gpt-4o:extended", "openai/gpt-4o"}), "gpt-4o", "openai/gpt-4o"},
      {catalogue({"openai/gpt-4o:extended"}), "gpt-4o", "openai/gpt-4o:extended"},
      {catalogue({"openai/gpt-4o", "another-vendor/gpt-4o"}), "gpt-4o", std::nullopt},
      {catalogue({"OpenAI/gpt-4o", "openai/gpt-4o:x"}), "gpt-4o", std::nullopt},  // vendors compared exactly
      {catalogue({"openai/GPT_4o"}), "vendor/gpt.4o:free", "openai/GPT_4o"},
      {catalogue({"anthropic/claude-3-5-sonnet-20241022"}), "Claude_3.5_Sonnet", "anthropic/claude-3-5-sonnet-20241022"},
      {catalogue({"nameonly"}), "nameonly", "nameonly"},
      {catalogue({"openai/gpt-4o"}), "-._", std::nullopt},
      {catalogue({}), "gpt-4o", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id_of(lookup_generic(c.entries, c.model)), c.found) << c.model;
}

TEST(CatalogueLookup, GenericCachedReadsTheFileWhateverItsAge) {
  velkor::testing::TempDir dir;
  EXPECT_EQ(lookup_generic_cached(dir.path(), "openai", "gpt-4o"), std::nullopt);  // no file
  std::vector<OpenRouterEntry> entries = catalogue({"openai/gpt-4o", "zz/special-model"});
  entries[0].context_length = 128000;
  // A stamp of one second after the epoch would be long stale for ensure_cache. This look-up takes
  // no clock and no source, so it can neither judge the age nor fetch.
  ASSERT_TRUE(save_cache(dir / "openrouter_cache.json", entries,
                         velkor::testing::FakeClock(velkor::testing::FakeClock::Wall::time_point(std::chrono::seconds(1)))));
  const auto hit = lookup_generic_cached(dir.path(), "openai", "gpt-4o");
  // The checks below read through the optional, so the test must stop here if nothing was found.
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->context_length, 128000u);
  // qwen has no vendor prefix, so the look-up by provider gives nothing, and the entry is found by
  // the search across all vendors.
  EXPECT_EQ(lookup_generic_cached(dir.path(), "qwen", "special-model")->id, "zz/special-model");  // generic pass
  EXPECT_EQ(lookup_generic_cached(dir.path(), "qwen", "unknown"), std::nullopt);
  // A damaged file must behave like a missing one: an empty result, not an error.
  dir.write("openrouter_cache.json", "garbage");
  EXPECT_EQ(lookup_generic_cached(dir.path(), "openai", "gpt-4o"), std::nullopt);
}

TEST(CatalogueEnrichment, BriefsPerModelId) {
  // The entries are changed by index below, so a new id belongs at the end of this list. Each one
  // lacks or sets different fields, to show which of them reach the brief.
  std::vector<OpenRouterEntry> entries = catalogue({"openai/gpt-5", "deepseek/deepseek-reasoner", "qwen/qwen3-max",
                                                    "moonshotai/kimi-k2", "vendor/relay-model"});
  entries[0].context_length = 400000;
  entries[0].input_modalities = {"text", "image"};
  entries[0].output_modalities = {"text", "image"};
  entries[1].context_length = 64000;  // empty modality lists: flags left alone
  entries[2].context_length = 262144;
  entries[2].input_modalities = {"text", "audio"};
  entries[3].input_modalities = {"text"};  // no context length
  entries[4].context_length = 32000;
  entries[4].input_modalities = {"image"};

  const ProviderRegistry registry = ProviderRegistry::builtin();
  // The expected brief names only what differs from the defaults of ProviderModelBrief. The whole
  // brief is compared, so a flag set by mistake also fails the row.
  struct Case {
    ProviderKind kind;
    std::string_view provider_id;
    std::string model;
    ProviderModelBrief expected;
  };
  // An image input sets supports_vision, an audio input supports_audio and an image output
  // supports_image_generation; gpt-5 shows the first and last together. The two relay-model rows
  // share kind and model, yet only "custom-relay" gets the catalogue's data: the provider id
  // decides about the generic search, not ProviderKind::Custom.
  const Case cases[] = {
      // Known to the built-in tables (exactly, then loosely): the catalogue is not consulted.
      {ProviderKind::OpenAI, "openai", "gpt-4o",
       {.id = "gpt-4o", .supports_vision = true, .supports_audio = true, .context_window = 128000}},
      {ProviderKind::DeepSeek, "deepseek", "DeepSeek_Flash",
       {.id = "DeepSeek_Flash", .supports_vision = true, .context_window = 1000000}},
      {ProviderKind::OpenAI, "openai", "gpt-5",
       {.id = "gpt-5", .supports_vision = true, .supports_image_generation = true, .context_window = 400000}},
      {ProviderKind::DeepSeek, "deepseek", "deepseek-reasoner", {.id = "deepseek-reasoner", .context_window = 64000}},
      {ProviderKind::Kimi, "kimi", "kimi-k2", {.id = "kimi-k2"}},
      // No vendor prefix: defaults, unless a custom segment finds it regardless of provider.
      {ProviderKind::Qwen, "qwen", "qwen3-max", {.id = "qwen3-max"}},
      {ProviderKind::Custom, "custom", "qwen3-max",
       {.id = "qwen3-max", .supports_audio = true, .context_window = 262144}},
      {ProviderKind::Custom, "custom-relay", "relay-model",
       {.id = "relay-model", .supports_vision = true, .context_window = 32000}},
      {ProviderKind::Custom, "my-relay", "relay-model", {.id = "relay-model"}},
      {ProviderKind::Custom, "custom", "unknown", {.id = "unknown"}},
      {ProviderKind::Custom, "custom", "default", {.id = "default", .context_window = 128000}},  // a built-in alias
  };
  for (const Case& c : cases) {
    const std::vector<std::string> ids{c.model};
    const auto briefs = enrich_model_briefs(registry, c.kind, c.provider_id, entries, ids);
    // Even a model that nothing knows gets a brief, so one id in must give one brief out before
    // briefs[0] is read.
    ASSERT_EQ(briefs.size(), 1u);
    EXPECT_EQ(briefs[0], c.expected) << c.provider_id << " " << c.model;
  }

  // The ids are out of alphabetical order on purpose: the briefs must follow the caller's order,
  // unsorted, with unknown models kept.
  const std::vector<std::string> ids{"b", "a", "gpt-4o"};
  const auto briefs = enrich_model_briefs(registry, ProviderKind::OpenAI, "openai", {}, ids);
  ASSERT_EQ(briefs.size(), 3u);
  EXPECT_EQ(briefs[0].id, "b");
  EXPECT_EQ(briefs[1].id, "a");
  // The catalogue passed in is empty, so this figure can only come from the built-in tables.
  EXPECT_EQ(briefs[2].context_window, 128000u);
}

TEST(CatalogueEnrichment, BriefJson) {
  // supports_streaming is not set here, yet it comes out true, which pins its default; the other
  // flags default to false. An unset context window is written as null instead of being left out.
  Json j = ProviderModelBrief{.id = "m", .supports_audio = true};
  EXPECT_EQ(dump_compact(j), R"({"id":"m","supports_streaming":true,"supports_vision":false,"supports_audio":true,)"
                             R"("supports_image_generation":false,"context_window":null})");
}

}  // namespace
}  // namespace velkor::llm
