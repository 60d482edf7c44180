// What the program keeps about the user and its extensions reaches the system prompt the model server
// receives: the user's principles (and their update once a conversation's prompt is kept), the installed
// skills and the MCP servers of both lists, each read from where the program keeps it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "annotation/commands.hpp"
#include "annotation/store.hpp"
#include "app/app_run_fixture.hpp"
#include "app/relation_commands.hpp"
#include "app/run/run_service.hpp"
#include "core/command_registry.hpp"
#include "memory/tenets.hpp"
#include "runtime/runtime_fixture.hpp"
#include "skill/registry.hpp"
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
  // The skill colour-notes, installed in the skill folder `skills`.
  void add_skill(const std::filesystem::path& skills) {
    home.dir().write(skills / "community/colour-notes/skill.json",
                     R"({"name":"colour-notes","version":"1.0.0","display_name":"颜色笔记","description":"记下用户喜欢的颜色",)"
                     R"("author":"me","keywords":["颜色"],"triggers":{"auto_suggest":false,"context_hints":[]},)"
                     R"("data_sources":[],"requires_tools":[],"conflicts":[]})");
    home.dir().write(skills / "community/colour-notes/SKILL.md", "# 颜色笔记\n");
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
  add_skill(folder().plugin_root() / "skills");
  home.dir().write(folder().plugin_root() / "mcp/servers.yaml", "servers:\n  files:\n    command: \"true\"\n");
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

  // The update is the program's word to the model, not the user's: the conversation the window shows, now
  // and after a restart, holds the user's own questions only.
  const auto user_words = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Json>) {
        if (r.at("role") == "user") out.push_back(r.at("content").template get<std::string>());
      } else if (r.role == "user") {
        out.push_back(r.content);
      }
    }
    return out;
  };
  const std::vector<std::string> asked{"开始", "继续"};
  auto live = runs->chat_history();
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(user_words(*live), asked);
  restart();
  auto resumed = state->conversations().shelf()->resume_latest_session();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(user_words(Json(*resumed)), asked);
}

// The workflow designer's conversations read the same sources: a principle the user keeps, an installed
// skill and the configured MCP servers stand in its system prompt, and a principle added while its
// conversation goes on comes to it as the update message.
TEST_F(PromptSources, PrinciplesSkillsAndServersReachTheWorkflowDesignersSystemPrompt) {
  start_service();
  add_principle("工作流先验证再执行");
  add_skill(folder().plugin_root() / "skills");
  home.dir().write(folder().plugin_root() / "mcp/servers.yaml", "servers:\n  files:\n    command: \"true\"\n");

  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "设计一个备份流程", .mode = "workflow", .send_id = "wf1", .new_session = true}));
  const std::string prompt = system_prompt();
  for (const char* shown : {"## 用户原则", "工作流先验证再执行", "- `colour-notes` 颜色笔记 — 记下用户喜欢的颜色",
                            "已配置 1 个 MCP server：files。"}) {
    EXPECT_NE(prompt.find(shown), std::string::npos) << shown;
  }

  add_principle("不要删除用户的文件");
  push_chat(text_answer("明白"));
  ASSERT_TRUE(runs->submit({.message = "继续", .mode = "workflow", .send_id = "wf2"}));
  const std::string messages = last_messages();
  EXPECT_NE(messages.find("用户原则更新"), std::string::npos);
  EXPECT_NE(messages.find("不要删除用户的文件"), std::string::npos);
}

