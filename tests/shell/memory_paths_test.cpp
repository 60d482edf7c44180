// What the user keeps on the memory, tenet, knowledge, skill and custom agent pages reaches the model: each
// value is given through the window's own commands, stored, the program started again over the same files,
// and read back where the model reads it (the system prompt, a tool's result) and where the page reads it,
// field by field. The model is the loopback server speaking the real streaming protocol; the tools are the
// leader profile's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include "app/app_run_fixture.hpp"
#include "core/command_registry.hpp"
#include "security/injection.hpp"
#include "src/commands.hpp"
#include "store/memory.hpp"
#include "support/leader_conversation.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"
#include "utils/data_folder.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using shell::testing::ApplicationRun;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PagePaths : public ApplicationRun {
 protected:
  // The run service with the leader profile's tools and the window's commands over the same application.
  void start() {
    start_with(app::run::RunOptions{});
    page = std::make_unique<CommandRegistry>();
    register_application_commands(*page, state->services(), state->model(), state->signals(), state->inbox(),
                                  state->agents(), state->runs(), state->automation(), state->workflows(),
                                  state->phone(), state->conversations(), state->approvals(), state->hidden_agents());
  }
  // The program ended and started again over the same database, folders and files.
  void restart_program() {
    page.reset();
    state->stop();
    runs.reset();
    state.reset();
    state = make_state();
    start();
  }
  Json ask(const char* command, const Json& arguments = Json::object()) {
    auto answer = page->invoke(command, arguments);
    EXPECT_TRUE(answer.has_value()) << command << ": " << (answer ? "" : answer.error());
    return answer.value_or(Json());
  }
  const DataFolder& folder() const { return *state->services().folder; }

  // The system prompt of a request the model was sent.
  static std::string system_prompt(const velkor::testing::ReceivedRequest& request) {
    const Json body = Json::parse(request.body);
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "system") return m["content"].get<std::string>();
    }
    return {};
  }
  // The output of the tool result answering `call_id`, as the model reads it.
  static std::string tool_output(const velkor::testing::ReceivedRequest& request, std::string_view call_id) {
    const Json read = app::testing::tool_read_in(request, call_id);
    EXPECT_TRUE(read.is_object() && read.value("success", false)) << call_id << ": " << read.dump();
    return read.is_object() && read["output"].is_string() ? read["output"].get<std::string>() : std::string();
  }

  // What the model reads inside the markers that fence content from outside the program (the files
  // a skill brought are such content), without the line break that ends the fenced text; empty when the
  // output is not fenced.
  static std::string fenced(const std::string& output) {
    const std::string open = std::string(security::kUntrustedMarker) + "\n";
    const std::string close = "\n" + std::string(security::kUntrustedEndMarker);
    if (!output.starts_with(open) || !output.ends_with(close)) return {};
    return output.substr(open.size(), output.size() - open.size() - close.size());
  }
  // A message whose run has the model make `calls` and then answer: the requests the model was sent.
  std::vector<velkor::testing::ReceivedRequest> converse(const std::string& message,
                                                         std::vector<velkor::testing::MockToolCall> calls) {
    for (const auto& answer : {app::testing::tool_answer(std::move(calls)), app::testing::text_answer("好的。")}) {
      server.push(velkor::testing::WireProtocol::ChatCompletions,
                  velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(answer)));
    }
    auto answer = runs->submit({.message = message, .send_id = "paths"});
    EXPECT_TRUE(answer) << answer.error().text;
    return server.requests();
  }

  std::unique_ptr<CommandRegistry> page;
};

