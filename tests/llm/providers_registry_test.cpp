// Provider look-up by id, the settings list, catalogue rows by model id and model-id normalisation.
#include <gtest/gtest.h>

#include "llm/providers/builtin_providers.hpp"
#include "llm/providers/registry.hpp"

namespace velkor::llm {
namespace {

// Look-up by id neither trims, folds case nor maps '_' to '-', unlike the fuzzy model look-up
// below. A default-constructed registry has no providers at all.
TEST(ProviderRegistry, GetIsByteExact) {
  const ProviderRegistry registry = ProviderRegistry::builtin();
  EXPECT_EQ(registry.size(), 15u);
  ASSERT_TRUE(registry.get("kimi"));
  EXPECT_EQ(registry.get("kimi")->display_name(), "Kimi");
  EXPECT_FALSE(registry.get("Kimi"));
  EXPECT_FALSE(registry.get(" kimi"));
  EXPECT_TRUE(registry.get("opencode-go"));
  EXPECT_FALSE(registry.get("opencode_go"));
  EXPECT_FALSE(ProviderRegistry{}.get("kimi"));
}

TEST(ProviderRegistry, ListInfoSortedByDisplayNameBytes) {
  // The views are compared after the loop, when the temporary registry and its list are gone, so
  // the display names need storage that outlives both.
  std::vector<std::string_view> names;
  for (const FrontendProviderInfo& info : ProviderRegistry::builtin().list_info()) names.push_back(info.display_name);
  // Plain byte order puts every capital before the small letters, so "xAI" comes after "Zhipu";
  // "OpenAI", "OpenCode Go" and "OpenRouter" are decided at their fifth byte, 'A' < 'C' < 'R'. A
  // new built-in provider needs an entry here and a higher size in both size checks.
  const std::vector<std::string_view> expected{
      "Anthropic", "ByteDance", "Custom（自定义/中转站）", "DeepSeek", "Google", "Kimi",     "Local", "MiniMax",
      "OpenAI",    "OpenCode Go", "OpenRouter",          "Qwen",     "StepFun", "Zhipu", "xAI"};
  EXPECT_EQ(names, expected);

  // The list is kept in a variable because the iterator found below points into it.
  const auto rows = ProviderRegistry::builtin().list_info();
  const auto kimi = std::ranges::find(rows, std::string_view("kimi"), &FrontendProviderInfo::id);
  ASSERT_NE(kimi, rows.end());
  EXPECT_EQ(kimi->default_model, "kimi-for-coding");
  EXPECT_EQ(kimi->auth_header, "x-api-key");
  EXPECT_EQ(kimi->auth_prefix, "");
  EXPECT_EQ(kimi->default_base_url, KimiProvider().default_base_url());
}

// A provider under an existing id with a catalogue of its own, to see which one the registry answers with.
class ReplacementKimi final : public BuiltinProvider {
 public:
  ReplacementKimi() : BuiltinProvider(kProfile) {}

