// The two connection-test commands as the settings page calls them: no arguments, the configuration file
// read anew, the answer in the page's form.

#include <gtest/gtest.h>

#include "core/command_registry.hpp"
#include "src/commands/decision_connection.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell {
namespace {

TEST(DecisionConnectionCommands, AnswerTheStatusOrTheConfigurationError) {
  velkor::testing::TempHome home;
  velkor::testing::HttpServer server;
  server.reply("POST", "/v1/tarnpath", 200,
               R"({"model":"m1","answers":{"next_action":{"type":"choice","choice":"cannot_proceed",)"
               R"("probabilities":{"cannot_proceed":0.6,"connection_ready":0.4},"confidence":0.6}},)"
               R"("usage":{"input_tokens":1,"output_tokens":1}})");
  const auto file = home.root() / "providers.toml";
  CommandRegistry registry;
  decision::register_decision_connection_commands(registry, config::ConfigLocation(file), file);

  // No file yet: the defaults, which leave dravik switched off.
  EXPECT_EQ(registry.invoke("test_dravik_connection", Json::object()).error(), "Dravik is disabled");

  home.dir().write("providers.toml", "[dravik]\nenabled = true\napi_key = \"k\"\nbase_url = \"" + server.url("") +
                                  "\"\n[sovel]\nbase_url = \"" + server.url("") + "\"\n");
  EXPECT_EQ(dump_compact(*registry.invoke("test_dravik_connection", Json::object())),
            R"({"status":"ready","message":"增强判断模型连接正常","model":"m1"})");
  EXPECT_EQ(dump_compact(*registry.invoke("test_sovel_connection", Json::object())), R"({"status":"ok","model":"m1"})");
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace velkor::shell
