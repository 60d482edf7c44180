// Model-metadata discovery against a loopback provider: what the model list and the image probe answer,
// what reaches the configuration file and the running context limit, the event, and the jobs that give up.
#include "app/model_settings/model_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>

#include "app/application.hpp"
#include "app/model_settings/activation.hpp"
#include "app/model_connection.hpp"
#include "app/settings_service.hpp"
#include "config/config_file.hpp"
#include "support/http_server.hpp"
#include "support/model_list_pages.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app::model_metadata_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace llm_config;
using velkor::testing::HttpServer;

// Every model list the discovery reads, in the shapes providers answer.
TEST(ModelListMetadata, FindsTheModelInEveryShapeAndReadsItsFigures) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<ModelApiMetadata> want;
  };
  const std::vector<Case> cases = {
      {"data, id in capitals", R"({"data": [{"id": "M-1", "context_length": 131072}]})", ModelApiMetadata{131072, {}, {}}},
      {"only models holds it", R"({"data": [{"id": "x"}], "models": [{"model": "m-1", "max_input_tokens": 8000}]})",
       ModelApiMetadata{8000, {}, {}}},
      {"model_list", R"({"model_list": [{"id": "m-1", "max_context_length": 4096}]})", ModelApiMetadata{4096, {}, {}}},
      {"the root is the model", R"({"id": "m-1", "context_window": 2048})", ModelApiMetadata{2048, {}, {}}},
      {"keyed by the lower-cased id", R"({"m-1": {"context_length": 1000, "reasoning": {"supported_efforts": "high"}}})",
       ModelApiMetadata{1000, {"high"}, {}}},
      {"think efforts win, even empty", R"({"data": [{"id": "m-1", "think_efforts": {"valid_efforts": [], "default_effort": "low"},
          "reasoning": {"supported_efforts": ["high"]}}]})", ModelApiMetadata{std::nullopt, {}, std::string("low")}},
      {"float and negative windows are skipped", R"({"data": [{"id": "m-1", "context_length": 1.5e5, "max_context_length": -1,
          "context_window": 0}]})", ModelApiMetadata{0, {}, {}}},
      {"efforts keep only strings", R"({"data": [{"id": "m-1", "reasoning": {"supported_efforts": ["low", 3, "high"],
          "default_effort": "low"}}]})", ModelApiMetadata{std::nullopt, {"low", "high"}, std::string("low")}},
      {"not listed", R"({"data": [{"id": "other"}]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_metadata_in(Json::parse(c.body), "m-1"), c.want) << c.name;
}

TEST(ModelListMetadata, RequestsGoToTheTrimmedAddressWithTheKeyAndFailuresGiveNothing) {
  HttpServer server;
  server.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1", "context_length": 64000}]})");
  const ProviderEndpoint e{.base_url = server.url("/v1//"), .model = "m-1", .api_key = " sk-meta-1 ",
                           .auth_header = "", .auth_prefix = ""};
  EXPECT_EQ(query_model_metadata_from_api(e), (ModelApiMetadata{64000, {}, {}}));
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-meta-1");
  EXPECT_EQ(server.requests()[0].header("user-agent"), "Velkor/1.0");

  ProviderEndpoint blank = e;
  blank.api_key = "   ";
  server.reply("GET", "/v1/models", 401, "<html>no</html>");
  EXPECT_EQ(query_model_metadata_from_api(blank), std::nullopt);
  EXPECT_EQ(server.requests().back().header("authorization"), std::nullopt);
  server.reply("GET", "/v1/models", 200, "not json");
  EXPECT_EQ(query_model_metadata_from_api(e), std::nullopt);

  for (const auto& [status, supported] : std::vector<std::pair<int, bool>>{{200, true}, {204, true}, {400, false}}) {
    server.reply("POST", "/v1/chat/completions", status, status == 204 ? "" : "{}");
    EXPECT_EQ(probe_vision(e), supported) << status;
  }
  const Json probe = Json::parse(server.requests().back().body);
  EXPECT_EQ(probe["max_tokens"], 5);
  EXPECT_EQ(probe["messages"][0]["content"][1]["type"], "image_url");
}

// A server that says more pages follow but ignores after_id answers its first page again: the search for
// the model ends there instead of asking for the same page to the bound.
TEST(ModelListMetadata, APagedListThatIgnoresAfterIdIsAskedTwice) {
  HttpServer server;
  server.reply("GET", "/v1/models", 200, R"({"data": [{"id": "other"}], "has_more": true, "last_id": "other"})");
  const ProviderEndpoint e{.base_url = server.url("/v1"), .model = "m-1", .api_key = "sk-meta-1",
                           .auth_header = "", .auth_prefix = ""};
  EXPECT_EQ(query_model_metadata_from_api(e), std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].target, "/v1/models?after_id=other");
}

