// A configuration file as the program's own writers leave it (tests/fixtures/config/written/config.toml):
// every edit of the settings pages and every record writer, run over one seed, must still give those
// bytes; and the file, read as records and written back from them, comes out the same bytes. A change of a
// record's keys, defaults or write rules that would rewrite the users' files differently fails here.

#include <gtest/gtest.h>

#include <string>

#include "../support/temp_env.hpp"
#include "full_records.hpp"
#include "config/chatgpt_profile.hpp"
#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "config/model_registry.hpp"

namespace velkor::config {
namespace {

using velkor::testing::fixture;
using velkor::testing::read_file;
using testing::full_oauth;

constexpr std::string_view kSeed = R"(model = "gpt-account-model"

[[providers]]
name = "chatgpt-1"
provider_type = "custom"
api_key = ""

[providers.oauth]
chatgpt_account = "oaiapp_123"

[[providers.models]]
id = "gpt-account-model"

[[providers.models]]
id = "kept-transport"
transport = "chat-completions"

[providers.models.responses]
store = true
developer_role = false
tool_namespace = "ns"
require_completed = true
forbidden_fields = ["x"]

[[providers]]
name = "openai"
provider_type = "openai"
api_key = "enc:stored"
models = [{ id = "gpt-4o", alias = ["four"], max_tokens = 4096, cost_per_million_in = 2.5 }]
)";

// The seed after the writers the pages and the sign-in flows run.
std::string written_by_the_writers() {
  auto parsed = parse_config_text(kSeed);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  toml::table root = std::move(*parsed);
  migrate_legacy(root);
  auto edited = [](std::expected<bool, std::string> r) {
    EXPECT_TRUE(r && *r) << (r ? "unchanged" : r.error());
  };
  edited(tree_edit::provider_segment(root, {.provider = "deepseek", .stored_key = "enc:ds", .model = "deepseek-chat",
                                            .base_url = "https://api.deepseek.com", .provider_type = std::nullopt}));
  EXPECT_TRUE(tree_edit::model_context_window(root, "openai", "gpt-4o", 128'000));
  EXPECT_TRUE(tree_edit::model_capability(root, "openai", "gpt-4o", "supports_vision", true, "user"));
  EXPECT_TRUE(tree_edit::model_capability(root, "deepseek", "deepseek-chat", "supports_image_generation", false,
                                          std::nullopt));
  EXPECT_TRUE(tree_edit::reasoning_effort(root, "openai", "high"));
  edited(tree_edit::agent_model(root, "exec", "deepseek-chat", "deepseek"));
  const HeaderMap headers = {{"X-Team", "blue"}};
  const OauthSettings oauth{.authorize_url = "https://relay.example/auth", .token_url = "https://relay.example/token",
                            .client_id = "relay", .scopes = "models", .use_pkce = true, .redirect_port = 8765};
  edited(tree_edit::create_custom_segment(root, {.name = "custom-relay", .display_name = "Relay",
                                                 .provider_type = "custom", .base_url = "https://relay.example/v1",
                                                 .stored_key = "enc:relay", .headers_sent = true,
                                                 .headers = &headers, .oauth = &oauth}));
  auto* providers = root.get_as<toml::array>("providers");
  EXPECT_NE(providers, nullptr);
  toml::table signed_in;
  signed_in.insert("name", "signed-in");
  signed_in.insert("provider_type", "custom");
  signed_in.insert("api_key", "");
  signed_in.insert("oauth", oauth_to_toml(full_oauth()));
  toml::table entry;
  entry.insert("id", "r1");
  entry.insert("responses", response_options_to_toml(chatgpt::response_options()));
  signed_in.insert("models", toml::array{std::move(entry)});
  providers->push_back(std::move(signed_in));
  return encode_config_tree(root);
}

TEST(WrittenFile, TheWritersStillWriteTheCommittedFile) {
  const std::string committed = read_file(fixture("config/written/config.toml"));
  EXPECT_EQ(written_by_the_writers(), committed);
}

// Read as records, then each record that has a writer written back in place: the same bytes.
TEST(WrittenFile, ReadAndWrittenBackFromItsRecordsGivesTheSameBytes) {
  const std::string committed = read_file(fixture("config/written/config.toml"));
  auto tree = parse_config_text(committed);
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(encode_config_tree(*tree), committed);

  auto registry = records::read_registry(*tree);
  ASSERT_TRUE(registry) << registry.error();
  ASSERT_EQ(registry->providers.size(), 5u);
  auto* segments = tree->get_as<toml::array>("providers");
  ASSERT_NE(segments, nullptr);
  std::size_t oauth_tables = 0;
  std::size_t response_tables = 0;
  for (std::size_t i = 0; i < registry->providers.size(); ++i) {
    const ProviderConfig& read = registry->providers[i];
    toml::table& segment = *segments->get(i)->as_table();
    // The relay's sign-in table is the settings page's short form (write_oauth_config), not the record's.
    if (read.oauth && read.name != "custom-relay") {
      segment.insert_or_assign("oauth", oauth_to_toml(*read.oauth));
      ++oauth_tables;
    }
    auto* models = segment.get_as<toml::array>("models");
    for (std::size_t m = 0; m < read.models.size(); ++m) {
      if (!read.models[m].responses) continue;
      models->get(m)->as_table()->insert_or_assign("responses", response_options_to_toml(*read.models[m].responses));
      ++response_tables;
    }
  }
  EXPECT_EQ(oauth_tables, 2u);
  EXPECT_EQ(response_tables, 3u);
  EXPECT_EQ(encode_config_tree(*tree), committed);

  // What the records hold, where a reader's default or an optional's absence shows.
  const ProviderConfig& openai = registry->providers[1];
  EXPECT_EQ(openai.reasoning_effort, "high");
  ASSERT_EQ(openai.models.size(), 1u);
  EXPECT_EQ(openai.models[0].context_window, 128'000u);
  EXPECT_EQ(openai.models[0].context_window_source, "user");
  EXPECT_EQ(openai.models[0].max_tokens, 4096u);
  EXPECT_EQ(openai.models[0].cost_per_million_in, 2.5);
  EXPECT_EQ(openai.models[0].cost_per_million_out, std::nullopt);
  EXPECT_TRUE(openai.models[0].supports_vision);
  EXPECT_TRUE(openai.models[0].supports_streaming);
  EXPECT_EQ(openai.timeout_secs, kDefaultSegmentTimeoutSecs);
  EXPECT_EQ(registry->providers[4].oauth, full_oauth());
  const ResponseOptions& kept = *registry->providers[0].models[1].responses;
  EXPECT_EQ(kept.store, true);
  EXPECT_EQ(kept.tool_namespace, "ns");
  EXPECT_FALSE(kept.developer_role);
  EXPECT_TRUE(kept.require_completed);
}

}  // namespace
}  // namespace velkor::config
