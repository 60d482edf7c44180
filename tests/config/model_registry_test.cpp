#include "config/model_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/chatgpt_profile.hpp"
#include "vault/vault.hpp"
#include "support/log_capture.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::fixture;
using velkor::testing::read_file;
using velkor::testing::TempDir;
using velkor::testing::TempHome;

ModelRegistry load_fixture(const std::string& name) {
  auto r = ModelRegistry::from_toml(fixture("config/valid/" + name).string());
  if (!r) ADD_FAILURE() << name << ": " << r.error().to_string();
  return r.value_or(ModelRegistry{});
}

Result<ModelRegistry> load_text(const TempDir& dir, std::string_view text) {
  return ModelRegistry::from_toml(dir.write("config.toml", text).string());
}

TEST(ModelRegistryFile, CompleteFileReadsEveryPart) {
  const ModelRegistry r = load_fixture("complete.toml");

  // [agent_models] leader names a listed model, so it replaces `model`.
  EXPECT_EQ(r.model, "relay-vision");
  EXPECT_EQ(r.leader_provider, "relay");
  EXPECT_EQ(r.config_path, fixture("config/valid/complete.toml").string());
  ASSERT_EQ(r.providers.size(), 2u);

  const ProviderConfig& relay = r.providers[0];
  EXPECT_EQ(relay.name, "relay");
  EXPECT_EQ(relay.provider_type, ProviderKind::Custom);
  EXPECT_EQ(relay.api_key, "") << "an unreadable stored key is emptied";
  EXPECT_EQ(relay.auth_header, "x-api-key");
  EXPECT_EQ(relay.auth_prefix, "");
  EXPECT_EQ(relay.timeout_secs, 120u);
  EXPECT_EQ(relay.extra_headers, (std::map<std::string, std::string>{{"A-First", "1"}, {"X-Team", "core"}}));
  ASSERT_EQ(relay.models.size(), 2u);
  const ModelEntry& chat = relay.models[0];
  EXPECT_EQ(chat.alias, (std::vector<std::string>{"chat", "default"}));
  EXPECT_EQ(chat.max_tokens, 8192u);
  EXPECT_EQ(chat.context_window, 128000u);
  EXPECT_EQ(chat.cost_per_million_in, 1.0);
  EXPECT_EQ(chat.cost_per_million_out, 2.5);
  EXPECT_EQ(chat.source, ModelSource::Manual);
  EXPECT_EQ(chat.context_window_source, "user");
  EXPECT_EQ(chat.transport, std::nullopt);
  const ModelEntry& vision = relay.models[1];
  EXPECT_TRUE(vision.supports_vision);
  EXPECT_FALSE(vision.supports_streaming);
  EXPECT_EQ(vision.transport, TransportKind::ChatCompletions);

  const ProviderConfig& openai = r.providers[1];
  EXPECT_EQ(openai.reasoning_effort, "medium");
  ASSERT_TRUE(openai.oauth.has_value());
  EXPECT_EQ(openai.oauth->redirect_port, 1455);
  EXPECT_EQ(openai.oauth->access_token, "access-plain");
  EXPECT_EQ(openai.oauth->refresh_token, "");
  EXPECT_EQ(openai.oauth->expires_at, 1893456000);
  ASSERT_TRUE(openai.models[0].responses.has_value());
  EXPECT_EQ(openai.models[0].responses->store, false);
  EXPECT_TRUE(openai.models[0].responses->developer_role);
  EXPECT_EQ(openai.models[0].responses->tool_namespace, "ns");
  EXPECT_FALSE(openai.models[0].responses->require_completed);

  EXPECT_EQ(r.capabilities.vision, "relay-vision");
  EXPECT_EQ(r.capabilities.vision_provider, "relay");
  EXPECT_EQ(r.capabilities.web_search_source, "openai");
  EXPECT_EQ(r.capabilities.chat_agent_max_iterations, 40u);
  EXPECT_EQ(r.capabilities.stt, "");

  EXPECT_TRUE(r.dravik.enabled);
  EXPECT_EQ(r.dravik.api_key, "dravik-key");
  EXPECT_EQ(r.dravik.model, "dravik-latest");
  EXPECT_EQ(r.sovel, SovelConfig{});

  EXPECT_EQ(r.alias_map.size(), 2u);
  EXPECT_EQ(r.alias_map.at("chat"), (std::pair<std::string, std::string>{"relay", "relay-chat"}));
}