// A rated run edited on the memory page, and tenets added and deleted on their page, after a restart: the
// page lists the entry as edited, the next request's system prompt carries the tenets in their groups with
// their labels, and the model's memory_search reads the entry as edited.
TEST_F(PagePaths, AMemoryAndTenetsSavedOnTheirPagesReachTheModelAfterARestart) {
  start();
  const fs::path project = home.root() / "proj";
  fs::create_directories(project);
  ask("set_project_dir", {{"path", project.string()}});

  // The rating form stores the run; the memory page then edits what it shows.
  ASSERT_EQ(ask("submit_execution_rating", {{"goal", "整理发票 PDF"}, {"rating", 5}, {"comment", "先按月份归档"},
                                            {"toolsSummary", "Glob, Read"}, {"stepsJson", ""}, {"sessionId", "s-rate"}}),
            "策略已保存 (5⭐)");
  const Json listed = ask("list_memories");
  ASSERT_EQ(listed["memories"].size(), 1u) << listed.dump();
  const std::string id = listed["memories"][0]["id"];
  ask("update_memory", {{"id", id},
                        {"updates", {{"title", "发票整理"}, {"summary", "发票按月份归档，再合并为一个 PDF"},
                                     {"tags", {"发票", "归档"}}, {"is_marked", true}}}});

  ask("add_tenet", {{"content", "  回答一律使用中文  "}, {"priority", "critical"}});
  ask("add_tenet", {{"content", "提交前运行 make test"}, {"priority", "low"}, {"projectPath", project.string() + "/"}});
  ask("add_tenet", {{"content", "另一个项目的规则"}, {"projectPath", (home.root() / "other").string()}});
  ask("add_tenet", {{"content", "已删除的规则"}, {"priority", "high"}});
  const Json tenets = ask("get_tenets");
  for (const Json& item : tenets["items"]) {
    if (item["content"] == "已删除的规则") {
      EXPECT_EQ(ask("delete_tenet", {{"id", item["id"]}}), true);
    }
  }

  restart_program();

  // The page reads the entry back as edited.
  const Json after = ask("list_memories", {{"filter", {{"marked_only", true}}}});
  ASSERT_EQ(after["memories"].size(), 1u) << after.dump();
  const Json& shown = after["memories"][0];
  const struct {
    const char* key;
    Json value;
  } fields[] = {
      {"id", id},
      {"session_id", "s-rate"},
      {"kind", "pattern"},
      {"agent_type", "leader"},
      {"title", "发票整理"},
      {"intent", "发票整理"},
      {"summary", "发票按月份归档，再合并为一个 PDF"},
      {"tags", {"发票", "归档"}},
      {"quality_score", 0.8},
      {"is_marked", true},
      {"pattern", "整理发票 PDF\n→ 先按月份归档\nGlob → Read"},
  };
  for (const auto& f : fields) EXPECT_EQ(shown[f.key], f.value) << f.key;

  const auto requests = converse("上次的发票是怎么整理的？",
                                 {app::testing::call("m1", "memory_search", R"({"query":"发票","all_projects":true})")});
  ASSERT_EQ(requests.size(), 2u);

  // The tenets, as the next prompt built carries them: the global group, then the active project's, each
  // line with the priority's and the level's labels; another project's tenet and a deleted one are not there.
  const std::string prompt = system_prompt(requests[0]);
  EXPECT_NE(prompt.find("## 用户原则\n### User-set immutable principles\n#### 通用原则（所有项目适用）\n"
                        "- [Core][Warning] 回答一律使用中文\n#### 当前项目原则（仅当前项目适用）\n"
                        "- [Reminder][Warning] 提交前运行 make test"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("另一个项目的规则"), std::string::npos);
  EXPECT_EQ(prompt.find("已删除的规则"), std::string::npos);

  // The entry, as the model's search reads it: its session and turn, success, agent and kind, the edited
  // summary and tags.
  const std::string found = tool_output(requests[1], "m1");
  for (const char* part : {"[s-rate]#s-rate ", " ✓ [leader/pattern]", " 发票按月份归档，再合并为一个 PDF |", "| #发票 #归档"}) {
    EXPECT_NE(found.find(part), std::string::npos) << part << "\n" << found;
  }
  EXPECT_EQ(found.find("可复用策略"), std::string::npos) << "the summary before the edit: " << found;
}

// A markdown document dropped into the knowledge folder while the program runs, and a skill installed from a
// folder on the skills page: the pages list them, the system prompt names the skill, and the model's
// knowledge_search, skill_query and skill_read read them, field by field.
TEST_F(PagePaths, AKnowledgeDocumentAndAnInstalledSkillReachThePagesAndTheModel) {
  start();
  EXPECT_EQ(ask("list_knowledge"), Json::array());  // the index is made before the document comes
  write_text(folder().knowledge_docs_root() / "notes" / "invoices.md",
             "---\ntitle: 发票归档规范\ntags: [财务, \"pdf\"]\n---\n发票按月份归档。\n每张发票都要留底。\n");

  const Json docs = ask("list_knowledge");
  ASSERT_EQ(docs.size(), 1u) << docs.dump();
  EXPECT_EQ(docs[0]["rel_path"], "notes/invoices.md");
  EXPECT_EQ(docs[0]["title"], "发票归档规范");
  EXPECT_EQ(docs[0]["tags"], Json({"财务", "pdf"}));
  EXPECT_EQ(docs[0]["snippet"], "发票按月份归档。\n每张发票都要留底。");
  EXPECT_EQ(docs[0]["score"], 0.0);
  EXPECT_EQ(ask("list_knowledge_tags"), Json({"pdf", "财务"}));

  const fs::path source = home.root() / "work" / "invoice-skill";
  const std::string instructions = "---\nname: invoice-pdf\ndescription: 合并发票 PDF\n---\n把本月的发票合并成一个 PDF。\n";
  write_text(source / "SKILL.md", instructions);
  write_text(source / "data" / "checklist.txt", "合并 之前 核对 发票 金额");
  const Json manifest = ask("skill_install", {{"path", source.string()}});
  EXPECT_EQ(manifest["name"], "invoice-pdf");
  EXPECT_EQ(manifest["description"], "合并发票 PDF");
  const Json skills = ask("skill_list");
  Json entry;
  for (const Json& s : skills) {
    if (s["name"] == "invoice-pdf") entry = s;
  }
  ASSERT_TRUE(entry.is_object()) << skills.dump();
  EXPECT_EQ(entry["description"], "合并发票 PDF");
  EXPECT_EQ(entry["builtin"], false);
  EXPECT_EQ(entry["active"], true);

  const auto requests = converse("帮我整理这个月的发票",
                                 {app::testing::call("k1", "knowledge_search", R"({"query":"发票"})"),
                                  app::testing::call("s1", "skill_query", R"({"query":"合并 发票"})"),
                                  app::testing::call("s2", "skill_read", R"({"skill":"invoice-pdf"})")});
  ASSERT_EQ(requests.size(), 2u);

  // The prompt lists the installed skill with its description.
  const std::string prompt = system_prompt(requests[0]);
  EXPECT_NE(prompt.find("## 已安装技能\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- `invoice-pdf` invoice-pdf — 合并发票 PDF"), std::string::npos) << prompt;

  // The document, as the model's search reads it: the page's fields and a score of its own.
  const std::string documents = tool_output(requests[1], "k1");
  const Json hits = Json::parse(documents, nullptr, false);
  ASSERT_TRUE(hits.is_array()) << documents;
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["rel_path"], "notes/invoices.md");
  EXPECT_EQ(hits[0]["title"], "发票归档规范");
  EXPECT_EQ(hits[0]["tags"], Json({"财务", "pdf"}));
  EXPECT_EQ(hits[0]["snippet"], docs[0]["snippet"]);
  EXPECT_EQ(hits[0]["file_mtime"], docs[0]["file_mtime"]);
  EXPECT_GT(hits[0]["score"].get<double>(), 3.0);  // the title, and the body twice

  // The skill, as the model's search and read reach it (its files came from outside the program: fenced).
  const std::string skill_hits = tool_output(requests[1], "s1");
  const Json query = Json::parse(fenced(skill_hits), nullptr, false);
  ASSERT_TRUE(query.is_object()) << skill_hits;
  ASSERT_EQ(query["total"], 2) << query.dump();
  const struct {
    const char* title;
    const char* source;
    std::string content;
  } found[] = {{"invoice-pdf/SKILL.md", "SKILL.md", instructions},
               {"invoice-pdf/data/checklist.txt", "data/checklist.txt", "合并 之前 核对 发票 金额"}};
  for (std::size_t i = 0; i < std::size(found); ++i) {
    const Json& hit = query["hits"][i];
    EXPECT_EQ(hit["skill"], "invoice-pdf") << i;
    EXPECT_EQ(hit["title"], found[i].title) << i;
    EXPECT_EQ(hit["source"], found[i].source) << i;
    EXPECT_EQ(hit["content"], found[i].content) << i;
    EXPECT_EQ(hit["relevance"], 1.0) << i;
  }
  EXPECT_EQ(tool_output(requests[1], "s2"), security::enclose_untrusted(instructions));
}

