// The decision services' settings over the program's application when its model configuration lives in an
// older place of the search order (no providers.toml yet): the settings page, the connection test, the
// enhanced-mode switch and the decision clients all work on that one file.

#include <gtest/gtest.h>

#include <string>

#include "app/application.hpp"
#include "app/enhanced_mode.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "config/model_registry.hpp"
#include "core/command_registry.hpp"
#include "src/commands/decision_connection.hpp"
#include "src/commands/decision_settings.hpp"
#include "src/commands/model_commands.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::decision_settings_test {
namespace {

namespace fs = std::filesystem;
using app::Application;
using app::Services;

class DecisionSettingsInUse : public ::testing::Test {
 protected:
  DecisionSettingsInUse() : state(Services::create(config::ConfigLocation(override_file()))) {
    // As the program registers them.
    decision::register_decision_settings_commands(registry, state.services().config, state.model().config_file());
    decision::register_decision_connection_commands(registry, state.services().config, state.model().config_file());
    enhanced::register_enhanced_mode_commands(
        registry, app::enhanced_mode_deps(state.services(), state.model(), state.signals(), state.agents(), state.runs(),
                                     state.conversations()));
    // A decision service that picks the connection test's ready candidate.
    server.reply("POST", "/v1/tarnpath", 200,
                 R"({"model":"m1","answers":{"next_action":{"type":"choice","choice":"connection_ready",)"
                 R"("probabilities":{"connection_ready":0.9,"cannot_proceed":0.1},"confidence":0.9}},)"
                 R"("usage":{"input_tokens":1,"output_tokens":1}})");
  }

  fs::path override_file() const { return home.config_home() / "velkor" / "providers.toml"; }
  Json invoke(std::string_view command, const Json& args = Json::object()) {
    auto answer = registry.invoke(std::string(command), args);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? *answer : Json();
  }

  velkor::testing::TempHome home;
  // Written before the application starts, as a user's file from an earlier version is.
  const fs::path older = home.dir().write("home/.velkor/config.toml",
                                          "[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"pk\"\n"
                                          "[sovel]\nenabled = true\nbase_url = \"http://127.0.0.1:8000\"\n");
  Application state;
  CommandRegistry registry;
  velkor::testing::HttpServer server;
};

TEST_F(DecisionSettingsInUse, ASaveGoesBesideTheProvidersTheProgramUses) {
  // What the file in use holds is what the page shows.
  EXPECT_EQ(invoke("get_sovel_config")["enabled"], true);
  EXPECT_EQ(invoke("get_dravik_config")["has_key"], false);

  const Json saved = invoke("save_dravik_config", {{"apiKey", "dk-secret-1"},
                                                   {"baseUrl", server.url("")},
                                                   {"model", "judge"},
                                                   {"timeoutMs", 5000},
                                                   {"maxRetries", 0},
                                                   {"fallbackToPrimaryModel", true}});
  EXPECT_EQ(saved["has_key"], true);
  EXPECT_EQ(saved["enabled"], true);

  // No second file that would take the place of the user's configuration.
  EXPECT_FALSE(fs::exists(override_file()));
  const std::string text = velkor::testing::read_file(older);
  EXPECT_NE(text.find("name = \"p\""), std::string::npos) << text;
  EXPECT_NE(text.find("[dravik]"), std::string::npos) << text;
  EXPECT_EQ(text.find("dk-secret-1"), std::string::npos) << "the key is stored sealed";

  // The program still has its provider, and its decisions go to the service the page configured.
  auto registry_in_use = state.services().settings->current()->config->file_registry();
  ASSERT_TRUE(registry_in_use) << registry_in_use.error().to_string();
  ASSERT_EQ(registry_in_use->providers.size(), 1u);
  EXPECT_EQ(registry_in_use->providers.front().name, "p");
  EXPECT_EQ(registry_in_use->decision_backend(), config::DecisionBackend::Dravik);
  EXPECT_EQ(registry_in_use->dravik.api_key, "dk-secret-1");

  // The page reads back what it saved, the connection test asks that service, the switch sees the key.
  EXPECT_EQ(invoke("get_dravik_config")["has_key"], true);
  EXPECT_EQ(invoke("test_dravik_connection")["status"], "ready");
  EXPECT_EQ(server.requests().size(), 1u);
  state.runs()->restore_mode("workflow");
  EXPECT_EQ(invoke("get_workflow_enhanced_mode")["configured"], true);

  ASSERT_TRUE(registry.invoke("clear_dravik_api_key", Json::object()));
  EXPECT_EQ(invoke("get_dravik_config")["has_key"], false);
  EXPECT_EQ(invoke("get_workflow_enhanced_mode")["configured"], false);
  EXPECT_FALSE(fs::exists(override_file()));
}

TEST_F(DecisionSettingsInUse, ASovelKeyTheSettingsPageSavesIsTheOneTheServiceIsSent) {
  const Json saved = invoke("save_sovel_config", {{"baseUrl", "  " + server.url("") + "//  "},
                                                  {"model", " s-model "},
                                                  {"enabled", true},
                                                  {"apiKey", "  sv-secret-1 "}});
  EXPECT_EQ(saved, (Json{{"enabled", true},
                         {"has_key", true},
                         {"base_url", server.url("")},
                         {"model", " s-model "},
                         {"timeout_ms", 10000},
                         {"max_retries", 2},
                         {"fallback_to_primary_model", true}}));
  EXPECT_EQ(velkor::testing::read_file(older).find("sv-secret-1"), std::string::npos) << "the key is stored sealed";

  EXPECT_EQ(invoke("test_sovel_connection")["status"], "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer sv-secret-1");
  EXPECT_EQ(Json::parse(server.requests().front().body)["model"], " s-model ");

  auto in_use = state.services().settings->current()->config->file_registry();
  ASSERT_TRUE(in_use) << in_use.error().to_string();
  EXPECT_EQ(in_use->decision_backend(), config::DecisionBackend::Sovel);
  EXPECT_EQ(in_use->sovel.api_key, "sv-secret-1");

  ASSERT_TRUE(registry.invoke("clear_sovel_api_key", Json::object()));
  EXPECT_EQ(invoke("get_sovel_config")["has_key"], false);
  EXPECT_EQ(invoke("get_sovel_config")["enabled"], true);
}

TEST_F(DecisionSettingsInUse, AnAddressTypedWithoutItsSchemeIsToldTheSchemeRule) {
  auto refused = registry.invoke("save_sovel_config", {{"baseUrl", "localhost:8000"}, {"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Sovel 服务地址必须使用 HTTPS；仅本机 localhost 允许 HTTP（自托管默认场景）");
  EXPECT_EQ(invoke("get_sovel_config")["base_url"], "http://127.0.0.1:8000");
}

}  // namespace
}  // namespace velkor::shell::decision_settings_test
