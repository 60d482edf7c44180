// A provider's model list fetched from a loopback server speaking the provider's `/models` route.
#include "src/commands/model_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <limits>

#include "app/model_settings/model_entries.hpp"
#include "app/model_settings/provider_models.hpp"
#include "config/config_source.hpp"
#include "config/model_registry.hpp"
#include "core/command_registry.hpp"
#include "llm/providers/segment_headers.hpp"
#include "model_settings_fixture.hpp"
#include "support/http_server.hpp"
#include "support/model_list_pages.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"
#include "utils/data_folder.hpp"

namespace velkor::shell::cfgcmd_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using velkor::testing::HttpServer;
using velkor::testing::TempHome;

// A relay segment (no catalogue vendor, so nothing but the loopback server is asked) whose provider kind
// requires a key.
struct ModelsFixture {
  TempHome home;
  fs::path file = home.config_home() / "velkor" / "providers.toml";
  config::ConfigLocation where{file};
  HttpServer server;
  CommandRegistry registry;
  std::shared_ptr<config::ConfigSource> source;

  ModelsFixture() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    home.dir().write(fs::relative(file, home.root()),
                     "[[providers]]\nname = \"relay\"\nprovider_type = \"deepseek\"\napi_key = \"stored-key-123\"\n"
                     "base_url = \"" + server.url("/v1///") + "\"\n");
    source = std::make_shared<config::ConfigSource>(where);
    llm_config::register_provider_model_commands(registry, source);
  }
  // An edit made outside the program, then the configuration's next publication (what the settings'
  // watcher does).
  void rewrite(const std::string& text) const {
    home.dir().write(fs::relative(file, home.root()), text);
    source->reload();
  }
  CommandResult list(std::string key = "") {
    return registry.invoke("list_provider_models", {{"apiKey", key}, {"provider", "relay"}});
  }
};

TEST(ProviderModels, IdsComeSortedAndUniqueWithTheStoredKeyAndTheTablesFigures) {
  ModelsFixture f;
  f.server.reply("GET", "/v1/models", 200,
                 R"({"data": [], "models": [{"id": "zeta"}, {"id": "deepseek-flash"}, {"id": "zeta"}, "plain", {"id": 5}]})");
  auto answer = f.list();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"([
    {"id": "deepseek-flash", "supports_streaming": true, "supports_vision": true, "supports_audio": false,
     "supports_image_generation": false, "context_window": 1000000},
    {"id": "zeta", "supports_streaming": true, "supports_vision": false, "supports_audio": false,
     "supports_image_generation": false, "context_window": null}])"));
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/v1/models") << "every trailing slash of the base goes before /models";
  EXPECT_EQ(requests[0].header("user-agent"), "Velkor/1.0");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer stored-key-123");

  ASSERT_TRUE(f.list("typed-key-456").has_value());
  EXPECT_EQ(f.server.requests().back().header("authorization"), "Bearer typed-key-456");
}

// On a network that reaches out only through a proxy, the list is asked for the way the proxy variables say
// (tinyproxy names itself in the Via header it adds); a host NO_PROXY lists is still reached direct.
TEST(ProviderModels, TheListFollowsTheProxyVariables) {
  ModelsFixture f;
  f.server.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1"}]})");
  velkor::testing::expect_each_row_routed(f.server, 1, [&](const velkor::testing::ProxyRow& row) {
    auto answer = f.list();
    ASSERT_TRUE(answer.has_value()) << row.name << ": " << answer.error();
  });
}