// A run rated in the window: the window rates under the id its conversation state keeps from the agent's
// events (a model's announcement carries a fresh id of its own), and the memory page then shows the rating
// inside the rated conversation, not as a conversation of its own.
TEST_F(PagePaths, ARatingGivenAfterARunIsKeptWithTheRatedConversation) {
  start();
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::text_answer("发票已按月份归档。"))));
  auto answer = runs->submit({.message = "把发票按月份归档", .send_id = "rate-1"});
  ASSERT_TRUE(answer) << answer.error().text;
  const auto conversation = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(conversation);

  std::string announced;
  std::string started;
  for (const Json& e : events()) {
    if (e["type"] == "session_info") announced = e["session_id"].get<std::string>();
    if (e["type"] == "execution_started") started = e.value("session_id", "");
  }
  EXPECT_NE(announced, *conversation);
  ASSERT_EQ(started, *conversation) << "the run's start names the conversation it belongs to";

  ASSERT_TRUE(wait_until(
      [&] { return !ask("get_session_detail", {{"sessionId", *conversation}}).empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(ask("submit_execution_rating", {{"goal", "把发票按月份归档"}, {"rating", 4}, {"comment", "很清楚"},
                                            {"toolsSummary", ""}, {"stepsJson", ""}, {"sessionId", started}}),
            "策略已保存 (4⭐)");

  const Json history = ask("get_session_history");
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["session_id"], *conversation);
  std::vector<std::string> kinds;
  for (const Json& entry : ask("get_session_detail", {{"sessionId", *conversation}})) kinds.push_back(entry["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"conversation", "pattern"}));
}

// A card made active on the custom agents page applies in the custom mode alone: what the leader mode keeps
// beside it is no card's, stays on the memory page when the card is deleted, and the leader mode's list
// keeps out the card's own entries.
TEST_F(PagePaths, OnlyTheCustomModeKeepsAndListsItsCardsMemories) {
  start();
  const Json card = ask("save_custom_agent", {{"config", {{"id", ""}, {"name", "审稿人"}}}});
  const std::string card_id = card["id"];
  ask("set_active_custom_agent", {{"id", card_id}});
  const auto owner = [&](const std::string& entry_id) -> std::optional<std::string> {
    auto stored = store::get_entry_by_id(*state->services().database, entry_id);
    EXPECT_TRUE(stored && *stored) << entry_id;
    return stored && *stored ? (**stored).custom_agent_id : std::nullopt;
  };
  const auto listed = [&] {
    std::set<std::string> ids;
    const Json page = ask("list_memories");
    for (const Json& m : page["memories"]) ids.insert(m["id"].get<std::string>());
    return ids;
  };

  // A turn in the custom mode: the card's.
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::text_answer("已审阅。"))));
  auto reviewed = runs->submit({.message = "审一下这段文字", .mode = "custom", .send_id = "custom-1"});
  ASSERT_TRUE(reviewed) << reviewed.error().text;
  const auto custom_session = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(custom_session);
  const std::string custom_turn = "leader-" + custom_session->substr(0, 8) + "-t1-000";
  ASSERT_TRUE(wait_until([&] {
    auto stored = store::get_entry_by_id(*state->services().database, custom_turn);
    return stored && *stored;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(owner(custom_turn), card_id);

  // Back in the leader mode, with the card still the active one: a turn and a rating of the leader's.
  ASSERT_TRUE(runs->set_mode("leader"));
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::text_answer("好的。"))));
  auto asked = runs->submit({.message = "今天做什么", .mode = "leader", .send_id = "leader-1"});
  ASSERT_TRUE(asked) << asked.error().text;
  const auto leader_session = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(leader_session && *leader_session != *custom_session);
  const std::string leader_turn = "leader-" + leader_session->substr(0, 8) + "-t1-000";
  ASSERT_TRUE(wait_until([&] {
    auto stored = store::get_entry_by_id(*state->services().database, leader_turn);
    return stored && *stored;
  }, std::chrono::seconds(20)));
  ask("submit_execution_rating", {{"goal", "今天做什么"}, {"rating", 3}, {"comment", ""}, {"toolsSummary", ""},
                                  {"stepsJson", ""}, {"sessionId", *leader_session}});
  const Json patterns = ask("list_memories", {{"filter", {{"kind", "pattern"}}}});
  ASSERT_EQ(patterns["memories"].size(), 1u) << patterns.dump();
  const std::string rating = patterns["memories"][0]["id"];
  EXPECT_EQ(owner(leader_turn), std::nullopt);
  EXPECT_EQ(owner(rating), std::nullopt);
  EXPECT_EQ(listed(), (std::set<std::string>{leader_turn, rating}));

  // The card deleted: the leader's memories are still on the page.
  EXPECT_EQ(ask("delete_custom_agent", {{"id", card_id}}), Json(nullptr));
  EXPECT_EQ(listed(), (std::set<std::string>{leader_turn, rating}));
}