TEST(ModelRegistryFile, EmptyFileGivesEveryDefault) {
  const ModelRegistry r = load_fixture("empty.toml");
  ModelRegistry expected;
  expected.config_path = fixture("config/valid/empty.toml").string();
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.dravik.base_url, kDravikDefaultBaseUrl);
  EXPECT_EQ(r.sovel.base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(r.sovel.model, "");
}

TEST(ModelRegistryFile, SegmentAndEntryWithOnlyRequiredKeysTakeTheirDefaults) {
  const ModelRegistry r = load_fixture("minimal_segment.toml");
  ASSERT_EQ(r.providers.size(), 1u);
  ProviderConfig expected;
  expected.name = "deepseek";
  expected.provider_type = ProviderKind::DeepSeek;
  expected.api_key = "sk-plain";
  ModelEntry entry;
  entry.id = "deepseek-chat";
  expected.models = {entry};
  EXPECT_EQ(r.providers[0], expected);
  EXPECT_EQ(r.providers[0].timeout_secs, 300u);
  EXPECT_TRUE(r.providers[0].models[0].supports_streaming);
  EXPECT_EQ(r.providers[0].models[0].source, ModelSource::Auto);
}

TEST(ModelRegistryFile, RecordsWrittenAsInlineArraysFillKeysInOrder) {
  const ModelRegistry r = load_fixture("inline_arrays.toml");
  EXPECT_EQ(r.model, "m1");
  ASSERT_EQ(r.providers.size(), 2u);
  const ProviderConfig& arr = r.providers[0];
  EXPECT_EQ(arr.name, "arr");
  EXPECT_EQ(arr.provider_type, ProviderKind::Local);
  EXPECT_EQ(arr.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(arr.timeout_secs, 0u);
  ASSERT_EQ(arr.models.size(), 2u);
  EXPECT_EQ(arr.models[0].transport, TransportKind::Anthropic);
  EXPECT_EQ(arr.models[1].id, "m2");
  EXPECT_EQ(r.providers[1].provider_type, ProviderKind::Custom) << "bare custom- is normalised too";

  EXPECT_EQ(r.capabilities.vision, "m2");
  EXPECT_EQ(r.capabilities.vision_provider, "arr");
  EXPECT_EQ(r.capabilities.web_search_source, "arr");
  EXPECT_EQ(r.capabilities.chat_agent_max_iterations, std::nullopt);

  EXPECT_FALSE(r.dravik.enabled);
  EXPECT_EQ(r.dravik.model, "dravik-x");
  EXPECT_EQ(r.dravik.timeout_ms, 5000u);
  EXPECT_EQ(r.dravik.max_retries, 2u) << "missing trailing items keep their defaults";
  EXPECT_TRUE(r.sovel.enabled);
  EXPECT_EQ(r.sovel.base_url, kSovelDefaultBaseUrl);
}

TEST(ModelRegistryFile, CustomProviderTypesAreNormalised) {
  TempDir dir;
  for (const std::string type : {"custom-relay", "custom-", "custom", "custom-Über Relay"}) {
    auto r = load_text(dir, "[[providers]]\nname = \"x\"\nprovider_type = \"" + type + "\"\napi_key = \"\"\n");
    ASSERT_TRUE(r) << type << ": " << r.error().to_string();
    EXPECT_EQ(r->providers[0].provider_type, ProviderKind::Custom) << type;
  }
  // Only provider_type is rewritten: the segment name keeps its custom- form.
  auto named = load_text(dir, "[[providers]]\nname = \"custom-a\"\nprovider_type = \"custom-a\"\napi_key = \"\"\n");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->providers[0].name, "custom-a");
}

