/*
 * Checks how a ModelRegistry and its capability bindings become decisions: whether a model has a
 * flag, how images are read, which model generates pictures or videos, which segment serves web
 * search, and how many output tokens a model may use. The table tests build a registry in memory
 * and call the resolvers on it. The others write config.toml into a temporary home and go through
 * a ConfigSource, where an edit counts only once the source has read the files again. A failed
 * load doesn't reach these callers as an error: they get the unbound answer, in some cases with a
 * logged warning.
 */
#include "config/capability_resolution.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/config_source.hpp"
#include "config/env_fallback.hpp"
#include "core/texts.hpp"
#include "provider_env.hpp"
#include "support/log_capture.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using testing::clear_provider_env;
using velkor::testing::TempHome;

ModelEntry model_entry(std::string id, bool vision = false, std::vector<std::string> alias = {}) {
  ModelEntry m;
  m.id = std::move(id);
  m.supports_vision = vision;
  m.alias = std::move(alias);
  return m;
}

ProviderConfig segment(std::string name, ProviderKind kind, std::vector<ModelEntry> models) {
  ProviderConfig p;
  p.name = std::move(name);
  p.provider_type = kind;
  p.models = std::move(models);
  return p;
}

ModelRegistry sample() {
  ModelRegistry r;
  // The id eye stands in both segments, with vision in one and without it in two, so an answer
  // that ignores the provider shows up as wrong. The id blind is listed once, which lets it be
  // found without a provider.
  r.providers = {segment("one", ProviderKind::OpenAI, {model_entry("eye", true, {"eye-alias"}), model_entry("blind")}),
                 segment("two", ProviderKind::DeepSeek, {model_entry("eye", false)})};
  // The aliases come from the entries just assigned, so the map is built after them.
  r.build_alias_map();
  return r;
}


TEST(ResolveCapability, Table) {
  const ModelRegistry r = sample();
  struct Case {
    std::optional<std::string> provider;
    std::string model;
    bool unknown_answer;
    bool expected;
  };
  // A known model without a usable segment gives false, even though one of the two eye entries has
  // vision: the lookup doesn't go looking for the better entry. Only ghost, which no segment
  // lists, takes the caller's answer.
  const std::vector<Case> cases = {
      {"one", "eye", false, true},
      {"two", "eye", false, false},
      {std::nullopt, "eye", false, false},   // configured, but no segment named
      {"", "eye", false, false},
      {"one", "ghost", false, false},        // unknown: the caller's answer
      {"one", "ghost", true, true},
      {"one", "eye-alias", false, false},    // the alias counts as known, but the segment lookup is by id
      {"three", "eye", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_capability(r, c.provider, c.model, c.unknown_answer, &ModelEntry::supports_vision), c.expected)
        << c.provider.value_or("<none>") << "/" << c.model;
  }
  // The member pointer selects the flag. The entry eye in segment one was found with vision above,
  // but its image generation flag was left at the default.
  EXPECT_FALSE(resolve_capability(r, "one", "eye", false, &ModelEntry::supports_image_generation));
}

TEST(VisionStrategy, Table) {
  struct Case {
    std::string name;
    std::string model;
    std::optional<std::string> leader;
    std::string vision;
    VisionStrategy expected;
  };
  // A bound vision model is taken as it stands: any-model is in no segment and is still returned.
  // Without one the main model has to lead to a single entry that has vision, so eye needs its
  // provider and eye-alias doesn't resolve although its entry could see.
  const std::vector<Case> cases = {
      {"bound vision model", "blind", std::nullopt, "any-model", VisionCapability{"any-model"}},
      {"main model reads images", "eye", "one", "", VisionMain{}},
      {"main model is blind", "blind", std::nullopt, "", VisionUnavailable{}},
      {"duplicate main model unbound", "eye", std::nullopt, "", VisionUnavailable{}},
      {"main model bound to the blind twin", "eye", "two", "", VisionUnavailable{}},
      {"main model is an alias", "eye-alias", std::nullopt, "", VisionUnavailable{}},
      {"no main model", "", std::nullopt, "", VisionUnavailable{}},
  };
  for (const auto& c : cases) {
    ModelRegistry r = sample();
    r.model = c.model;
    r.leader_provider = c.leader;
    r.capabilities.vision = c.vision;
    EXPECT_EQ(resolve_vision_strategy_for(r), c.expected) << c.name;
  }
}