TEST(ProviderModels, FailuresReadAsTheSettingsPageShowsThem) {
  struct Case {
    int status;
    std::string body;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {500, R"({"error": {"message": "boom"}})", "API 错误 (500 Internal Server Error): boom"},
      {429, R"({"message": "slow down"})", "API 错误 (429 Too Many Requests): slow down"},
      // An account out of balance, a request refused as it stands: the status reads with its phrase.
      {402, R"({"error": {"message": "Insufficient Balance"}})", "API 错误 (402 Payment Required): Insufficient Balance"},
      {422, R"({"message": "bad model"})", "API 错误 (422 Unprocessable Content): bad model"},
      {418, R"({})", "API 错误 (418 <unknown status code>): 未知错误"},
      {403, R"({"error": {"message": "denied"}})", "API 密钥未通过当前服务商验证 (403 Forbidden: denied)。"},
      // The status is judged before the body: a gateway's HTML error page still gets its own message.
      {401, "<html><body>Unauthorized</body></html>", "API 密钥未通过当前服务商验证 (401 Unauthorized: 未知错误)。"},
      {403, "", "API 密钥未通过当前服务商验证 (403 Forbidden: 未知错误)。"},
      {404, "<html>nginx</html>", "未找到模型列表接口 (404 Not Found): 未知错误。当前拼接地址 = http://127.0.0.1:"},
      {500, "<html>oops</html>", "API 错误 (500 Internal Server Error): 未知错误"},
      {404, R"({"message": "no route"})", "未找到模型列表接口 (404 Not Found): no route。当前拼接地址 = http://127.0.0.1:"},
      {200, R"({"data": ["a", "b"]})", "API 未返回任何可用模型"},
      {200, "<html>portal</html>", "解析响应失败: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelsFixture f;
    f.server.reply("GET", "/v1/models", c.status, c.body);
    auto answer = f.list();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(c.want_prefix)) << answer.error();
  }

  ModelsFixture refused;
  const velkor::testing::RefusingPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1";
  auto down = refused.registry.invoke("list_provider_models", {{"apiKey", "k"}, {"provider", "relay"}, {"baseUrl", url}});
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().starts_with("请求失败: ")) << down.error();
}

// A segment that speaks Anthropic's messages protocol asks for its list where that protocol keeps it, beside
// its messages (one "/v1" under the base, which may name it or not), with the version header the vendor
// requires and its own credential header.
TEST(ProviderModels, AnAnthropicSegmentAsksForItsListBesideItsMessages) {
  for (const std::string base_path : {"", "/", "/v1", "/v1//"}) {
    SCOPED_TRACE(base_path);
    ModelsFixture f;
    f.rewrite("[[providers]]\nname = \"claude-team\"\nprovider_type = \"anthropic\"\napi_key = \"sk-ant-stored\"\n"
              "base_url = \"" + f.server.url(base_path) + "\"\n");
    f.server.reply("GET", "/v1/models", 200, R"({"data": [
        {"type": "model", "id": "claude-sonnet-5", "display_name": "Claude Sonnet 5"},
        {"type": "model", "id": "claude-next", "display_name": "Claude Next"}],
        "has_more": false, "first_id": "claude-sonnet-5", "last_id": "claude-next"})");
    auto answer = f.registry.invoke("list_provider_models", {{"apiKey", ""}, {"provider", "claude-team"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json::parse(R"([
      {"id": "claude-next", "supports_streaming": true, "supports_vision": false, "supports_audio": false,
       "supports_image_generation": false, "context_window": null},
      {"id": "claude-sonnet-5", "supports_streaming": true, "supports_vision": true, "supports_audio": false,
       "supports_image_generation": false, "context_window": 200000}])"));
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-stored");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("user-agent"), "Velkor/1.0");
  }
}

