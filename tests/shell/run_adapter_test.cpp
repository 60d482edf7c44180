// The window's command adapter reaches the same run service every other front end calls.

#include <gtest/gtest.h>

#include "support/leader_conversation.hpp"

#include "app/app_run_fixture.hpp"
#include "core/command_registry.hpp"
#include "src/commands/run_commands.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

using shell::testing::ApplicationRun;

TEST_F(ApplicationRun, TheWindowsSendCommandRunsTheSameService) {
  start_service();
  script_model();
  CommandRegistry commands;
  run::register_run_commands(commands, runs);

  auto answer = commands.invoke("send_message_cmd", Json{{"message", "下载目录里有多少文件？"}, {"sendId", "w2"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("message"), "下载目录里有 17 个文件。");
  EXPECT_EQ(tool_runs.load(), 1);
  // The command's run is the service's: its conversation and its busy state are the ones the service holds.
  EXPECT_TRUE(velkor::testing::leader_conversation_id(state->agents()));
  ASSERT_TRUE(runs->chat_history());
  EXPECT_EQ(runs->chat_history()->back().content, "下载目录里有 17 个文件。");
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace velkor::shell