// The configuration source over the default search of the test's home, read again after each edit as the
// settings' watcher does.
struct HomeSource {
  TempHome home;
  std::shared_ptr<const ConfigSource> source;
  // The source is created in the body, after the temporary home is in place and the provider
  // variables are cleared. Otherwise it could pick up the real home, or a key in the environment
  // could stand in for a missing configuration.
  HomeSource() {
    clear_provider_env(home.env());
    source = std::make_shared<const ConfigSource>();
  }
  // The source answers from its last reading, so a write without the reload would leave a test
  // looking at the old text.
  void write(const std::string& at, const std::string& text) {
    home.dir().write(at, text);
    (void)source->reload();
  }
};

TEST(VisionStrategy, ReadFromTheSourceItIsHanded) {
  HomeSource f;
  {
    // Each capture has its own block, so the warning expected here can't be counted against the
    // silent lookup that follows.
    velkor::testing::LogCapture logs;
    EXPECT_EQ(resolve_vision_strategy(f.source), VisionStrategy{VisionUnavailable{}}) << "no configuration at all";
    EXPECT_EQ(logs.messages("WARN"), std::vector<std::string>{"resolve_vision_strategy: load_registry failed: "
                                                              "Config error: no API key found in environment"});
  }
  {
    velkor::testing::LogCapture logs;
    EXPECT_EQ(resolve_vision_provider(f.source), std::nullopt);
    EXPECT_TRUE(logs.messages("WARN").empty()) << "the provider lookup fails silently";
  }

  f.write("home/.velkor/config.toml", "[capabilities]\nvision = \"v\"\n");
  EXPECT_EQ(resolve_vision_strategy(f.source), VisionStrategy{VisionCapability{"v"}});
  EXPECT_EQ(resolve_vision_provider(f.source), std::nullopt) << "a provider is only reported with its model";
  f.write("home/.velkor/config.toml", "[capabilities]\nvision = \"v\"\nvision_provider = \"seg\"\n");
  EXPECT_EQ(resolve_vision_provider(f.source), "seg");
  // This is the other half of a binding: a provider without a model isn't reported either.
  f.write("home/.velkor/config.toml", "[capabilities]\nvision_provider = \"seg\"\n");
  EXPECT_EQ(resolve_vision_provider(f.source), std::nullopt);
}

TEST(GenerationBinding, Table) {
  ModelRegistry r = sample();
  // The entry blind has no image generation flag, and the binding still resolves: what counts is
  // that the segment lists the model.
  r.capabilities.image_generation = "blind";
  r.capabilities.image_generation_provider = "one";
  auto image = resolve_generation_binding(r, GenerationKind::Image);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (GenerationBinding{"blind", "one"}));

  // Both halves are filled in but segment two lists no such model, which makes this an error and
  // not an absent binding. The message names the pair as two/renamed.
  r.capabilities.video_generation = "renamed";
  r.capabilities.video_generation_provider = "two";
  auto video = resolve_generation_binding(r, GenerationKind::Video);
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error(),
            "已绑定的视频生成模型 two/renamed 在模型配置中已不存在（provider 段被删除或模型条目被改名）。\n"
            "请去模型界面 → 图像音频模型 → 视频生成 重新绑定。");

  // Half a binding is no binding, not an error.
  r.capabilities.image_generation = "";
  EXPECT_EQ(resolve_generation_binding(r, GenerationKind::Image), std::nullopt);
  // Segments do list eye, so it is the empty provider alone that turns this into no binding.
  r.capabilities.video_generation = "eye";
  r.capabilities.video_generation_provider = "";
  EXPECT_EQ(resolve_generation_binding(r, GenerationKind::Video), std::nullopt);
}