// On a network that reaches out only through a proxy, the model list and the image probe go the way the
// proxy variables say (tinyproxy names itself in the Via header it adds); a host NO_PROXY lists is still
// reached direct.
TEST(ModelListMetadata, RequestsFollowTheProxyVariables) {
  HttpServer server;
  server.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1", "context_length": 64000}]})");
  server.reply("POST", "/v1/chat/completions", 200, "{}");
  const ProviderEndpoint e{.base_url = server.url("/v1"), .model = "m-1", .api_key = "sk-meta-1",
                           .auth_header = "", .auth_prefix = ""};
  velkor::testing::expect_each_row_routed(server, 2, [&](const velkor::testing::ProxyRow& row) {
    EXPECT_EQ(query_model_metadata_from_api(e), (ModelApiMetadata{64000, {}, {}})) << row.name;
    EXPECT_TRUE(probe_vision(e)) << row.name;
  });
}

TEST(MetadataTasksStore, TheResultStoreIsEmptiedAtItsBound) {
  MetadataTasks tasks;
  for (std::size_t i = 0; i < MetadataTasks::kMaxDiscoveries; ++i) {
    tasks.finish({.provider = "p", .model = std::to_string(i), .connection = 1}, {});
  }
  EXPECT_EQ(tasks.discoveries.size(), MetadataTasks::kMaxDiscoveries);
  const MetadataJobKey last{.provider = "p", .model = "last", .connection = 1};
  tasks.jobs[last] = {.generation = 7, .check_vision = true};
  EXPECT_EQ(tasks.finish(last, {.context_window = 5}), (MetadataJob{.generation = 7, .check_vision = true}));
  ASSERT_EQ(tasks.discoveries.size(), 1U);
  EXPECT_EQ(tasks.discoveries.at(last).context_window, 5U);
  EXPECT_TRUE(tasks.jobs.empty());
  EXPECT_EQ(tasks.finish(last, {}), std::nullopt);
}

// A relay segment at a loopback provider; the catalogue is a loopback server with an empty list.
struct Fixture {
  velkor::testing::TempHome home;
  fs::path file = home.config_home() / "velkor" / "providers.toml";
  Application state{Services::create(config::ConfigLocation(file))};
  HttpServer provider;
  HttpServer catalogue;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
  std::mutex events_mutex;
  std::vector<Json> events;
  std::shared_ptr<MetadataService> service;

  Fixture() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    catalogue.reply("GET", "/api/v1/models", 200, R"({"data": []})");
    service = std::make_shared<MetadataService>(
        model_settings_deps(state.services(), state.model(), state.agents(), state.runs()), pool,
        [this](std::string_view event, const Json& payload) {
          std::lock_guard lock(events_mutex);
          events.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
        },
        MetadataSources{.limits = {}, .catalogue = {.base_url = catalogue.url(""), .timeout = 10s}});
  }
  ~Fixture() { service->stop(); }
  // `entry`: lines of the model entry m-1 and what follows it; `segment`: further lines of the segment.
  void write(const std::string& entry, const std::string& segment = "", const std::string& after = "") const {
    home.dir().write(fs::relative(file, home.root()),
                     "[[providers]]\nname = \"custom-relay\"\nprovider_type = \"custom\"\napi_key = \"sk-relay-1\"\n"
                     "base_url = \"" + provider.url("/v1") + "\"\n" + segment + "[[providers.models]]\nid = \"m-1\"\n" + entry +
                     after);
    state.services().settings->republish();
  }
  LlamaConfig settings(std::string model = "m-1") const {
    return LlamaConfig{.provider = "custom-relay", .model = std::move(model), .api_key = "sk-relay-1",
                       .base_url = provider.url("/v1")};
  }
  std::uint64_t activate_now(const LlamaConfig& s) {
    auto generation = activate(model_settings_deps(state.services(), state.model(), state.agents(), state.runs()), s, std::nullopt);
    EXPECT_TRUE(generation.has_value());
    return generation.value_or(0);
  }
  void discover(const LlamaConfig& s, bool vision) {
    service->schedule(s, activate_now(s), vision);
    ASSERT_TRUE(service->wait_idle(30s));
  }
  std::optional<Json> field(std::string_view key) const {
    return config::read_model_field(file, "custom-relay", "m-1", key);
  }
  std::size_t requests_to(std::string_view path) const {
    const auto all = provider.requests();
    return static_cast<std::size_t>(std::ranges::count_if(all, [&](const auto& r) { return r.path == path; }));
  }
  std::size_t event_count() {
    std::lock_guard lock(events_mutex);
    return events.size();
  }
};

