#include "agent/context_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "agent/agent_config.hpp"
#include "agent_state_fakes.hpp"
#include "config/config_source.hpp"
#include "llm/providers/registry.hpp"
#include "support/temp_env.hpp"

namespace velkor::agent {
namespace {

using testing::FakeClient;
using velkor::testing::TempHome;

// "relay" serves a built-in model under another name; the first "deepseek" segment configures one window
// and leaves another to the built-in table; the second "deepseek" segment is never consulted; "work" is a
// DeepSeek segment under a name of its own that leaves its window to its type's table.
constexpr std::string_view kConfig = R"(model = "deepseek-v4-pro"

[[providers]]
name = "relay"
provider_type = "openai"
api_key = ""

[[providers.models]]
id = "deepseek-flash"
context_window = 200000

[[providers.models]]
id = "plain"

[[providers]]
name = "deepseek"
provider_type = "deepseek"
api_key = ""

[[providers.models]]
id = "deepseek-v4-pro"
context_window = 64000

[[providers.models]]
id = "deepseek-flash"

[[providers]]
name = "deepseek"
provider_type = "deepseek"
api_key = ""

[[providers.models]]
id = "deepseek-flash"
context_window = 999000

[[providers]]
name = "work"
provider_type = "deepseek"
api_key = ""

[[providers.models]]
id = "deepseek-vision"
)";

TEST(ContextWindow, ConfigurationThenBuiltinTableThenDefault) {
  TempHome home;
  home.dir().write("home/.velkor/config.toml", kConfig);
  const auto source = std::make_shared<const config::ConfigSource>();
  const std::uint64_t builtin_flash =
      llm::ProviderRegistry::builtin().find_model_for_provider("deepseek", "deepseek-flash")->context_window;
  ASSERT_NE(builtin_flash, 999000u);

  const struct {
    std::string model;
    std::optional<std::string> provider;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"deepseek-flash", "relay", 200000},             // configured under its segment
      {"deepseek-v4-pro", "deepseek", 64000},          // the configured window wins over the built-in one
      {"deepseek-flash", "deepseek", builtin_flash},   // first segment of the name has no window: built-in
      {"deepseek", "deepseek", builtin_flash},         // built-in aliases count
      {"deepseek-vision", "work", builtin_flash},      // under its name no table: its type's, by an alias
      {"plain", "relay", std::nullopt},                // no window anywhere
      {"unknown", "deepseek", std::nullopt},
      {"deepseek-v4-pro", "", std::nullopt},           // no provider, no look-up, even for a configured model
      {"deepseek-v4-pro", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> provider;
    if (c.provider) provider = *c.provider;
    EXPECT_EQ(try_get_context_window_for(c.model, provider, source), c.expected) << c.model << " / " << c.provider.value_or("-");
    EXPECT_EQ(get_context_window_for(c.model, provider, source), c.expected.value_or(kDefaultContextWindow));
  }
  EXPECT_EQ(get_context_window_of(FakeClient("relay", "deepseek-flash"), source), 200000u);
  EXPECT_EQ(get_context_window_of(FakeClient("nobody", "nothing"), source), 128000u);
  // Handed no configuration, only the built-in table answers: the files are not read.
  EXPECT_EQ(try_get_context_window_for("deepseek-flash", "relay", nullptr), std::nullopt);
  EXPECT_EQ(try_get_context_window_for("deepseek-flash", "deepseek", nullptr), builtin_flash);
}

TEST(ContextWindow, UnreadableConfigurationFallsBackToTheBuiltinTable) {
  TempHome home;
  home.dir().write("home/.velkor/config.toml", "this is = = not toml");
  const auto source = std::make_shared<const config::ConfigSource>();
  const auto* spec = llm::ProviderRegistry::builtin().find_model_for_provider("deepseek", "deepseek-v4-pro");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(try_get_context_window_for("deepseek-v4-pro", "deepseek", source), spec->context_window);
}

TEST(AgentConfigDefaults, MinimaxFirstThenDeepseek) {
  const auto builtin = llm::ProviderRegistry::builtin();
  const AgentConfig a = AgentConfig::defaults();
  EXPECT_EQ(a.provider, "minimax");
  EXPECT_EQ(a.model, builtin.get("minimax")->default_model());
  EXPECT_EQ(a.max_iterations, 1000u);
  EXPECT_DOUBLE_EQ(a.force_threshold, 0.5);
  EXPECT_TRUE(a.file_access);
  EXPECT_TRUE(a.web_search);
  EXPECT_FALSE(a.system_automation);
  EXPECT_FALSE(a.supports_vision);
  EXPECT_FALSE(a.vision_model.has_value());
  EXPECT_FALSE(a.hooks.any());

  llm::ProviderRegistry only_deepseek;
  only_deepseek.register_provider(builtin.get("deepseek"));
  const AgentConfig b = AgentConfig::defaults(only_deepseek);
  EXPECT_EQ(b.provider, "deepseek");
  EXPECT_EQ(b.model, builtin.get("deepseek")->default_model());
}

TEST(AgentConfigDefaultsDeathTest, NeitherProviderStopsTheProgram) {
  llm::ProviderRegistry none;
  EXPECT_DEATH((void)AgentConfig::defaults(none), "builtin registry missing deepseek provider");
}

}  // namespace
}  // namespace velkor::agent