TEST(SearchSourceBinding, Table) {
  struct Case {
    std::string name;
    std::string source;
    std::string api_key;
    std::string base_url;
    std::string expected;  // "provider|key|base" or the error text, "" for no binding
  };
  // Name, key and address are trimmed, and trailing slashes are cut from the address. In "only
  // slashes" nothing remains of "///", so the default address is used. A key of two blanks counts
  // as missing, and the missing segment is reported by its trimmed name.
  const std::vector<Case> cases = {
      {"unbound", "  ", "k", "", ""},
      {"trimmed name", "  two ", " key ", " https://api.example/v1/ ", "two|key|https://api.example/v1"},
      {"only slashes", "two", "k", "///", "two|k|" + std::string(kDeepseekDefaultBaseUrl)},
      {"several trailing slashes", "two", "k", "https://x//", "two|k|https://x"},
      {"missing segment", " gone ", "k", "",
       "网页搜索源绑定已失效：providers.toml 中不存在段 'gone'。请去模型界面重新选择或关闭网页搜索源。"},
      {"not deepseek", "one", "k", "", "网页搜索源绑定无效：段 'one' 的类型是 openai，只有 deepseek 段支持官方搜索 API。"},
      {"blank key", "two", "  ", "", "网页搜索源绑定无效：段 'two' 未配置 api_key。"},
  };
  for (const auto& c : cases) {
    ModelRegistry r = sample();
    r.capabilities.web_search_source = c.source;
    // Each segment gets the row's key and address, so "not deepseek" fails for its type and not
    // for a missing key.
    for (auto& p : r.providers) {
      p.api_key = c.api_key;
      p.base_url = c.base_url;
    }
    auto got = resolve_search_source_binding(r);
    std::string text;
    // The result has two layers: an error, or a success that may hold no binding. The latter
    // leaves the text empty, which is what "unbound" expects.
    if (!got) text = got.error();
    else if (*got) text = (*got)->provider + "|" + (*got)->api_key + "|" + (*got)->base_url;
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(SearchSourceBinding, FromDiskWithoutConfigurationIsUnbound) {
  HomeSource f;
  velkor::testing::LogCapture logs;
  auto got = resolve_search_source_binding_from_disk(f.source);
  // The load fails, yet the result is a success without a value: a home with no configuration
  // simply has no search source, and the reason goes to the log only.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(logs.messages("WARN"), std::vector<std::string>{"resolve_search_source_binding: load_registry failed: "
                                                            "Config error: no API key found in environment"});
}

// The number is the only part that varies, so its digits decide the file's size: 1000 and 2000
// give equal sizes, 30000 one byte more. The tests below rely on this.
std::string limit_config(std::uint32_t max_tokens) {
  return "[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"\"\n[[providers.models]]\nid = \"m\"\n"
         "alias = [\"nick\"]\nmax_tokens = " + std::to_string(max_tokens) + "\n";
}

// The memo answers from the source's reading it was filled from; the source reads the files again only
// when a candidate's stamp changed (as its watcher asks it).
TEST(MaxOutputTokens, MemoIsKeptUntilTheFileStampChanges) {
  OutputLimitMemo memo;
  TempHome home;
  clear_provider_env(home.env());
  const fs::path file = home.dir().write("home/.velkor/config.toml", limit_config(1000));
  const auto source = std::make_shared<const ConfigSource>();
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), 1000u);
  // A provider is required here even though only one segment lists m.
  EXPECT_EQ(resolve_max_output_tokens("m", std::nullopt, memo, source), std::nullopt);
  EXPECT_EQ(resolve_max_output_tokens("nick", "p", memo, source), std::nullopt) << "aliases are not consulted";

  // Same size and modification time: the reading stands and the memo answers from it.
  const auto stamp = fs::last_write_time(file);
  home.dir().write("home/.velkor/config.toml", limit_config(2000));
  // Size and time now both equal the earlier reading, so the source has nothing to notice and the
  // old limit stays.
  fs::last_write_time(file, stamp);
  EXPECT_FALSE(source->poll_for_changes());
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), 1000u);

  // A new modification time makes the edit visible at once.
  fs::last_write_time(file, stamp + std::chrono::seconds(3));
  EXPECT_TRUE(source->poll_for_changes());
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), 2000u);

  // So does a new size, even with the old time.
  home.dir().write("home/.velkor/config.toml", limit_config(30000));
  // The time is set to the one already read, which leaves the extra digit of 30000 as the only
  // difference.
  fs::last_write_time(file, stamp + std::chrono::seconds(3));
  EXPECT_TRUE(source->poll_for_changes());
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), 30000u);
}

