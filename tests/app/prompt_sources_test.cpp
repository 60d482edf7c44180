// What the program keeps about the user and its extensions reaches the system prompt the model server
// receives: the user's principles (and their update once a conversation's prompt is kept), the installed
// skills and the MCP servers of both lists, each read from where the program keeps it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_run_fixture.hpp"
#include "app/run/run_service.hpp"
#include "memory/tenets.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/mock_model_server.hpp"

namespace velkor::app {
namespace {

using app::testing::ApplicationRun;
using velkor::runtime::testing::text_answer;

class PromptSources : public ApplicationRun {
 protected:
  const DataFolder& folder() { return *state->services().folder; }
  // The system prompt of the last request, and the user messages after it.
  std::string system_prompt() {
    const Json messages = Json::parse(server.requests().back().body)["messages"];
    EXPECT_EQ(messages.at(0)["role"], "system");
    return messages.at(0)["content"].get<std::string>();
  }
  std::string last_messages() { return Json::parse(server.requests().back().body)["messages"].dump(); }
  void add_principle(const std::string& content) {
    auto store = memory::TenetStore::open_in(folder().memory());
    memory::Tenet tenet;
    tenet.content = content;
    ASSERT_TRUE(store.add(std::move(tenet)));
  }
};

TEST_F(PromptSources, PrinciplesSkillsAndServersReachTheSystemPrompt) {
  start_service();
  // Nothing kept yet: no principles, no skills, and the MCP section says no server is configured.
  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "你好", .send_id = "p0", .new_session = true}));
  const std::string bare = system_prompt();
  EXPECT_EQ(bare.find("## 用户原则"), std::string::npos);
  EXPECT_EQ(bare.find("## 已安装技能"), std::string::npos);
  EXPECT_NE(bare.find("## MCP 集成"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("已配置"), std::string::npos) << "no server is configured";

  add_principle("回答前先确认文件路径");
  home.dir().write(folder().plugin_root() / "skills/community/colour-notes/skill.json",
                   R"({"name":"colour-notes","version":"1.0.0","display_name":"颜色笔记","description":"记下用户喜欢的颜色",)"
                   R"("author":"me","keywords":["颜色"],"triggers":{"auto_suggest":false,"context_hints":[]},)"
                   R"("data_sources":[],"requires_tools":[],"conflicts":[]})");
  home.dir().write(folder().plugin_root() / "skills/community/colour-notes/SKILL.md", "# 颜色笔记\n");
  home.dir().write(folder().workspace_root() / "plugin/mcp/servers.yaml", "servers:\n  files:\n    command: \"true\"\n");
  home.dir().write(folder().data() / "mcp/servers.local.yaml", "servers:\n  notes:\n    command: \"true\"\n");

  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "开始", .send_id = "p1", .new_session = true}));
  const std::string prompt = system_prompt();
  EXPECT_NE(prompt.find("## 用户原则"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("回答前先确认文件路径"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("## 已安装技能"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- `colour-notes` 颜色笔记 — 记下用户喜欢的颜色"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("已配置 2 个 MCP server：files / notes。"), std::string::npos) << prompt;

  // A principle added while the conversation goes on: the kept prompt stays, the update comes as a message.
  add_principle("不要删除用户的文件");
  push_chat(text_answer("明白"));
  ASSERT_TRUE(runs->submit({.message = "继续", .send_id = "p2"}));
  EXPECT_EQ(system_prompt(), prompt) << "the conversation's prompt is kept byte for byte";
  const std::string messages = last_messages();
  EXPECT_NE(messages.find("用户原则更新"), std::string::npos) << messages;
  EXPECT_NE(messages.find("不要删除用户的文件"), std::string::npos) << messages;
}

}  // namespace
}  // namespace velkor::app