TEST(ModelRegistryFile, LeaderBindingFromAgentModels) {
  TempDir dir;
  const std::string segments =
      "[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"\"\n"
      "[[providers.models]]\nid = \"listed\"\nalias = [\"nick\"]\n";
  struct Case {
    std::string name;
    std::string root;  // lines before the segments
    std::string agent_models;
    std::string model;
    std::optional<std::string> leader_provider;
  };
  const std::vector<Case> cases = {
      {"listed leader replaces model", "model = \"m\"\n", "leader = \"listed\"\n", "listed", std::nullopt},
      {"listed leader fills an absent model", "", "leader = \"listed\"\n", "listed", std::nullopt},
      {"unlisted leader is ignored", "model = \"m\"\n", "leader = \"other\"\n", "m", std::nullopt},
      {"an alias is not a listed id", "model = \"m\"\n", "leader = \"nick\"\n", "m", std::nullopt},
      {"empty leader", "model = \"m\"\n", "leader = \"\"\n", "m", std::nullopt},
      {"numeric leader", "model = \"m\"\n", "leader = 5\n", "m", std::nullopt},
      {"table leader", "model = \"m\"\n", "leader = { id = \"listed\" }\n", "m", std::nullopt},
      {"empty leader_provider", "", "leader_provider = \"\"\n", "", std::nullopt},
      {"unknown leader_provider is kept", "", "leader_provider = \"nowhere\"\n", "", "nowhere"},
      {"numeric leader_provider", "", "leader_provider = 1\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = load_text(dir, c.root + segments + "[agent_models]\n" + c.agent_models);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->model, c.model) << c.name;
    EXPECT_EQ(r->leader_provider, c.leader_provider) << c.name;
  }
  // agent_models that is not a table is no failure either.
  auto odd = load_text(dir, "model = \"m\"\nagent_models = \"leader\"\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->model, "m");
}

TEST(ModelRegistryFile, StoredCredentialsAreResolvedOnLoad) {
  TempHome home;  // the vault key lives in the redirected configuration folder
  auto sealed_key = vault::encrypt_secret("sk-sealed");
  auto sealed_token = vault::encrypt_secret("access-sealed");
  ASSERT_TRUE(sealed_key && sealed_token);
  const std::string text =
      "[[providers]]\nname = \"a\"\nprovider_type = \"openai\"\napi_key = \"" + *sealed_key + "\"\n"
      "[providers.oauth]\nauthorize_url = \"u\"\ntoken_url = \"t\"\nclient_id = \"c\"\n"
      "access_token = \"" + *sealed_token + "\"\nrefresh_token = \"enc:v1:AAAA\"\n"
      "[[providers]]\nname = \"b\"\nprovider_type = \"openai\"\napi_key = \"enc\"\n"
      "[[providers]]\nname = \"c\"\nprovider_type = \"openai\"\napi_key = \"enc:deadbeef\"\n"
      "[dravik]\napi_key = \"" + *sealed_key + "\"\n"
      "[sovel]\napi_key = \"" + *sealed_key + "\"\n";
  const fs::path file = home.dir().write("cfg.toml", text);
  auto r = ModelRegistry::from_toml(file.string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->providers[0].api_key, "sk-sealed");
  EXPECT_EQ(r->providers[0].oauth->access_token, "access-sealed");
  EXPECT_EQ(r->providers[0].oauth->refresh_token, "");
  EXPECT_EQ(r->providers[1].api_key, "enc") << "shorter than the prefix: a plain key";
  EXPECT_EQ(r->providers[2].api_key, "");
  EXPECT_EQ(r->dravik.api_key, "sk-sealed");
  EXPECT_EQ(r->sovel.api_key, "sk-sealed");
  // Loading never writes the file.
  EXPECT_EQ(read_file(file), text);
}

TEST(ModelRegistryFile, UnreadableStoredCredentialIsNamedInAWarningWithoutItsValue) {
  struct Case {
    std::string name;
    std::string text;
    std::string warning;
  };
  const std::string oauth = "[providers.oauth]\nauthorize_url = \"u\"\ntoken_url = \"t\"\nclient_id = \"c\"\n";
  const std::vector<Case> cases = {
      {"segment key", "[[providers]]\nname = \"relay\"\nprovider_type = \"custom\"\napi_key = \"enc:v1:SECRETVALUE\"\n",
       "[config] provider 'relay' 的 api_key 无法解密，视为未配置（请重新配置）"},
      {"access token",
       "[[providers]]\nname = \"o\"\nprovider_type = \"openai\"\napi_key = \"\"\n" + oauth +
           "access_token = \"enc:SECRETVALUE\"\n",
       "[config] provider 'o' 的 oauth.access_token 无法解密，视为未配置（请重新配置）"},
      {"refresh token",
       "[[providers]]\nname = \"o\"\nprovider_type = \"openai\"\napi_key = \"\"\n" + oauth +
           "refresh_token = \"enc:v1:SECRETVALUE\"\n",
       "[config] provider 'o' 的 oauth.refresh_token 无法解密，视为未配置（请重新配置）"},
      {"dravik key", "[dravik]\napi_key = \"enc:SECRETVALUE\"\n",
       "[config] provider 'Dravik' 的 api_key 无法解密，视为未配置（请重新配置）"},
      {"sovel key", "[sovel]\napi_key = \"enc:SECRETVALUE\"\n",
       "[config] provider 'Sovel' 的 api_key 无法解密，视为未配置（请重新配置）"},
      {"plain keys", "[dravik]\napi_key = \"SECRETVALUE\"\n[sovel]\napi_key = \"SECRETVALUE\"\n", ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    velkor::testing::LogCapture logs;
    auto r = ModelRegistry::from_toml(home.dir().write("c.toml", c.text).string());
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const auto warnings = logs.messages("WARN");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    }
    EXPECT_TRUE(logs.matching("SECRETVALUE").empty()) << c.name << ": a stored credential reached the log";
  }
}

TEST(ModelRegistryFile, IterationLimitTakesTheWholeUnsignedRange) {
  TempDir dir;
  for (const std::uint64_t limit : {0ull, 15ull, 4294967295ull}) {
    auto r = load_text(dir, "[capabilities]\nchat_agent_max_iterations = " + std::to_string(limit) + "\n");
    ASSERT_TRUE(r) << limit << ": " << r.error().to_string();
    EXPECT_EQ(r->capabilities.chat_agent_max_iterations, limit);
  }
}

TEST(ModelRegistryFile, LegacyChatgptSegmentReadsWithTheFullProfile) {
  const fs::path file = fixture("config/valid/legacy_chatgpt.toml");
  const std::string before = read_file(file);
  const ModelRegistry r = load_fixture("legacy_chatgpt.toml");
  ASSERT_EQ(r.providers.size(), 1u);
  const ProviderConfig& p = r.providers[0];
  ASSERT_TRUE(p.oauth.has_value());
  EXPECT_EQ(*p.oauth, chatgpt::oauth_config("", std::string("oaiapp_123")));
  EXPECT_EQ(p.oauth->account_ref, "oaiapp_123");
  EXPECT_EQ(p.oauth->credential_file, "chatgpt-accounts.json");
  EXPECT_FALSE(p.oauth->dynamic_client_registration);
  EXPECT_EQ(p.oauth->extra_authorize_params.at("ext_agent_host_id"), "{{host_id}}");

  EXPECT_EQ(p.models[0].transport, TransportKind::Responses);
  EXPECT_EQ(p.models[0].responses, chatgpt::response_options());
  // Keys the entry already had are left alone.
  EXPECT_EQ(p.models[1].transport, TransportKind::ChatCompletions);
  ASSERT_TRUE(p.models[1].responses.has_value());
  EXPECT_EQ(p.models[1].responses->store, true);
  EXPECT_FALSE(p.models[1].responses->developer_role);
  EXPECT_EQ(read_file(file), before);
}

// ---- lookups and the main binding ----

ModelEntry entry(std::string id, std::vector<std::string> alias = {}) {
  ModelEntry m;
  m.id = std::move(id);
  m.alias = std::move(alias);
  return m;
}

ProviderConfig segment(std::string name, std::vector<ModelEntry> models) {
  ProviderConfig p;
  p.name = std::move(name);
  p.models = std::move(models);
  return p;
}

ModelRegistry registry(std::string model, std::vector<ProviderConfig> providers,
                       std::optional<std::string> leader = std::nullopt) {
  ModelRegistry r;
  r.model = std::move(model);
  r.providers = std::move(providers);
  r.leader_provider = std::move(leader);
  r.build_alias_map();
  return r;
}

TEST(ModelLookup, AliasesWinOverIdsAndFileOrderDecidesBetweenEquals) {
  // "b" is both an id in segment one and an alias of "c" in segment two; "dup" lives in two segments.
  const ModelRegistry r = registry("", {segment("one", {entry("b"), entry("dup"), entry("dup")}),
                                        segment("two", {entry("c", {"b", "later"}), entry("dup")}),
                                        segment("three", {entry("x", {"later"})})});

  auto b = r.find_model("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->provider->name, "two");
  EXPECT_EQ(b->model->id, "c");
  const auto b_candidates = r.find_model_candidates("b");
  ASSERT_EQ(b_candidates.size(), 1u);
  EXPECT_EQ(b_candidates[0].model->id, "c");

  // Within a segment too: the alias's entry where the segment holds it, else the segment's entry of that id.
  const ModelRegistry both = registry("", {segment("one", {entry("b"), entry("c", {"b"})}), segment("two", {entry("b")})});
  EXPECT_EQ(both.find_named_entry("one", "b")->model, &both.providers[0].models[1]);
  EXPECT_EQ(both.find_named_entry("two", "b")->model, &both.providers[1].models[0]);
  EXPECT_EQ(both.find_named_entry("one", "c")->model, &both.providers[0].models[1]);
  EXPECT_FALSE(both.find_named_entry("two", "c"));
  EXPECT_FALSE(both.find_named_entry("three", "b"));

  // The later claim of an alias wins.
  EXPECT_EQ(r.find_model("later")->provider->name, "three");

  auto dup = r.find_model("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->provider->name, "one");
  EXPECT_EQ(dup->model, &r.providers[0].models[1]) << "the first entry of a segment";
  EXPECT_EQ(r.find_model_candidates("dup").size(), 2u);
  EXPECT_EQ(r.find_model_for_provider("two", "dup")->provider, &r.providers[1]);
  EXPECT_FALSE(r.find_model_for_provider("two", "later")) << "no alias lookup per segment";
  EXPECT_FALSE(r.find_model("DUP"));

  EXPECT_EQ(r.list_models(), (std::vector<std::pair<std::string, std::string>>{
                                 {"one", "b"}, {"one", "dup"}, {"one", "dup"}, {"two", "c"}, {"two", "dup"}, {"three", "x"}}));
}

TEST(ModelLookup, AmbiguousIdIsWarnedAboutOncePerCall) {
  const ModelRegistry r = registry("", {segment("one", {entry("dup")}), segment("two", {entry("solo"), entry("dup")}),
                                        segment("three", {entry("dup", {"nick"})})});
  {
    velkor::testing::LogCapture logs;
    ASSERT_EQ(r.find_model("dup")->provider->name, "one");
    EXPECT_EQ(logs.messages("WARN"),
              std::vector<std::string>{"[config] model 'dup' 存在跨 provider 重名（3 个候选：one, two, three），按段序返回首个"
                                       "（one）；配置写入/UI 选择请用 find_model_candidates 消歧"});
  }
  {
    // Unambiguous lookups, aliases (even of a duplicated id) and the candidate list are silent.
    velkor::testing::LogCapture logs;
    EXPECT_TRUE(r.find_model("solo"));
    EXPECT_EQ(r.find_model("nick")->provider->name, "three");
    EXPECT_EQ(r.find_model_candidates("dup").size(), 3u);
    EXPECT_FALSE(r.find_model("ghost"));
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST(ModelLookup, AliasPointingAtAVanishedModelFindsNothing) {
  ModelRegistry r = registry("", {segment("one", {entry("m", {"nick"})})});
  r.providers[0].models[0].id = "renamed";  // the map is not kept in step until rebuilt
  EXPECT_FALSE(r.find_model("nick"));
  r.build_alias_map();
  EXPECT_EQ(r.find_model("nick")->model->id, "renamed");
}

TEST(ModelLookup, MainBindingTable) {
  const auto dup_segments = [] {
    return std::vector<ProviderConfig>{segment("one", {entry("dup")}), segment("two", {entry("dup"), entry("solo", {"nick"})})};
  };
  struct Case {
    std::string name;
    ModelRegistry r;
    std::string expected;  // "provider/model" or the displayed error
  };
  const std::vector<Case> cases = {
      {"empty model", registry("", dup_segments()), "Config error: no model configured"},
      {"unique model", registry("solo", dup_segments()), "two/solo"},
      {"alias keeps its text", registry("nick", dup_segments()), "two/nick"},
      {"unknown model", registry("ghost", dup_segments()), "LLM error: model 'ghost' not found"},
      {"duplicate without leader", registry("dup", dup_segments()),
       "LLM error: model 'dup' has multiple providers (2 candidates); provider binding is required"},
      {"duplicate with leader one", registry("dup", dup_segments(), "one"), "one/dup"},
      {"duplicate with leader two", registry("dup", dup_segments(), "two"), "two/dup"},
      {"leader lacking the model", registry("solo", dup_segments(), "one"), "two/solo"},
      {"leader naming no segment", registry("solo", dup_segments(), "nowhere"), "two/solo"},
      {"leader needs the exact id", registry("nick", dup_segments(), "two"), "two/nick"},
  };
  for (const auto& c : cases) {
    auto b = c.r.resolve_main_binding();
    const std::string got = b ? b->provider + "/" + b->model : b.error().to_string();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ModelLookup, SingleSegmentRegistry) {
  const ModelRegistry r = ModelRegistry::from_single("deepseek-chat", "deepseek", "k", "https://x", "high");
  ASSERT_EQ(r.providers.size(), 1u);
  EXPECT_EQ(r.model, "deepseek-chat");
  EXPECT_EQ(r.providers[0].provider_type, ProviderKind::DeepSeek);
  EXPECT_EQ(r.providers[0].auth_header, "authorization");
  EXPECT_EQ(r.providers[0].auth_prefix, "Bearer ");
  EXPECT_EQ(r.providers[0].timeout_secs, 300u);
  EXPECT_EQ(r.providers[0].reasoning_effort, "high");
  EXPECT_EQ(r.providers[0].models, std::vector<ModelEntry>{entry("deepseek-chat")});
  EXPECT_FALSE(r.config_path);
  EXPECT_TRUE(r.alias_map.empty());
  EXPECT_EQ(r.resolve_main_binding()->provider, "deepseek");

  for (const std::string name : {"DeepSeek", "my-relay", " deepseek"}) {
    EXPECT_EQ(ModelRegistry::from_single("m", name, "", "", std::nullopt).providers[0].provider_type,
              ProviderKind::Custom)
        << name;
  }
}

}  // namespace
}  // namespace velkor::config