// Anthropic's list comes 20 models a page: the settings' list and its refresh into the file hold every
// model of every page, each page asked after the last model of the one before.
TEST(ProviderModels, AnAnthropicSegmentsListIsReadPageAfterPage) {
  ModelsFixture f;
  f.rewrite("[[providers]]\nname = \"claude-team\"\nprovider_type = \"anthropic\"\napi_key = \"sk-ant-stored\"\n"
            "base_url = \"" + f.server.url("/") + "\"\n");
  std::vector<Json> models;
  std::vector<std::string> ids;
  for (int i = 0; i < 45; ++i) {
    ids.push_back(fmt::format("claude-m-{:02}", i));
    models.push_back(Json{{"type", "model"}, {"id", ids.back()}, {"display_name", ids.back()}});
  }
  velkor::testing::serve_model_pages(f.server, "/v1/models", models);

  auto listed = f.registry.invoke("list_provider_models", {{"apiKey", ""}, {"provider", "claude-team"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> seen;
  for (const auto& m : *listed) seen.push_back(m.at("id").get<std::string>());
  EXPECT_EQ(seen, ids);
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 3U);
  const std::vector<std::string> targets = {"/v1/models", "/v1/models?after_id=claude-m-19", "/v1/models?after_id=claude-m-39"};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(requests[i].target, targets[i]);
    EXPECT_EQ(requests[i].header("x-api-key"), "sk-ant-stored") << i;
    EXPECT_EQ(requests[i].header("anthropic-version"), "2023-06-01") << i;
  }

  auto refreshed = f.registry.invoke("refresh_provider_models", {{"provider", "claude-team"}, {"sync", true}});
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ((*refreshed)["report"]["added"], 45);
  auto registry = config::ModelRegistry::from_toml(f.file.string());
  ASSERT_TRUE(registry.has_value());
  ASSERT_EQ(registry->providers.size(), 1U);
  std::vector<std::string> stored;
  for (const auto& m : registry->providers[0].models) stored.push_back(m.id);
  EXPECT_EQ(stored, ids);
}

// A server whose pages never end is followed no further than a bound, and one that ignores after_id (its
// first page again) no further than that page; the list keeps what they gave.
TEST(ProviderModels, PagesThatNeverEndAreFollowedNoFurtherThanABound) {
  ModelsFixture f;
  f.server.route("GET", "/v1/models", [](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
    const auto at = req.target.find("after_id=m-");
    const int next = at == std::string::npos ? 0 : std::stoi(req.target.substr(at + 11)) + 1;
    const std::string id = fmt::format("m-{}", next);
    out.respond(200, {}, fmt::format(R"({{"data": [{{"id": "{}"}}], "has_more": true, "last_id": "{}"}})", id, id));
  });
  auto endless = f.list();
  ASSERT_TRUE(endless.has_value()) << endless.error();
  EXPECT_EQ(endless->size(), llm::kMaxModelListPages);
  EXPECT_EQ(f.server.requests().size(), llm::kMaxModelListPages);

  ModelsFixture g;
  g.server.reply("GET", "/v1/models", 200,
                 R"({"data": [{"type": "model", "id": "m-1"}], "has_more": true, "first_id": "m-1", "last_id": "m-1"})");
  auto repeated = g.list();
  ASSERT_TRUE(repeated.has_value()) << repeated.error();
  EXPECT_EQ(repeated->size(), 1U);
  EXPECT_EQ(g.server.requests().size(), 2U);
}

TEST(ProviderModels, AKeyIsRequiredUnlessTheSegmentIsCustom) {
  ModelsFixture f;
  f.rewrite("[[providers]]\nname = \"relay\"\nprovider_type = \"deepseek\"\napi_key = \"\"\n"
                     "base_url = \"" + f.server.url("/v1") + "\"\n");
  EXPECT_EQ(f.list(), CommandResult(std::unexpected(std::string("API Key 不能为空"))));
  EXPECT_TRUE(f.server.requests().empty());
}

// A provider that takes the connection and never answers: the request ends at its time limit.
TEST(ProviderModels, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  ModelsFixture f;
  f.server.route("GET", "/v1/models", [](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& r) {
    r.pause(std::chrono::seconds(30));
  });
  auto answer = app::llm_config::fetch_provider_models(*f.source, std::nullopt, "", "relay",
                                                  app::llm_config::ProviderModelsSource{.catalogue = {},
                                                                                   .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, ModelSettingsCode::RequestFailed);
  EXPECT_TRUE(answer.error().to_string().starts_with("请求失败: ")) << answer.error().to_string();
}

// A stored key or token goes only to the segment's own address: with another address the key must be typed.
TEST(ProviderModels, TheStoredKeyGoesOnlyToTheSegmentsOwnAddress) {
  ModelsFixture f;
  HttpServer elsewhere;
  elsewhere.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m"}]})");
  f.server.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m"}]})");
  const std::string other = elsewhere.url("/v1");
  EXPECT_EQ(f.registry.invoke("list_provider_models", {{"apiKey", " "}, {"provider", "relay"}, {"baseUrl", other}}),
            CommandResult(std::unexpected(std::string("API Key 不能为空"))));
  EXPECT_EQ(f.registry.invoke("refresh_provider_models", {{"provider", "relay"}, {"baseUrl", other}}),
            CommandResult(std::unexpected(std::string("API Key 不能为空"))));
  EXPECT_TRUE(elsewhere.requests().empty());

  // A key typed for that address goes there; the segment's own address (slashes aside) takes the stored one.
  ASSERT_TRUE(f.registry.invoke("list_provider_models", {{"apiKey", "typed-789"}, {"provider", "relay"}, {"baseUrl", other}}));
  ASSERT_EQ(elsewhere.requests().size(), 1U);
  EXPECT_EQ(elsewhere.requests()[0].header("authorization"), "Bearer typed-789");
  ASSERT_TRUE(f.registry.invoke("list_provider_models", {{"apiKey", ""}, {"provider", "relay"}, {"baseUrl", f.server.url("/v1/")}}));
  EXPECT_EQ(f.server.requests().back().header("authorization"), "Bearer stored-key-123");
}

