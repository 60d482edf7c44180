#include "mcp/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/command_registry.hpp"
#include "mcp/pool.hpp"
#include "fake_server.hpp"
#include "mcp/tools.hpp"
#include "tools/registry.hpp"

namespace velkor::mcp {
namespace {

struct CommandsFixture : ::testing::Test {
  std::expected<McpConfig, std::string> config = McpConfig{};
  std::shared_ptr<McpPool> pool = std::make_shared<McpPool>(
      PoolOptions{.limits = {}, .load_config = [this] { return config; }});
  CommandRegistry registry;
  void SetUp() override { register_mcp_commands(registry, pool); }
};

TEST_F(CommandsFixture, ListServersReportsTheMergedEntriesWithoutEnvironments) {
  auto empty = registry.invoke("list_mcp_servers", Json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"servers", Json::array()}}));

  config->servers["b"] = ServerConfig{.command = "node", .args = {"x.js"}, .env = {{"TOKEN", "secret"}}};
  config->servers["a"] = ServerConfig{.command = "npx", .timeout_ms = 5, .auto_start = true};
  auto listed = registry.invoke("list_mcp_servers", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(dump_compact(*listed),
            R"({"servers":[{"key":"a","command":"npx","args":[],"timeout_ms":5,"auto_start":true},)"
            R"({"key":"b","command":"node","args":["x.js"],"timeout_ms":30000,"auto_start":false}]})");

  config = std::unexpected("Failed to parse servers.yaml: bad");
  EXPECT_EQ(registry.invoke("list_mcp_servers", Json::object()).error(), "Failed to parse servers.yaml: bad");
}

TEST_F(CommandsFixture, ListToolsStartsTheServerAndSurvivesItsDeath) {
  config->servers["fake"] = ServerConfig{.command = "python3", .args = {fake_server_script()}};
  EXPECT_FALSE(registry.invoke("list_mcp_tools", Json::object()));  // the server argument is required
  EXPECT_EQ(registry.invoke("list_mcp_tools", Json{{"server", "nope"}}).error(),
            R"(MCP server 'nope' not found in servers.yaml. Available: ["fake"])");

  auto listed = registry.invoke("list_mcp_tools", Json{{"server", "fake"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["result"]["tools"][0]["name"], "echo");
  auto client = pool->find("fake");
  ASSERT_TRUE(client);

  // A server that died is replaced at the next use instead of failing every listing until a tool call.
  ::kill(client->pid(), SIGKILL);
  client->shutdown();
  auto again = registry.invoke("list_mcp_tools", Json{{"server", "fake"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(pool->find("fake"), client);
}

// A server that ends as it starts (a missing key, a wrong path) is named on the MCP page with how it
// ended and what it last wrote to its error stream, whether it ended before it read its first request or
// after it answered it.
TEST(McpServerEnds, TheListingSaysHowAServerThatEndsAtOnceEnded) {
  McpConfig config;
  for (const char* mode : {"gone", "closes"}) {
    config.servers[mode] = ServerConfig{.command = "python3", .args = {fake_server_script()}, .env = {{"FAKE_INIT", mode}}};
  }
  // Its status and last line come when the process has ended, however loaded the machine.
  auto pool = std::make_shared<McpPool>(PoolOptions{.limits = {.exit_report_wait = std::chrono::seconds(60)},
                                                    .load_config = [config] { return std::expected<McpConfig, std::string>(config); }});
  CommandRegistry registry;
  register_mcp_commands(registry, pool);
  for (const char* mode : {"gone", "closes"}) {
    SCOPED_TRACE(mode);
    auto listed = registry.invoke("list_mcp_tools", Json{{"server", mode}});
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().find("exit status 3; last stderr line: missing API token)"), std::string::npos) << listed.error();
    EXPECT_EQ(pool->find(mode), nullptr) << "nothing is pooled";
  }
}

TEST_F(CommandsFixture, RegisteredToolsCallThroughThePool) {
  config->servers["fake"] = ServerConfig{.command = "python3", .args = {fake_server_script()}};
  config->servers["broken"] = ServerConfig{.command = "velkor-no-such-program"};
  tools::ToolRegistry tool_registry;
  const auto errors = register_mcp_tools(tool_registry, pool);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("MCP server 'broken' failed to start"), std::string::npos);
  const auto* def = tool_registry.get("mcp::fake::echo");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->description, "fake echo");
  EXPECT_NE(tool_registry.get("mcp_fake_echo"), nullptr);  // the name the model sees
}

// A tool the model calls waits as long as its server's entry allows (timeout_ms, 30000 by default), not
// the registry's bound for ordinary tools (15 s): a tool that answers after 16 s answers, and one past a
// shorter timeout_ms fails with the text that names it.
TEST_F(CommandsFixture, AToolTheModelCallsWaitsItsServersBoundNotTheRegistrysDefault) {
  config->servers["fake"] = ServerConfig{.command = "python3", .args = {fake_server_script()}};
  config->servers["brief"] = ServerConfig{.command = "python3", .args = {fake_server_script()}, .timeout_ms = 1000};
  tools::ToolRegistry tool_registry;
  ASSERT_TRUE(register_mcp_tools(tool_registry, pool).empty());
  const auto slow = tool_registry.execute("mcp_fake_slow", Json{{"seconds", 16}}, tools::ToolRun{});
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_TRUE(slow->success) << slow->error.value_or("");
  EXPECT_EQ(slow->output.value_or(""), "slept");

  const auto cut = tool_registry.execute("mcp_brief_slow", Json{{"seconds", 30}}, tools::ToolRun{});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(cut->success);
  EXPECT_TRUE(cut->error.value_or("").starts_with("MCP call 'brief::slow' timed out after 1000ms.")) << cut->error.value_or("");
}

}  // namespace
}  // namespace velkor::mcp
