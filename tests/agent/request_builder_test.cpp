/*
 * Pins what a ReactAgent puts into a model request and what it logs around the call. The
 * BuildRequest tests follow state that build_request leaves or uses between calls: the tool list
 * cached on first use and the pending notice of a model switch, which model_call_succeeded
 * settles. The CrossSessionContext tests fill a temporary database and journal folder and compare
 * the assembled text. The LlmDiagnostics tests capture stderr around the diagnostic methods.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_state.hpp"
#include "prompt_test_env.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"

namespace velkor::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeClient;
using testing::PromptEnv;

// The default names are given out of order, so a test can tell the registry's order by name from
// the order of registration.
ReactAgent agent_with_tools(std::vector<std::string> tool_names = {"b_tool", "a_tool"}) {
  AgentConfig c;
  c.provider = "minimax";
  c.model = "MiniMax-M2";
  return ReactAgent(c, std::make_shared<FakeClient>(c.provider, c.model), testing::registry_of(tool_names));
}

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.function.name);
  return out;
}

TEST(BuildRequest, CarriesSessionToolsAndThePromptStreaming) {
  ReactAgent agent = agent_with_tools();
  agent.session.push_user("你好");
  const MessageRequest r = agent.build_request("SYSTEM");
  EXPECT_EQ(r.model, "MiniMax-M2");
  EXPECT_EQ(r.merged_system, "SYSTEM");
  EXPECT_TRUE(r.stream);
  // The prompt travels in merged_system alone; the separate system field and the two tuning values
  // stay unset.
  EXPECT_FALSE(r.system || r.max_tokens || r.temperature);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0]["role"], "user");
  ASSERT_TRUE(r.tools);
  EXPECT_EQ(names(*r.tools), (std::vector<std::string>{"a_tool", "b_tool"})) << "the registry's order (by name)";
  // The first build also fills the agent's cache, with the same list that was sent.
  EXPECT_EQ(agent.tool_schema_cache, r.tools);
}

TEST(BuildRequest, ToolListIsFixedForTheSessionOnceCached) {
  ReactAgent agent = agent_with_tools();
  (void)agent.build_request("S");
  // Registered after the first build has filled the cache, so it must not appear in the next
  // request.
  agent.tools.register_tool(testing::tool_entry("late_tool"));
  EXPECT_EQ(names(*agent.build_request("S").tools), (std::vector<std::string>{"a_tool", "b_tool"}));
}

TEST(BuildRequest, WhitelistFiltersAndAnEmptyResultIsCachedToo) {
  ReactAgent agent = agent_with_tools({"a", "b", "c"});
  // The whitelist only selects: it names c before a, and the request still lists a before c.
  agent.tool_whitelist = std::vector<std::string>{"c", "a"};
  EXPECT_EQ(names(*agent.build_request("S").tools), (std::vector<std::string>{"a", "c"}));

  // Needs a fresh agent, because the first one's tool list is already fixed by its cache.
  ReactAgent none = agent_with_tools({"a", "b"});
  none.tool_whitelist = std::vector<std::string>{"zzz"};
  const auto r = none.build_request("S");
  ASSERT_TRUE(r.tools);
  EXPECT_TRUE(r.tools->empty());
  // A cache that holds an empty list differs from one not filled yet: a whitelist that matches
  // nothing is a settled result too.
  ASSERT_TRUE(none.tool_schema_cache);
  EXPECT_TRUE(none.tool_schema_cache->empty());
}

TEST(BuildRequest, ModelNoticeIsSentUntilACallSucceedsAndNeverStored) {
  ReactAgent agent = agent_with_tools();
  agent.session.push_user("q");
  agent.queue_model_notice("deepseek", "deepseek-chat");
  const auto first = agent.build_request("S");
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[1], (Json{{"role", "user"}, {"content", "当前模型已切换至 deepseek-chat（provider: deepseek）"}}));
  // The notice was appended to the request's copy of the messages; the session still holds only
  // the question.
  EXPECT_EQ(agent.session.messages.size(), 1u);
  EXPECT_EQ(agent.build_request("S").messages.size(), 2u) << "a call that did not succeed leaves the notice pending";
  agent.model_call_succeeded();
  EXPECT_EQ(agent.announced_model, (ModelPair{"deepseek", "deepseek-chat"}));
  EXPECT_EQ(agent.build_request("S").messages.size(), 1u) << "the notice belongs to one successful request";
  agent.model_call_succeeded();
  EXPECT_EQ(agent.announced_model, (ModelPair{"deepseek", "deepseek-chat"})) << "a call without a notice announces nothing";

  // deepseek-chat is the model already announced, so queueing it again after kimi brings the agent
  // back to where it was and cancels the pending notice.
  agent.queue_model_notice("kimi", "k2");
  agent.queue_model_notice("deepseek", "deepseek-chat");
  EXPECT_EQ(agent.build_request("S").messages.size(), 1u) << "switched back before the request: no notice";
}

struct MemoryEnv : PromptEnv {
  // Declared before the database, so the folder exists when the database gets its path and is
  // removed only after the database is gone. The base class is built first of all, which lets
  // memory_dir below use its home.
  velkor::testing::TempDir db_dir;
  std::unique_ptr<store::Database> db;
  fs::path memory_dir = home.data_home() / "velkor" / "runtime" / "memory";

  MemoryEnv() : db(std::make_unique<store::Database>(store::DatabaseOptions{.path = db_dir.path() / "velkor.db"})) {}

  void add_distill(std::string id, std::string intent, std::string summary, std::uint64_t at) {
    auto e = memory::MemoryEntry::create(std::move(id), "old-session", "t0", memory::AgentType::Leader,
                                         memory::MemoryKind::Distill);
    e.intent = std::move(intent);
    e.summary = std::move(summary);
    // Set by hand because the context lists the newest entries first; entries created within one
    // test could otherwise share a time.
    e.wall_clock_ms = at;
    // A failed ASSERT leaves only this helper, not the calling test, and it compiles only because
    // the function returns void.
    ASSERT_TRUE(store::insert_entry(*db, e));
  }
};

TEST(CrossSessionContext, NothingToTellWithoutSessionGivesNothing) {
  MemoryEnv env;
  ReactAgent agent = agent_with_tools();
  agent.database = env.db.get();
  agent.prompt_services = env.services;
  // The test writes no journal and no entries. Without a session id nothing is left to say; with
  // one, the navigation section alone appears, and it names the journal's path all the same.
  EXPECT_EQ(agent.load_cross_session_context(std::nullopt), std::nullopt);
  const std::string journal = (env.memory_dir / "default.md").string();
  EXPECT_EQ(agent.load_cross_session_context("sess-1"),
            "## 记忆导航\n- 当前 session id：sess-1（memory_session_context 精查本会话细节）\n- 更多记忆摘要：read " + journal +
                "（记忆日志全文，工作记忆）");
}

TEST(CrossSessionContext, JournalTailDistilledTitlesAndOtherProjects) {
  MemoryEnv env;
  ReactAgent agent = agent_with_tools();
  agent.database = env.db.get();
  agent.prompt_services = env.services;
  fs::create_directories(env.memory_dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // agent reads it. "preamble" stands before the first dated entry and is missing from the
  // expected context.
  std::ofstream(env.memory_dir / "default.md") << "preamble\n[2024-01-01] 旧决定\n\n[2024-02-01] 新决定\n";

  const std::string long_summary(150, 's');
  env.add_distill("d-old", "这是最早的一条提炼标题", "x", 1000);  // the sixth newest: left out
  // This intent is not used as a title; the summary takes its place, cut from 150 to 100
  // characters.
  env.add_distill("d-head", "# 标题行", long_summary, 2000);
  env.add_distill("d-short", "短标题", "短标题的摘要", 3000);  // 9 bytes: too short to be a title
  // Fills one of the five places but gives no line, since title and summary are both empty. That
  // is why four titles are expected and d-old does not move up.
  env.add_distill("d-empty", "", "", 4000);
  env.add_distill("d-title", "一个足够长的会话标题", "摘要", 5000);
  env.add_distill("d-new", "最新的会话提炼标题", "y", 6000);

  // Eleven other projects' journals, each newer than the last; the eight newest are listed.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 11; ++i) {
    const auto p = env.memory_dir / ("proj-" + std::to_string(i) + ".md");
    std::ofstream(p) << "[x] y\n";
    // Set explicitly because files written in quick succession may get equal times. The newest,
    // ten minutes after the base, still lies in the past.
    fs::last_write_time(p, base + std::chrono::minutes(i));
  }

  const auto context = agent.load_cross_session_context("S1");
  ASSERT_TRUE(context);
  std::string expected =
      "## Leader Memory Update (跨会话传递)\n[2024-01-01] 旧决定\n\n[2024-02-01] 新决定\n\n"
      "## 历史对话提炼（标题可用于检索，LLM自查）\n"
      "- 最新的会话提炼标题 (ID: d-new)\n"
      "- 一个足够长的会话标题 (ID: d-title)\n"
      "- 短标题的摘要 (ID: d-short)\n"
      "- " + std::string(100, 's') + " (ID: d-head)\n\n"
      "## 记忆导航\n- 当前 session id：S1（memory_session_context 精查本会话细节）\n- 更多记忆摘要：read " +
      (env.memory_dir / "default.md").string() + "（记忆日志全文，工作记忆）\n\n- 其它项目记忆（跨话题切换时 read 对应文件恢复项目感知）：";
  // Runs from the newest journal down to the eighth, so proj-2, proj-1 and proj-0 are left out.
  for (int i = 10; i >= 3; --i) {
    expected += "\n  - proj-" + std::to_string(i) + ": " + (env.memory_dir / ("proj-" + std::to_string(i) + ".md")).string();
  }
  EXPECT_EQ(*context, expected);
}

TEST(LlmDiagnostics, PreCallLinesOnlyForAMixOfReasoning) {
  ReactAgent agent = agent_with_tools();
  const Json user = {{"role", "user"}, {"content", "q"}};
  const Json with_rc = {{"role", "assistant"}, {"content", "a"}, {"reasoning_content", "r"}};
  // The array is empty, yet the expected line says tc=Y: the presence of the key is what counts.
  const Json with_tc = {{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array()}};

  ::testing::internal::CaptureStderr();
  // In this list every assistant message has reasoning and in the next none has, so neither is a
  // mix and nothing is logged.
  agent.emit_pre_llm_diag({user, with_rc, with_rc});
  agent.emit_pre_llm_diag({user, with_tc});
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("// diag"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // The logged index counts all messages from zero, user messages included, so the assistant
  // messages are 1 and 3.
  agent.emit_pre_llm_diag({user, with_rc, user, with_tc});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[EXEC] // diag: api_msg[1] asst rc=Y tc=N"), std::string::npos) << log;
  EXPECT_NE(log.find("[EXEC] // diag: api_msg[3] asst rc=N tc=Y"), std::string::npos) << log;
  EXPECT_EQ(log.find("api_msg[0]"), std::string::npos);
}

TEST(LlmDiagnostics, PostCallLineCountsReasoningAndToolCalls) {
  ReactAgent agent = agent_with_tools();
  using session::ContentBlock;
  ::testing::internal::CaptureStderr();
  agent.emit_post_llm_diag(1, {ContentBlock::text("plain")});
  // The expected 6 is the UTF-8 length of the first reasoning, two characters of three bytes each;
  // the 16 of the later one are not added. Tool calls are counted over all blocks, which gives 2.
  agent.emit_post_llm_diag(4, {ContentBlock::text("a", "思考"), ContentBlock::tool_use("c1", "t", Json::object()),
                               ContentBlock::text("b", "longer reasoning"),
                               ContentBlock::tool_use("c2", "t", Json::object())});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[EXEC] // reasoning: 6 chars, 2 tool_calls (iter 4)"), std::string::npos) << log;
  EXPECT_EQ(log.find("(iter 1)"), std::string::npos);
}

}  // namespace
}  // namespace velkor::agent