TEST(AddProviderModel, AddsATrimmedManualEntryWithTheBuiltInFactsAndMarksAnExistingOne) {
  ModelsFixture f;
  f.rewrite("[[providers]]\nname = \"relay\"\nprovider_type = \"deepseek\"\napi_key = \"stored-key-123\"\n\n"
                     "[[providers.models]]\nid = \"deepseek-v4-pro\"\nsupports_vision = true\n"
                     "supports_vision_source = \"user\"\n\n"
                     "[[providers]]\nname = \"custom-open\"\nprovider_type = \"custom\"\napi_key = \"\"\n");
  auto add = [&](std::string provider, std::string model) {
    return f.registry.invoke("add_provider_model", {{"provider", provider}, {"modelId", model}});
  };
  EXPECT_EQ(add("relay", "  deepseek-flash\u3000"), CommandResult(Json(nullptr)));
  EXPECT_EQ(add("relay", "deepseek-v4-pro"), CommandResult(Json(nullptr)));
  EXPECT_EQ(add("custom-open", "anything"), CommandResult(Json(nullptr)));

  auto registry = config::ModelRegistry::from_toml(f.file.string());
  ASSERT_TRUE(registry.has_value()) << registry.error().to_string();
  const auto& relay = registry->providers[0].models;
  ASSERT_EQ(relay.size(), 2U) << "the existing entry is marked, not repeated";
  EXPECT_EQ(relay[0].id, "deepseek-v4-pro");
  EXPECT_EQ(relay[0].source, config::ModelSource::Manual);
  EXPECT_TRUE(relay[0].supports_vision) << "a flag the user set stays";
  EXPECT_EQ(relay[1].id, "deepseek-flash");
  EXPECT_EQ(relay[1].source, config::ModelSource::Manual);
  EXPECT_EQ(relay[1].context_window, 1000000U);
  EXPECT_FALSE(relay[1].reasoning_efforts.empty());
  EXPECT_EQ(registry->providers[1].models.at(0).id, "anything");

  struct Case {
    std::string provider, model, want;
  };
  for (const auto& c : std::vector<Case>{{"relay", " \t ", "模型代号不能为空"},
                                         {"nobody", "m", "服务商 nobody 尚未登记，请先保存基本信息"},
                                         {"custom-gone", "m", "该自定义模型尚未创建，请先保存基本信息"}}) {
    EXPECT_EQ(add(c.provider, c.model), CommandResult(std::unexpected(c.want))) << c.provider;
  }

  // Ids no provider has: refused before the file is read or written.
  const std::string before = velkor::testing::read_file(f.file);
  for (const auto& [model, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(10 * 1024 * 1024, 'm'), "model id is too long: 10485760 bytes"},
           {std::string("gpt\0x", 5), "model id must not contain control characters"},
           {"gpt\n[[providers]]", "model id must not contain control characters"}}) {
    const auto answer = add("relay", model);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find(want), std::string::npos) << answer.error().substr(0, 300);
  }
  EXPECT_EQ(velkor::testing::read_file(f.file), before);
}

