/*
 * Registers the phone server commands over a host put together by hand and drives them through the
 * registry, as a caller would. The host is the shared state: it holds the runtime, the token, the
 * server slot and the path of the configuration file. The order matters, since the first status
 * needs a host never started and the later checks use the token and port the start gave.
 */
#include "src/commands/mobile_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/command_registry.hpp"
#include "core/command_surface.hpp"
#include "mobile/config.hpp"
#include "mobile/lifecycle.hpp"
#include "support/temp_env.hpp"
#include "utils/runtime.hpp"

namespace velkor::shell {
namespace {

// The six phone server commands match the command list and run the lifecycle with their arguments.
TEST(MobileServerCommands, MatchTheListAndRunTheLifecycle) {
  velkor::testing::TempDir dir;
  Runtime runtime(2);
  ASSERT_TRUE(runtime.start());
  auto host = std::make_shared<mobile::MobileHost>();
  // A plain pointer: the runtime is declared before the host and the registry, so it is destroyed
  // after both.
  host->runtime = &runtime;
  host->token = std::make_shared<RwLocked<std::string>>();
  host->server = std::make_shared<Locked<std::unique_ptr<mobile::MobileServer>>>();
  host->config_path = dir.path() / "mobile_server.json";
  host->lan_probe = "127.0.0.1";
  CommandRegistry registry;
  register_mobile_server_commands(registry, host);

  const auto report = check_command_surface(registry);
  EXPECT_TRUE(report.mismatches.empty()) << fmt::format("{}", fmt::join(report.mismatches, "\n"));
  for (const char* name : {"mobile_server_start", "mobile_server_ensure", "mobile_server_stop", "mobile_server_status",
                           "mobile_token_regenerate", "mobile_password_set"}) {
    EXPECT_TRUE(registry.contains(name)) << name;
    EXPECT_EQ(find_command_surface(name)->owner, 53);
  }

  auto stopped = registry.invoke(std::string("mobile_server_status"), Json::object());
  ASSERT_TRUE(stopped);
  // Compared as text, so key order counts, and so does the difference between an empty token and a
  // null lan_url.
  EXPECT_EQ(stopped->dump(), R"({"running":false,"port":18772,"token":"","lan_url":null,"password_set":false,"listen_all":false})");

  // Port 0 lets the system pick a free port; the configuration must then hold the port answered.
  auto started = registry.invoke(std::string("mobile_server_start"), Json{{"port", 0}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->at("running").get<bool>());
  EXPECT_EQ(mobile::load_config(host->config_path).port, started->at("port").get<std::uint16_t>());

  auto token = registry.invoke(std::string("mobile_token_regenerate"), Json::object());
  ASSERT_TRUE(token);
  EXPECT_NE(*token, started->at("token"));
  // The status tells only that there is a token, never the token itself.
  EXPECT_EQ(registry.invoke(std::string("mobile_server_status"), Json::object())->at("token"),
            mobile::masked_token(token->get<std::string>()));
  EXPECT_EQ(mobile::masked_token(token->get<std::string>()).find(token->get<std::string>()), std::string::npos);
  // An empty token stays empty, as in the first status above.
  EXPECT_EQ(mobile::masked_token(""), "");

  // Six letters without a digit are refused.
  EXPECT_EQ(registry.invoke(std::string("mobile_password_set"), Json{{"password", "abcdef"}}).error(),
            "密码需同时包含字母和数字");
  // 70000 is above 65535, the highest TCP port.
  EXPECT_FALSE(registry.invoke(std::string("mobile_server_start"), Json{{"port", 70000}}));

  auto stop = registry.invoke(std::string("mobile_server_stop"), Json::object());
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->is_null());
  // Stopping also writes the disabled state to the file, not only to memory.
  EXPECT_FALSE(mobile::load_config(host->config_path).enabled);
  runtime.stop();
}

}  // namespace
}  // namespace velkor::shell