// The model is told where the knowledge documents, skills and workflows are: the folders the program reads
// them from, in the plugin root the environment names, whatever that folder is called.
TEST_F(PromptSources, TheFoldersThePromptNamesAreTheOnesTheProgramReads) {
  const auto addons = home.root() / "addons";
  home.env().set("VELKOR_PLUGIN_DIR", addons.string());
  state->stop();
  state = make_state();
  start_service();
  ASSERT_EQ(folder().plugin_root(), addons);

  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "你好", .send_id = "f0", .new_session = true}));
  const std::string prompt = system_prompt();
  const auto named = [&](const std::string& label) {
    const auto at = prompt.find("\n" + label + ": ");
    if (at == std::string::npos) return std::filesystem::path();
    const auto from = at + label.size() + 3;
    return std::filesystem::path(prompt.substr(from, prompt.find('\n', from) - from));
  };
  const struct {
    const char* label;
    std::filesystem::path read_from;
  } rows[] = {
      {"知识库目录", folder().knowledge_docs_root()},
      {"技能目录", skill::default_skill_folders(folder().plugin_root()).builtin.parent_path()},
      {"工作流目录", folder().plugin_root() / "workflows"},
  };
  for (const auto& row : rows) EXPECT_EQ(named(row.label), row.read_from) << row.label << "\n" << prompt;

  // A skill put where the prompt says skills are is one the next conversation lists.
  const auto skills = named("技能目录");
  add_skill(skills);
  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "开始", .send_id = "f1", .new_session = true}));
  EXPECT_NE(system_prompt().find("- `colour-notes` 颜色笔记 — 记下用户喜欢的颜色"), std::string::npos) << system_prompt();
}

// What the leader wrote to the project's memory journal in one conversation (through the real tool, in a
// real run) opens the next one: the newest entry stands in the new session's system prompt, also when it
// has the most content the tool keeps (2000 bytes), which with its signature is more characters than the
// prompt gives the journal. Three-byte characters make a full entry of far fewer characters.
TEST_F(PromptSources, TheNewestJournalEntryOpensTheNextConversation) {
  start_with(run::RunOptions{});
  const auto repeated = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const struct {
    const char* name;
    std::string content;
    std::string shown;  // found in the next conversation's prompt
  } entries[] = {
      {"three-byte characters, 1996 bytes", "## 决定\n" + repeated("记", 662), "## 决定\n" + repeated("记", 662)},
      {"ASCII, 2000 bytes", "## Decision\n" + repeated("x", 1988), "## Decision\n" + repeated("x", 1900)},
  };
  int n = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    push_chat(velkor::runtime::testing::tool_answer(
        {velkor::runtime::testing::call("m" + std::to_string(n), "leader_memory_update", Json{{"content", e.content}}.dump())}));
    push_chat(text_answer("记下了"));
    ASSERT_TRUE(runs->submit({.message = "记一下", .send_id = "w" + std::to_string(n), .new_session = true}));
    const std::string written = Json::parse(server.requests().back().body)["messages"].dump();
    EXPECT_NE(written.find("Memory appended"), std::string::npos) << written;

    push_chat(text_answer("好的"));
    ASSERT_TRUE(runs->submit({.message = "继续上次的工作", .send_id = "r" + std::to_string(n++), .new_session = true}));
    const std::string prompt = system_prompt();
    const auto section = prompt.find("## Leader Memory Update (跨会话传递)\n[");
    ASSERT_NE(section, std::string::npos) << prompt.substr(0, 400);
    EXPECT_NE(prompt.find(e.shown, section), std::string::npos);
  }
}