TEST(RefreshProviderModels, MergesTheFetchedListAndRemovesOnlyAutomaticEntriesWhenSyncing) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    ModelsFixture f;
    f.rewrite("[[providers]]\nname = \"relay\"\nprovider_type = \"deepseek\"\napi_key = \"stored-key-123\"\n"
                       "base_url = \"" + f.server.url("/v1") + "\"\n\n"
                       "[[providers.models]]\nid = \"deepseek-v4-pro\"\n\n[[providers.models]]\nid = \"old-auto\"\n\n"
                       "[[providers.models]]\nid = \"mine\"\nsource = \"manual\"\n");
    f.server.reply("GET", "/v1/models", 200, R"({"data": [{"id": "deepseek-v4-pro"}, {"id": "deepseek-flash"}]})");
    auto answer = f.registry.invoke("refresh_provider_models", {{"provider", "relay"}, {"sync", sync}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["models"].size(), 2U);
    const Json want = sync ? Json::parse(R"({"added": 1, "updated": 1, "updated_ids": ["deepseek-v4-pro"], "removed": 1,
                                            "removed_ids": ["old-auto"], "kept_manual": 1})")
                           : Json::parse(R"({"added": 1, "updated": 1, "updated_ids": ["deepseek-v4-pro"], "removed": 0,
                                            "removed_ids": [], "kept_manual": 0})");
    EXPECT_EQ((*answer)["report"], want);
    auto registry = config::ModelRegistry::from_toml(f.file.string());
    ASSERT_TRUE(registry.has_value());
    std::vector<std::string> ids;
    for (const auto& m : registry->providers[0].models) ids.push_back(m.id);
    const std::vector<std::string> kept_order = sync
                                                    ? std::vector<std::string>{"deepseek-v4-pro", "mine", "deepseek-flash"}
                                                    : std::vector<std::string>{"deepseek-v4-pro", "old-auto", "mine",
                                                                               "deepseek-flash"};
    EXPECT_EQ(ids, kept_order);
  }
}

TEST(RefreshProviderModels, AProviderWhoseKeyIsMissingIsRefusedBeforeAnyRequest) {
  ModelsFixture f;
  f.rewrite("[[providers]]\nname = \"relay\"\nprovider_type = \"deepseek\"\napi_key = \"\"\n"
                     "base_url = \"" + f.server.url("/v1") + "\"\n");
  EXPECT_EQ(f.registry.invoke("refresh_provider_models", {{"provider", "relay"}}),
            CommandResult(std::unexpected(std::string("该服务商尚未配置 API Key，请先在连接区域输入并保存"))));
  EXPECT_TRUE(f.server.requests().empty());
}

