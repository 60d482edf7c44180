// The `[capabilities]` writers over real configuration files: the value forms, the binding's provider key,
// the refusals that keep the file.

#include "config/capability_bindings.hpp"
#include "config/model_registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/config_home.hpp"
#include "toml_check.hpp"

namespace capability_bindings_test {
namespace {

using namespace velkor::config;
using velkor::config::testing::Tree;
using velkor::config::testing::checked_tree;

// The empty subclass gives these tests a suite name of their own; where_, file(), read() and
// write() are inherited.
class CapabilityBindingsTest : public velkor::config::testing::ConfigHomeTest {};

TEST_F(CapabilityBindingsTest, IntegersOnlyForWholeSignedDecimalText) {
  write("model = \"m\"\n");
  // An integer is stored for an optional single sign followed by digits, if it fits a signed
  // 64-bit number. So 030 becomes 30, while 12345678901234567890 lies above INT64_MAX and stays a
  // text instead of wrapping. A blank, a point or an exponent also keeps the text as it was typed.
  const std::vector<std::pair<std::string, Tree>> cases = {
      {"30", 30},        {"030", 30},      {"+5", 5},        {"-7", -7},
      {"9223372036854775807", INT64_MAX},  {"-", "-"},       {"+", "+"},
      {"", ""},          {" 30", " 30"},   {"3.0", "3.0"},   {"1e3", "1e3"},
      {"+-5", "+-5"},    {"12345678901234567890", "12345678901234567890"},
  };
  for (const auto& [text, stored] : cases) {
    // Each row overwrites the same key, so the value's type changes along the way, for example
    // from INT64_MAX to the text "-".
    ASSERT_TRUE(set_capability_value(where_, file(), "nobody_reads_this", text)) << text;
    EXPECT_EQ(checked_tree(file())["capabilities"]["nobody_reads_this"], stored) << text;
  }
  EXPECT_EQ(checked_tree(file())["model"], "m");
}

// The keys the configuration's reader types keep a form it reads: a binding's digits stay a text, and a
// step bound that is no unsigned 32-bit number is refused, so the file goes on loading.
TEST_F(CapabilityBindingsTest, TypedKeysKeepAFormTheReaderTakes) {
  write("model = \"m\"\n[capabilities]\nchat_agent_max_iterations = 20\n");
  // 4294967295 is the largest unsigned 32-bit number; the refused list below starts again one
  // above it.
  const std::vector<std::pair<std::string, Tree>> stored = {
      {"30", 30}, {"+5", 5}, {"0", 0}, {"4294967295", 4294967295LL}};
  for (const auto& [text, want] : stored) {
    ASSERT_TRUE(set_capability_value(where_, file(), "chat_agent_max_iterations", text)) << text;
    EXPECT_EQ(checked_tree(file())["capabilities"]["chat_agent_max_iterations"], want) << text;
  }
  // Under the general rule 123 would become an integer, but stt is read as a string.
  ASSERT_TRUE(set_capability_value(where_, file(), "stt", "123"));
  EXPECT_EQ(checked_tree(file())["capabilities"]["stt"], "123");

  ASSERT_TRUE(set_capability_value(where_, file(), "chat_agent_max_iterations", "12"));
  const std::string before = read();
  // The rule for this key is narrower than the general one: -7 would be stored as an integer and
  // 3.0 as a text under an untyped key, but here both are refused. Comparing the whole text shows
  // that a refusal doesn't even reformat the file.
  for (const std::string text : {"", "-7", "4294967296", "3.0", "1e3", " 30", "abc"}) {
    const auto refused = set_capability_value(where_, file(), "chat_agent_max_iterations", text);
    ASSERT_FALSE(refused) << text;
    EXPECT_THAT(refused.error(), ::testing::StartsWith("能力设置 chat_agent_max_iterations 不接受值「" + text + "」，未写入：")) << text;
    EXPECT_EQ(read(), before) << text;
  }
  // Loading through the registry's own reader confirms that the last accepted values, 12 and the
  // text 123, are in a form it takes.
  auto loaded = ModelRegistry::from_toml(file().string());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->capabilities.chat_agent_max_iterations, 12u);
  EXPECT_EQ(loaded->capabilities.stt, "123");
}

TEST_F(CapabilityBindingsTest, BindingWritesTheModelAndSetsOrDropsItsProvider) {
  write("[capabilities]\nvision_provider = \"old\"\n");
  ASSERT_TRUE(set_capability_in_config_toml(where_, file(), "vision", "qwen-vl", "qwen"));
  EXPECT_EQ(checked_tree(file())["capabilities"], Tree::parse(R"({"vision": "qwen-vl", "vision_provider": "qwen"})"));
  // The two keys are treated differently when empty: the model stays as an empty string, while the
  // provider key is removed, so no provider is left behind for a model that is gone.
  ASSERT_TRUE(set_capability_in_config_toml(where_, file(), "vision", "", ""));
  EXPECT_EQ(checked_tree(file())["capabilities"], Tree::parse(R"({"vision": ""})"));
  ASSERT_TRUE(set_capability_in_config_toml(where_, file(), "web_search_source", "tavily", "key-holder"));
  EXPECT_EQ(checked_tree(file())["capabilities"]["web_search_source_provider"], "key-holder");

  for (const std::string kind : {"stt", "tts", "voice", "vision", "image_generation", "video_generation", "web_search_source"}) {
    EXPECT_TRUE(capability_kind_known(kind)) << kind;
  }
  // A kind has to match exactly; neither case nor a leading blank is forgiven.
  for (const std::string kind : {"Vision", "image", " vision", ""}) EXPECT_FALSE(capability_kind_known(kind)) << kind;
}

TEST_F(CapabilityBindingsTest, RefusalsKeepTheFile) {
  // The first text is valid TOML whose capabilities is a string, so there is no table to write
  // into. The second can't be parsed, so the failure comes earlier and has another message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"capabilities = \"flat\"\n", "Cannot create [capabilities] table"},
      {"[capabilities\n", "parse config.toml failed: "},
  };
  for (const auto& [text, message] : cases) {
    write(text);
    EXPECT_THAT(set_capability_value(where_, file(), "vision", "v").error(), ::testing::StartsWith(message));
    EXPECT_THAT(set_capability_in_config_toml(where_, file(), "vision", "v", "p").error(), ::testing::StartsWith(message));
    EXPECT_EQ(read(), text);
  }
  // Writing a capability needs an existing file; the failed attempt must not create one.
  std::filesystem::remove(file());
  EXPECT_THAT(set_capability_value(where_, file(), "vision", "v").error(), ::testing::StartsWith("Failed to read config.toml: "));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace capability_bindings_test