TEST(MaxOutputTokens, FailedLoadIsRememberedLikeAnyAnswer) {
  OutputLimitMemo memo;
  TempHome home;
  clear_provider_env(home.env());
  // Replacing the opening bracket with one other character breaks the TOML but keeps the length,
  // so the repaired file can later carry the same stamp as the broken one.
  const std::string broken = limit_config(1000).replace(0, 1, "!");
  const fs::path file = home.dir().write("home/.config/velkor/config.toml", broken);
  const auto source = std::make_shared<const ConfigSource>();
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), std::nullopt);
  const auto stamp = fs::last_write_time(file);
  home.dir().write("home/.config/velkor/config.toml", limit_config(1000));
  // If the sizes differed, the poll below would report a change and the test would no longer show
  // that a failed load is kept.
  ASSERT_EQ(fs::file_size(file), broken.size());
  fs::last_write_time(file, stamp);
  EXPECT_FALSE(source->poll_for_changes());
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), std::nullopt);
  fs::last_write_time(file, stamp + std::chrono::seconds(1));
  EXPECT_TRUE(source->poll_for_changes());
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), 1000u);

  // Another first candidate is another stamp.
  home.dir().write("home/.velkor/config.toml", limit_config(7));
  // With the old file gone, the limit 7 can only come from the new one under .velkor.
  fs::remove(file);
  EXPECT_TRUE(source->poll_for_changes());
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, source), 7u);
}

// A reader handed no source has no configuration, whatever the files hold: it never reads them itself.
TEST(CapabilityReaders, WithoutASourceNothingIsReadFromTheFiles) {
  HomeSource f;
  f.write("home/.velkor/config.toml",
          "[capabilities]\nvision = \"v\"\nvision_provider = \"p\"\nweb_search_source = \"p\"\n\n" + limit_config(1000));
  // These two checks prove that the files hold real answers; without them the empty results below
  // would pass on an empty home as well.
  ASSERT_EQ(resolve_vision_strategy(f.source), VisionStrategy{VisionCapability{"v"}}) << "the files hold a configuration";
  ASSERT_EQ(resolve_max_output_tokens("m", "p", f.source), 1000u);
  velkor::testing::LogCapture logs;
  EXPECT_EQ(resolve_vision_strategy(nullptr), VisionStrategy{VisionUnavailable{}});
  EXPECT_EQ(resolve_vision_provider(nullptr), std::nullopt);
  EXPECT_EQ(resolve_max_output_tokens("m", "p", nullptr), std::nullopt);
  OutputLimitMemo memo;
  EXPECT_EQ(resolve_max_output_tokens("m", "p", memo, nullptr), std::nullopt);
  const auto search = resolve_search_source_binding_from_disk(nullptr);
  ASSERT_TRUE(search);
  EXPECT_EQ(*search, std::nullopt);
  // Only the vision strategy and the search binding log their failure. The provider lookup and
  // both token limit calls stay silent, so two warnings are expected, in the order of the calls.
  const std::string unbound = VelkorError::config(render(TextCode::ModelConfigUnbound)).to_string();
  EXPECT_EQ(logs.messages("WARN"), (std::vector<std::string>{"resolve_vision_strategy: load_registry failed: " + unbound,
                                                              "resolve_search_source_binding: load_registry failed: " + unbound}));
}

}  // namespace
}  // namespace velkor::config