// A provider's model list is asked for with the headers its conversations carry: a custom segment's own
// credential header and prefix and its extra headers, a local one's header, a built-in provider's own
// credential header (never one its segment stores), an OpenCode Go segment's installation session. The
// stored extra headers go only to the segment's own address, as the stored key does.
TEST(ProviderModels, TheListIsAskedForWithTheSegmentsOwnHeaders) {
  shell::testing::ModelSettingsFixture f;
  HttpServer relay;
  HttpServer elsewhere;
  for (HttpServer* s : {&relay, &elsewhere}) s->reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1"}]})");
  f.write("[[providers]]\nname = \"custom-relay\"\nprovider_type = \"custom\"\napi_key = \"sk-relay-1\"\n"
          "auth_header = \"X-Relay-Key\"\nauth_prefix = \"Key \"\nbase_url = \"" + relay.url("/v1") + "\"\n"
          "[providers.extra_headers]\nx-tenant = \"t-7\"\nx-relay-key = \"never sent\"\n\n"
          "[[providers]]\nname = \"opencode-go\"\nprovider_type = \"opencode-go\"\napi_key = \"sk-go-1\"\n"
          "base_url = \"" + relay.url("/v1") + "\"\n\n"
          "[[providers]]\nname = \"work\"\nprovider_type = \"deepseek\"\napi_key = \"sk-work-1\"\n"
          "auth_header = \"X-Relay-Key\"\nauth_prefix = \"Key \"\nbase_url = \"" + relay.url("/v1") + "\"\n\n"
          "[[providers]]\nname = \"local\"\nprovider_type = \"local\"\napi_key = \"sk-local-1\"\n"
          "auth_header = \"X-Local-Key\"\nbase_url = \"" + relay.url("/v1") + "\"\n");
  std::ofstream(f.state.services().folder->data() / "opencode-session.txt") << "sess-of-this-install\n";
  // A fresh empty catalogue beside the file: a custom segment's list is described from it, never fetched here.
  std::ofstream(f.file.parent_path() / llm::kCatalogueCacheFile)
      << Json{{"fetched_at_unix", std::time(nullptr)}, {"entries", Json::array()}}.dump();

  using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* what;
    std::string command;
    Json arguments;
    HttpServer* server;
    Headers expected;
  };
  const std::vector<Case> cases = {
      {"custom, stored key", "list_provider_models", {{"apiKey", ""}, {"provider", "custom-relay"}}, &relay,
       {{"x-relay-key", "Key sk-relay-1"}, {"x-tenant", "t-7"}, {"authorization", std::nullopt}}},
      {"custom, refreshed", "refresh_provider_models", {{"provider", "custom-relay"}}, &relay,
       {{"x-relay-key", "Key sk-relay-1"}, {"x-tenant", "t-7"}, {"authorization", std::nullopt}}},
      {"custom, typed key for another address", "list_provider_models",
       {{"apiKey", "typed-2"}, {"provider", "custom-relay"}, {"baseUrl", elsewhere.url("/v1")}}, &elsewhere,
       {{"x-relay-key", "Key typed-2"}, {"x-tenant", std::nullopt}, {"authorization", std::nullopt}}},
      {"opencode go", "list_provider_models", {{"apiKey", ""}, {"provider", "opencode-go"}}, &relay,
       {{"authorization", "Bearer sk-go-1"}, {"x-opencode-session", "sess-of-this-install"}}},
      // A built-in provider's conversations carry its own credential header whatever the segment stores.
      {"deepseek under another name", "list_provider_models", {{"apiKey", ""}, {"provider", "work"}}, &relay,
       {{"authorization", "Bearer sk-work-1"}, {"x-relay-key", std::nullopt}}},
      {"local", "list_provider_models", {{"apiKey", ""}, {"provider", "local"}}, &relay,
       {{"x-local-key", "sk-local-1"}, {"authorization", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = c.server->requests().size();
    const auto answer = f.registry.invoke(c.command, c.arguments);
    ASSERT_TRUE(answer) << answer.error();
    const auto requests = c.server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    for (const auto& [name, value] : c.expected) EXPECT_EQ(requests.back().header(name), value) << name;
  }
}

}  // namespace
// The facts a provider or a catalogue gives are stored as the reader takes them: a context window past
// what a TOML integer holds is kept as the largest one, not wrapped into a negative number that would
// leave the whole file unreadable.
TEST(ProviderModels, SyncedFactsAreStoredAsTheReaderTakesThem) {
  ModelsFixture f;
  const app::llm_config::CapabilitySource facts = [](std::string_view id) -> std::optional<app::llm_config::ResolvedCapabilities> {
    if (id != "huge") return std::nullopt;
    return app::llm_config::ResolvedCapabilities{.context_window = std::numeric_limits<std::uint64_t>::max(),
                                            .reasoning_efforts = std::vector<std::string>{"low", "high"},
                                            .default_effort = "high",
                                            .supports_vision = true,
                                            .supports_audio = std::nullopt,
                                            .supports_image_generation = false};
  };
  auto synced = app::llm_config::sync_provider_models(f.where, f.file, "relay", {"huge", "plain"}, facts, false, false);
  ASSERT_TRUE(synced) << synced.error().to_string();
  EXPECT_EQ(synced->added, 2u);
  auto registry = config::ModelRegistry::from_toml(f.file.string());
  ASSERT_TRUE(registry) << registry.error().to_string();
  const auto& models = registry->providers.at(0).models;
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].context_window, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(models[0].reasoning_efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(models[0].default_effort, "high");
  EXPECT_TRUE(models[0].supports_vision);
  EXPECT_EQ(models[0].source, config::ModelSource::Auto);
  EXPECT_EQ(models[1], (config::ModelEntry{.id = "plain"}));
}

}  // namespace velkor::shell::cfgcmd_test