TEST(MetadataDiscovery, FindingsReachTheFileAndTheLimitOnceAndTheNextRunReusesThem) {
  Fixture f;
  f.write("");
  f.provider.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1", "context_length": 262144,
      "reasoning": {"supported_efforts": ["low", "high"], "default_effort": "low"}}]})");
  f.provider.reply("POST", "/v1/chat/completions", 200, "{}");
  f.discover(f.settings(), true);

  EXPECT_EQ(f.field("context_window"), Json(262144));
  EXPECT_EQ(f.field("reasoning_efforts"), Json::parse(R"(["low", "high"])"));
  EXPECT_EQ(f.field("default_effort"), Json("low"));
  EXPECT_EQ(f.field("supports_vision"), Json(true));
  EXPECT_EQ(f.field("context_window_source"), std::nullopt);
  EXPECT_EQ(f.state.model().context_limit(), 262144U);
  ASSERT_EQ(f.event_count(), 1U);
  EXPECT_EQ(f.events[0], Json::parse(R"({"event": "model-metadata-updated",
      "payload": {"provider": "custom-relay", "model": "m-1"}})"));

  // The same connection again: the file knows window and efforts, the earlier result knows vision.
  const std::size_t lists = f.requests_to("/v1/models");
  const std::size_t probes = f.requests_to("/v1/chat/completions");
  f.discover(f.settings(), true);
  EXPECT_EQ(f.requests_to("/v1/models"), lists);
  EXPECT_EQ(f.requests_to("/v1/chat/completions"), probes);
  EXPECT_EQ(f.event_count(), 1U) << "nothing changed: no event";
}

TEST(MetadataDiscovery, WhatTheUserSetIsKept) {
  Fixture f;
  f.write("context_window = 32000\nsupports_vision = false\nsupports_vision_source = \"user\"\n");
  f.provider.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1", "context_length": 0,
      "reasoning": {"supported_efforts": ["max"]}}]})");
  f.provider.reply("POST", "/v1/chat/completions", 200, "{}");
  f.discover(f.settings(), true);
  EXPECT_EQ(f.field("context_window"), Json(32000));
  EXPECT_EQ(f.field("supports_vision"), Json(false));
  EXPECT_EQ(f.field("reasoning_efforts"), Json::parse(R"(["max"])"));
  EXPECT_EQ(f.requests_to("/v1/chat/completions"), 0U) << "the user's own vision setting is not probed";
  EXPECT_EQ(f.state.model().context_limit(), 32000U);

}

// A segment speaking Anthropic's messages protocol (a relay at the base's root) is asked for its model list
// beside its messages, with the protocol's version header and its own credential header.
TEST(MetadataDiscovery, AnAnthropicSegmentsListIsAskedForBesideItsMessages) {
  Fixture f;
  f.write("", "",
          "\n[[providers]]\nname = \"team-claude\"\nprovider_type = \"anthropic\"\napi_key = \"sk-team-1\"\nbase_url = \"" +
              f.provider.url("/") + "\"\n[[providers.models]]\nid = \"claude-next\"\n");
  f.provider.reply("GET", "/v1/models", 200,
                   R"({"data": [{"type": "model", "id": "claude-next", "context_length": 180000}], "has_more": false})");
  f.discover(LlamaConfig{.provider = "team-claude", .model = "claude-next", .api_key = "sk-team-1", .base_url = f.provider.url("/")},
             false);
  const auto requests = f.provider.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-team-1");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(config::read_model_field(f.file, "team-claude", "claude-next", "context_window"), Json(180000));
}

