// Memory entries stored by the program (a run's turn, and an entry with every field filled), the program
// stopped and started again over the same database, and each search reading them back field by field:
// the full-text search (through the word index saved beside the database), the filtered and tag searches,
// the recent list, each kept to the active project unless asked for all, and the model's memory_search
// tool, whose answer the next request carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_run_fixture.hpp"
#include "app/run/run_service.hpp"
#include "runtime/runtime_fixture.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "store/store_fixture.hpp"
#include "support/leader_conversation.hpp"
#include "support/mock_model_server.hpp"
#include "utils/utf8.hpp"

namespace velkor::app {
namespace {

using app::testing::ApplicationRun;
using memory::AgentType;
using memory::MemoryEntry;
using memory::MemoryKind;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;

class MemoryRestart : public ApplicationRun {
 protected:
  store::Database& db() { return *state->services().database; }
  // The program started with the tools it composes itself and its word index built (or read back) beside
  // the database.
  void start_with_word_index() {
    run::RunOptions options;
    start_with(std::move(options));
    db().start_fts_index_build();
    ASSERT_TRUE(db().wait_fts_index_ready(std::chrono::seconds(60)));
  }
  // The program ended and started again over the same database file.
  void restart_with_word_index() {
    state->stop();
    runs.reset();
    state.reset();
    state = make_state();
    start_with_word_index();
  }
  // Ids of the entries found, in the order found.
  template <typename Found>
  static std::vector<std::string> ids(const Found& found) {
    std::vector<std::string> out;
    for (const auto& e : found) {
      if constexpr (std::is_same_v<std::decay_t<decltype(e)>, store::ScoredEntry>) {
        out.push_back(e.entry.id);
      } else {
        out.push_back(e.id);
      }
    }
    return out;
  }
  // An entry of every field, its texts about the user's colour.
  static MemoryEntry full_entry(const std::string& id, const std::string& session_id) {
    MemoryEntry e = MemoryEntry::create(id, session_id, "t1", AgentType::Exec, MemoryKind::Pattern);
    store::testing::fill_every_field(e);
    e.agent_type = AgentType::Exec;
    e.goal_type = "general";
    e.tags = {"颜色偏好", "check_pattern", "a b"};
    e.intent = "记住用户喜欢的颜色";
    e.summary = "用户最喜欢蓝色，回答颜色问题时先说蓝色";
    e.custom_agent_id.reset();
    e.wall_clock_ms = 1'700'000'123'456;
    e.created_at = "2023-11-14T22:15:23.456Z";
    return e;
  }
};

TEST_F(MemoryRestart, EntriesStoredBeforeARestartAreFoundFieldByFieldAfterIt) {
  const auto project = home.root() / "work" / "colours";
  const auto elsewhere = home.root() / "work" / "elsewhere";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(elsewhere);
  choose_project(project);
  start_with_word_index();

  // The run's turn is kept as a conversation entry of its session.
  push_chat(text_answer("记住了：你最喜欢蓝色。"));
  auto told = runs->submit({.message = "我最喜欢的颜色是蓝色", .send_id = "m1"});
  ASSERT_TRUE(told && told->reply.success) << (told ? told->reply.message : told.error().text);
  const auto session = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(session);
  // Stored once the answer went (on a task of its own).
  Result<std::vector<MemoryEntry>> turn = std::vector<MemoryEntry>();
  ASSERT_TRUE(velkor::testing::wait_until(
      [&] {
        turn = store::get_entries_by_session(db(), *session);
        return !turn || !turn->empty();
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(turn) << turn.error().to_string();
  ASSERT_EQ(turn->size(), 1u);
  const MemoryEntry conversation = turn->front();
  EXPECT_EQ(conversation.kind, MemoryKind::Conversation);
  EXPECT_EQ(conversation.agent_type, AgentType::Leader);
  EXPECT_EQ(conversation.turn_id, "t1");
  EXPECT_EQ(conversation.user_message, "我最喜欢的颜色是蓝色");
  EXPECT_EQ(conversation.assistant_message, "记住了：你最喜欢蓝色。");
  EXPECT_TRUE(conversation.success);

  // An entry with every field filled, in this project; one of another project; one of a custom agent.
  const MemoryEntry full = full_entry("full-1", *session);
  ASSERT_TRUE(store::insert_entry(db(), full));
  choose_project(elsewhere);
  ASSERT_TRUE(store::insert_entry(db(), full_entry("other-project", "session-elsewhere")));
  choose_project(project);
  MemoryEntry agents = full_entry("custom-agent", *session);
  agents.custom_agent_id = "agent-7";
  agents.wall_clock_ms -= 1000;
  ASSERT_TRUE(store::insert_entry(db(), agents));

  restart_with_word_index();

  auto read_back = store::get_entry_by_id(db(), "full-1");
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, full);
  auto scored = store::search_entries_scored(db(), "蓝色", 10, std::nullopt, true, false);
  ASSERT_TRUE(scored) << scored.error().to_string();
  EXPECT_EQ(ids(*scored).size(), 2u) << "this project's entries of no custom agent";
  for (const auto& found : *scored) {
    EXPECT_EQ(found.entry, found.entry.id == "full-1" ? full : conversation) << found.entry.id;
  }
  auto everywhere = store::search_entries_scored(db(), "蓝色", 10, std::nullopt, true, true);
  ASSERT_TRUE(everywhere);
  const auto everywhere_ids = ids(*everywhere);
  EXPECT_EQ(std::ranges::count(everywhere_ids, "other-project"), 1) << "all projects";
  EXPECT_EQ(std::ranges::count(everywhere_ids, "custom-agent"), 0) << "another agent's entry";

  store::EntryFilter by_tag;
  by_tag.tags = std::vector<std::string>{"颜色"};
  auto tagged = store::search_entries_filtered(db(), by_tag);
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  ASSERT_EQ(ids(*tagged), std::vector<std::string>{"full-1"});
  EXPECT_EQ(tagged->front(), full);
  store::EntryFilter by_query;
  by_query.query = "蓝色";
  by_query.kind = MemoryKind::Conversation;
  auto queried = store::search_entries_filtered(db(), by_query);
  ASSERT_TRUE(queried);
  ASSERT_EQ(ids(*queried), std::vector<std::string>{conversation.id});
  EXPECT_EQ(queried->front(), conversation);
  auto recent = store::recent_entries(db(), 10, std::nullopt, {MemoryKind::TaskTrace}, false);
  ASSERT_TRUE(recent);
  // The turn is the newest; the custom agent's entry is listed too (recent entries keep every agent's).
  EXPECT_EQ(ids(*recent), (std::vector<std::string>{conversation.id, "full-1", "custom-agent"}));

  // The model asks its memory: the answer names the turn and both of this project's entries' texts.
  push_chat(tool_answer({call("s1", "memory_search", R"({"query":"蓝色"})")}));
  push_chat(text_answer("你最喜欢蓝色。"));
  auto asked = runs->submit({.message = "我最喜欢什么颜色？", .send_id = "m2", .new_session = true});
  ASSERT_TRUE(asked && asked->reply.success) << (asked ? asked->reply.message : asked.error().text);
  const Json messages = Json::parse(server.requests().back().body)["messages"];
  std::string answer;
  for (const auto& m : messages) {
    if (m["role"] == "tool" && m["tool_call_id"] == "s1") answer = m["content"].get<std::string>();
  }
  EXPECT_NE(answer.find("[" + *session + "]#t1"), std::string::npos) << answer;
  EXPECT_NE(answer.find(full.summary), std::string::npos) << answer;
  EXPECT_NE(answer.find(conversation.summary), std::string::npos) << answer;
  EXPECT_NE(answer.find("#颜色偏好"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("session-elsewhere"), std::string::npos) << answer;
}

// A conversation entry an older version stored with no intent and no summary is not in the word index by
// its messages; the start-up fills both from its messages, so a search finds it.
TEST_F(MemoryRestart, AnOlderVersionsConversationEntryIsFoundOnceTheStartUpIndexedIt) {
  MemoryEntry old = MemoryEntry::create("old-1", "old-session", "t1", AgentType::Leader, MemoryKind::Conversation);
  old.user_message = "紫色的窗帘配什么颜色的沙发" + std::string(150, 'x');
  old.assistant_message = "浅灰色的沙发最稳妥。";
  ASSERT_TRUE(store::insert_entry(db(), old));
  auto before = store::search_entries_scored(db(), "窗帘", 10, std::nullopt, true, true);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty()) << "only intent, summary, tags, pattern and output are indexed";

  start_with_word_index();
  auto found = store::search_entries_scored(db(), "窗帘", 10, std::nullopt, true, true);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(ids(*found), std::vector<std::string>{"old-1"});
  EXPECT_EQ(found->front().entry.intent, std::string(velkor::take_chars(old.user_message, 100)));
  EXPECT_EQ(found->front().entry.summary, old.assistant_message);
}

}  // namespace
}  // namespace velkor::app