// A card made active on the custom agents page while a run waits for the model's answer: in the custom mode
// the run's next request already offers the new card's tools and carries its prompt (and the log says the
// card was applied live); in the leader mode, and for an id that names no card (refused), the run's next
// request is what it would have been, and nothing is logged.
TEST_F(PagePaths, ACardMadeActiveWhileACustomRunWaitsIsTheOneItsNextRequestUses) {
  using namespace std::chrono_literals;
  start();
  const auto save = [&](const char* name, const char* prompt, std::vector<std::string> tools) {
    return ask("save_custom_agent", {{"config", {{"id", ""}, {"name", name}, {"l2_prompt", prompt}, {"tools", tools}}}})
        .value("id", "");
  };
  const std::set<std::string> reviewer_tools = {"memory_recent", "Glob"};
  const std::set<std::string> translator_tools = {"Grep", "memory_search"};
  const std::string reviewer = save("审稿人", "你是审稿人，只挑错别字。", {reviewer_tools.begin(), reviewer_tools.end()});
  const std::string translator =
      save("译者", "你是译者，把文字译成英文。", {translator_tools.begin(), translator_tools.end()});
  const auto offered = [](const Json& body) {
    std::set<std::string> names;
    for (const Json& tool : body["tools"]) names.insert(tool["function"]["name"].get<std::string>());
    return names;
  };
  const std::string switched_line = "[CUSTOM] Active card switched to '译者' (applied live)";
  const auto switch_logged = [&](const velkor::testing::LogCapture& logs) {
    const auto logged = logs.messages("INFO");
    return std::count(logged.begin(), logged.end(), switched_line);
  };
  {
    // Before any run: the store alone.
    velkor::testing::LogCapture logs;
    ASSERT_TRUE(page->invoke("set_active_custom_agent", {{"id", translator}}));
    EXPECT_EQ(switch_logged(logs), 0);
  }

  struct Case {
    const char* name;
    const char* mode;
    std::string switch_to;
    bool refused;
    bool applied;
  };
  const Case cases[] = {
      {"custom mode", "custom", translator, false, true},
      {"leader mode", "leader", translator, false, false},
      {"no such card", "custom", "no-such-card", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::LogCapture logs;
    ASSERT_TRUE(page->invoke("set_active_custom_agent", {{"id", reviewer}}));
    const std::size_t before = server.request_count();

    // The model holds its first answer (a tool call) until the card is switched; the run then asks again.
    std::future<app::run::Submitted> running;
    std::promise<void> release;
    server.push_made(velkor::testing::WireProtocol::ChatCompletions,
                     [held = release.get_future().share()](const velkor::testing::ReceivedRequest&) {
                       (void)held.wait_for(30s);
                       return velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(
                           app::testing::tool_answer({app::testing::call("r1", "memory_recent", "{}")})));
                     });
    push_chat(app::testing::text_answer("好的。"));
    running = std::async(std::launch::async, [&] {
      return runs->submit({.message = std::string("看一下这段：") + c.name, .mode = std::string(c.mode),
                           .send_id = std::string("switch-") + c.name, .new_session = true});
    });
    ASSERT_TRUE(server.wait_for_requests(before + 1, 20s));
    const auto switched = page->invoke("set_active_custom_agent", {{"id", c.switch_to}});
    release.set_value();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error().text;
    // The run's memory write done: the next case's message starts a run of its own.
    ASSERT_TRUE(wait_until([&] { return runs->stage() == app::run::RoundStage::Idle; }, std::chrono::seconds(20)));

    if (c.refused) {
      ASSERT_FALSE(switched);
      EXPECT_EQ(switched.error(), "Custom agent 'no-such-card' not found");
    } else {
      EXPECT_TRUE(switched) << switched.error();
    }
    EXPECT_EQ(ask("get_active_custom_agent").value("id", ""), c.refused ? reviewer : translator);

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), before + 2);
    const Json held = Json::parse(requests[before].body);
    const Json next = Json::parse(requests[before + 1].body);
    const std::string held_prompt = system_prompt(requests[before]);
    const std::string next_prompt = system_prompt(requests[before + 1]);
    const bool custom = std::string_view(c.mode) == "custom";
    if (custom) {
      EXPECT_EQ(offered(held), reviewer_tools);
      EXPECT_NE(held_prompt.find("你是审稿人"), std::string::npos);
    }
    if (c.applied) {
      EXPECT_EQ(offered(next), translator_tools);
      EXPECT_NE(next_prompt.find("你是译者"), std::string::npos);
      EXPECT_EQ(next_prompt.find("你是审稿人"), std::string::npos);
    } else {
      EXPECT_EQ(offered(next), offered(held));
      EXPECT_EQ(next_prompt.find("你是译者"), std::string::npos);
      EXPECT_EQ(next_prompt.find("你是审稿人") != std::string::npos, custom);
    }
    EXPECT_EQ(switch_logged(logs), c.applied ? 1 : 0);
  }

  // Between runs, with the custom-mode runtime kept for the next message: applied at once.
  velkor::testing::LogCapture logs;
  ASSERT_TRUE(page->invoke("set_active_custom_agent", {{"id", translator}}));
  EXPECT_EQ(switch_logged(logs), 1);
}

}  // namespace
}  // namespace velkor::shell