// Anthropic's list comes 20 models a page: a model on a later page is reached after_id by after_id, and the
// pages after it are not asked for.
TEST(MetadataDiscovery, AModelOnALaterPageOfTheListIsFound) {
  Fixture f;
  f.write("", "",
          "\n[[providers]]\nname = \"team-claude\"\nprovider_type = \"anthropic\"\napi_key = \"sk-team-1\"\nbase_url = \"" +
              f.provider.url("/") + "\"\n[[providers.models]]\nid = \"claude-m-27\"\n");
  std::vector<Json> models;
  for (int i = 0; i < 65; ++i) {
    models.push_back(Json{{"type", "model"}, {"id", fmt::format("claude-m-{:02}", i)}, {"context_length", 100000 + i}});
  }
  velkor::testing::serve_model_pages(f.provider, "/v1/models", models);
  f.discover(LlamaConfig{.provider = "team-claude", .model = "claude-m-27", .api_key = "sk-team-1", .base_url = f.provider.url("/")},
             false);
  std::vector<std::string> targets;
  for (const auto& r : f.provider.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/models", "/v1/models?after_id=claude-m-19"}));
  EXPECT_EQ(config::read_model_field(f.file, "team-claude", "claude-m-27", "context_window"), Json(100027));
}

// Both requests carry the headers the segment's conversations carry: a custom segment's own credential
// header and prefix and its extra headers, an OpenCode Go segment's installation session.
TEST(MetadataDiscovery, RequestsCarryTheSegmentsOwnHeaders) {
  Fixture f;
  f.write("", "auth_header = \"X-Relay-Key\"\nauth_prefix = \"Key \"\nextra_headers = { x-tenant = \"t-7\" }\n",
          "\n[[providers]]\nname = \"opencode-go\"\nprovider_type = \"opencode-go\"\napi_key = \"sk-go-1\"\n"
          "base_url = \"" + f.provider.url("/v1") + "\"\n[[providers.models]]\nid = \"m-1\"\n");
  std::ofstream(f.state.services().folder->data() / "opencode-session.txt") << "sess-of-this-install\n";
  f.provider.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1"}]})");
  f.provider.reply("POST", "/v1/chat/completions", 400, "{}");

  using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    LlamaConfig settings;
    Headers expected;
  };
  const std::vector<Case> cases = {
      {f.settings(), {{"x-relay-key", "Key sk-relay-1"}, {"x-tenant", "t-7"}, {"authorization", std::nullopt}}},
      {LlamaConfig{.provider = "opencode-go", .model = "m-1", .api_key = "sk-go-1", .base_url = f.provider.url("/v1")},
       {{"authorization", "Bearer sk-go-1"}, {"x-opencode-session", "sess-of-this-install"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.provider);
    const std::size_t before = f.provider.requests().size();
    f.discover(c.settings, true);
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), before + 2) << "the model list and the probe";
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].path);
      for (const auto& [name, value] : c.expected) EXPECT_EQ(requests[i].header(name), value) << name;
    }
  }
}

// A failed list leaves the window unknown and the probe's 400 leaves vision unknown: nothing is written,
// nothing announced.
TEST(MetadataDiscovery, FailedRequestsWriteNothing) {
  Fixture f;
  f.write("");
  f.provider.reply("GET", "/v1/models", 401, "<html>denied</html>");
  f.provider.reply("POST", "/v1/chat/completions", 400, "{}");
  const auto before = velkor::testing::read_file(f.file);
  f.discover(f.settings(), true);
  EXPECT_EQ(f.requests_to("/v1/models"), 1U);
  EXPECT_EQ(f.requests_to("/v1/chat/completions"), 1U);
  EXPECT_EQ(velkor::testing::read_file(f.file), before);
  EXPECT_EQ(f.event_count(), 0U);
}

// An edit of the entry made while the discovery runs survives its commit; what nobody touched is filled in.
TEST(MetadataDiscovery, AnEditMadeWhileTheDiscoveryRunsSurvivesTheCommit) {
  Fixture f;
  f.write("reasoning_efforts = [\"low\"]\n");
  f.provider.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1", "context_length": 5000,
      "reasoning": {"supported_efforts": ["low", "high"], "default_effort": "high"}}]})");
  std::latch release(1);
  auto busy = f.pool->submit([&] { release.wait(); });
  ASSERT_TRUE(busy.has_value());
  f.service->schedule(f.settings(), f.activate_now(f.settings()), false);
  // The user's own list, written after the discovery took its snapshot of the segment.
  f.write("reasoning_efforts = [\"mine\"]\n");
  release.count_down();
  ASSERT_TRUE(f.service->wait_idle(30s));
  EXPECT_EQ(f.field("reasoning_efforts"), Json::parse(R"(["mine"])"));
  EXPECT_EQ(f.field("default_effort"), Json("high"));
  EXPECT_EQ(f.field("context_window"), Json(5000));
  EXPECT_EQ(f.event_count(), 1U);
}

// A job whose activation was replaced before its turn makes no request and writes nothing.
TEST(MetadataDiscovery, AJobOfAReplacedActivationGivesUp) {
  Fixture f;
  f.write("[[providers.models]]\nid = \"m-2\"\n");
  f.provider.reply("GET", "/v1/models", 200, R"({"data": [{"id": "m-1", "context_length": 1000}]})");
  // The one pool thread is busy until the second activation is made.
  std::latch release(1);
  auto busy = f.pool->submit([&] { release.wait(); });
  ASSERT_TRUE(busy.has_value());
  f.service->schedule(f.settings(), f.activate_now(f.settings()), false);
  f.activate_now(f.settings("m-2"));
  // Scheduling with a counter that is no longer current starts nothing at all.
  f.service->schedule(f.settings(), 1, false);
  release.count_down();
  ASSERT_TRUE(f.service->wait_idle(30s));
  EXPECT_EQ(f.requests_to("/v1/models"), 0U);
  EXPECT_EQ(f.field("context_window"), std::nullopt);
  EXPECT_EQ(f.event_count(), 0U);
  EXPECT_EQ(f.state.model().discoveries_waiting(), 0U);
}

}  // namespace
}  // namespace velkor::app::model_metadata_test