// The identity the user saved (the identity page's set_relation) is who the leader is at its next
// request, whichever entry the message came from: the window's (which brings the page's names but no
// persona) and an entry that brings no identity at all (the phone, a hand-off).
TEST_F(PromptSources, TheSavedIdentityReachesTheLeadersSystemPrompt) {
  start_service();
  CommandRegistry commands;
  relation::register_relation_commands(commands, config_file, state->phone());
  auto saved = commands.invoke(std::string("set_relation"),
                               Json{{"relation", {{"assistantName", "小K"}, {"userLabel", "老板"}, {"persona", "说话简短，先给结论"}}}});
  ASSERT_TRUE(saved) << saved.error();

  struct Case {
    const char* entry;
    std::optional<agent::RelationConfig> brought;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"window", agent::RelationConfig{.assistant_name = "小K", .user_label = "老板"}, std::nullopt},
      {"phone", std::nullopt, "mobile"},
      {"hand-off", std::nullopt, "handoff"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    push_chat(text_answer("好的"));
    auto sent = runs->submit({.message = "你好", .relation = c.brought, .send_id = "id" + std::to_string(n++),
                              .source = c.source, .new_session = true});
    ASSERT_TRUE(sent) << sent.error().text;
    const std::string prompt = system_prompt();
    EXPECT_NE(prompt.find("你是 小K，"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("老板的AI智慧协作伙伴"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("## Soul\n\n\n**人格设定（Persona）**：说话简短，先给结论"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Velkor 桌面应用上，用户的"), std::string::npos) << "the default label is gone";
  }

  // A turn that fails and is retried: the resumed turn's runtime is built again, as the same assistant.
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::json(401, R"({"error":{"message":"key refused","type":"invalid_request_error"}})"));
  auto failed = runs->submit({.message = "会失败", .relation = agent::RelationConfig{.assistant_name = "小K", .user_label = "老板"},
                              .send_id = "fails", .new_session = true});
  ASSERT_TRUE(failed) << failed.error().text;
  ASSERT_FALSE(failed->reply.success);
  push_chat(text_answer("好的"));
  auto retried = runs->retry();
  ASSERT_TRUE(retried) << retried.error().text();
  ASSERT_TRUE(retried->success) << retried->message;
  EXPECT_NE(system_prompt().find("你是 小K，"), std::string::npos) << system_prompt();
  EXPECT_NE(system_prompt().find("**人格设定（Persona）**：说话简短，先给结论"), std::string::npos);

  // A later save on the page (names only: the page has no persona field) is what the next conversation meets.
  ASSERT_TRUE(commands.invoke(std::string("set_relation"), Json{{"relation", {{"assistantName", "阿福"}, {"userLabel", "小王"}}}}));
  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "你好", .relation = agent::RelationConfig{.assistant_name = "阿福", .user_label = "小王"},
                            .send_id = "after-save", .new_session = true}));
  const std::string prompt = system_prompt();
  EXPECT_NE(prompt.find("你是 阿福，"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("小王的AI智慧协作伙伴"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("## Soul"), std::string::npos) << "the page's save cleared the persona";

  // The saved identity outlives the program, though it was started with a model configuration of its own
  // (as `--config` starts it): the next start reads what the page saved, and a phone's message meets it.
  restart();
  push_chat(text_answer("好的"));
  ASSERT_TRUE(runs->submit({.message = "你好", .send_id = "after-restart", .source = "mobile", .new_session = true}));
  const std::string restarted = system_prompt();
  EXPECT_NE(restarted.find("你是 阿福，"), std::string::npos) << restarted;
  EXPECT_NE(restarted.find("小王的AI智慧协作伙伴"), std::string::npos) << restarted;
}

// An annotation the user keeps in the window's list (add_annotation, as the 批注 dialog saves it) reaches the
// turn whose message names its keyword or one of its further keywords, in any letter case: the user message
// the model receives leads with the annotation's line. A conversation is told each annotation once.
TEST_F(PromptSources, AnAnnotationReachesTheTurnThatNamesIt) {
  start_service();
  CommandRegistry commands;
  annotation::register_annotation_commands(commands, annotation::AnnotationStore(*state->services().annotations));
  auto added = commands.invoke(std::string("add_annotation"),
                               Json{{"keyword", "周报"}, {"description", "周报模板在 ~/docs/weekly.md"}, {"keywords", {"Weekly"}}});
  ASSERT_TRUE(added) << added.error();
  const auto last_user = [this] {
    const Json messages = Json::parse(server.requests().back().body)["messages"];
    return messages.back()["content"].dump();
  };
  const std::string line = "[相关标注: 周报] 周报模板在 ~/docs/weekly.md";

  const struct {
    const char* message;
    bool new_session;
    bool told;
  } turns[] = {{"帮我写本周的周报", true, true},
               {"再改一下周报的结尾", false, false},
               {"write the WEEKLY report", true, true},
               {"今天天气如何", true, false}};
  int n = 0;
  for (const auto& t : turns) {
    SCOPED_TRACE(t.message);
    push_chat(text_answer("好的"));
    auto sent = runs->submit({.message = t.message, .send_id = "a" + std::to_string(n++), .new_session = t.new_session});
    ASSERT_TRUE(sent) << sent.error().text;
    const std::string user = last_user();
    EXPECT_NE(user.find(t.message), std::string::npos) << user;
    EXPECT_EQ(user.find(line) != std::string::npos, t.told) << user;
  }
}

}  // namespace
}  // namespace velkor::app