 private:
  static constexpr ModelSpec kRows[] = {{.id = "only-row", .context_window = 1}};
  // Only the id collides with the built-in provider. The profile is static, so it is already
  // initialised when the base constructor receives it.
  static constexpr ProviderProfile kProfile{.id = "kimi",
                                            .display_name = "Kimi 2",
                                            .default_base_url = "http://127.0.0.1:1",
                                            .auth_header = "",
                                            .auth_prefix = "",
                                            .default_model = "only-row",
                                            .models = kRows,
                                            .quirks = nullptr};
};

TEST(ProviderRegistry, RegisterReplacesSameId) {
  ProviderRegistry registry = ProviderRegistry::builtin();
  const auto replacement = std::make_shared<ReplacementKimi>();
  // A weak pointer keeps the test from owning the old provider; a shared one would keep it alive
  // and expired() could not become true.
  std::weak_ptr<const Provider> old = registry.get("kimi");
  registry.register_provider(replacement);
  EXPECT_EQ(registry.size(), 15u);
  EXPECT_EQ(registry.get("kimi"), replacement);
  EXPECT_TRUE(old.expired());  // the registry let go of the one it replaced
  EXPECT_NE(registry.find_model_for_provider("kimi", "only-row"), nullptr);
  EXPECT_EQ(registry.find_model_for_provider("kimi", "kimi-for-coding"), nullptr);
}

TEST(ProviderRegistry, FindModelExactAndFuzzy) {
  struct Case {
    std::string_view provider, model;
    std::optional<std::string_view> exact, fuzzy;  // the id of the row found
  };
  // An expected "" means a row whose id is empty, while nullopt means no row. Exact look-up also
  // accepts other names of a row, such as "default" for stepfun, but byte for byte. Fuzzy look-up
  // accepts spelling variants: "STEP_3.5.FLASH" and "step-3.5-flash" both normalise to
  // "step-3-5-flash". "-._" normalises to nothing and must not hit local's empty id.
  const Case cases[] = {
      {"deepseek", "deepseek-vision", "deepseek-flash", "deepseek-flash"},
      {"deepseek", "DeepSeek-Vision", std::nullopt, "deepseek-flash"},
      {"deepseek", "deepseek-v4-flash", "deepseek-flash", "deepseek-flash"},
      {"opencode-go", "deepseek-v4-flash", "deepseek-v4-flash", "deepseek-v4-flash"},
      {"local", "", "", std::nullopt},
      {"local", "default", "", ""},
      {"local", "-._", std::nullopt, std::nullopt},
      {"stepfun", "STEP_3.5.FLASH", std::nullopt, "step-3.5-flash"},
      {"stepfun", "default", "step-5-preview", "step-5-preview"},
      {"minimax", "minimax_m2_7", std::nullopt, "MiniMax-M2.7"},
      {"minimax", "MiniMax-M2.7", "MiniMax-M2.7", "MiniMax-M2.7"},
      {"anthropic", " sonnet ", std::nullopt, "claude-sonnet-5"},
      {"openai", "gpt-4o-mini", "gpt-4o-mini", "gpt-4o-mini"},
      {"openai", "gpt-5", std::nullopt, std::nullopt},
      {"nobody", "gpt-4o", std::nullopt, std::nullopt},
      {"nobody", "", std::nullopt, std::nullopt},
  };
  const ProviderRegistry registry = ProviderRegistry::builtin();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " / '" + std::string(c.model) + "'");
    const ModelSpec* exact = registry.find_model_for_provider(c.provider, c.model);
    const ModelSpec* fuzzy = registry.find_model_for_provider_fuzzy(c.provider, c.model);
    // Wrapping the id in an optional keeps a null pointer apart from a row with an empty id.
    EXPECT_EQ(exact ? std::optional(exact->id) : std::nullopt, c.exact);
    EXPECT_EQ(fuzzy ? std::optional(fuzzy->id) : std::nullopt, c.fuzzy);
  }
}

TEST(ProviderRegistry, RowsOutliveTheRegistry) {
  const ModelSpec* row = nullptr;
  {
    // The registry dies with this block and the row is read afterwards, so rows must not belong to
    // a registry instance.
    const ProviderRegistry registry = ProviderRegistry::builtin();
    row = registry.find_model_for_provider("xai", "grok");
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->id, "grok-4.6");
}

TEST(NormalizeModelId, Examples) {
  struct Case {
    std::string_view input, expected;
  };
  // Outer white space goes, including U+3000, letters are lower-cased, and each run of '-', '_'
  // and '.' becomes one '-', dropped at either end: "GPT--4o__mini" gives "gpt-4o-mini". Inner
  // spaces, '/' and ':' stay.
  const Case cases[] = {
      {" Claude_Sonnet.4-5 ", "claude-sonnet-4-5"},
      {"GPT--4o__mini", "gpt-4o-mini"},
      {"-_.Qwen3.6-Plus.-", "qwen3-6-plus"},
      {"MiniMax-M2.7", "minimax-m2-7"},
      {"openrouter/auto", "openrouter/auto"},
      {"claude sonnet", "claude sonnet"},
      {"vendor:Model.X", "vendor:model-x"},
      {"-._", ""},
      {" \t\u3000", ""},
      {"", ""},
      {"\u00c4rger-Modell", "\u00e4rger-modell"},  // non-ASCII capitals lower-cased
      {"\u0130x", "i\u0307x"},                      // a capital whose lower case is two characters
      {"\u039c\u039f\u0394\u0395\u039b", "\u03bc\u03bf\u03b4\u03b5\u03bb"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_model_id(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace velkor::llm
