// A whole run through the application layer, with no GTK and no window: a front end that only records
// what it is sent submits a message, the model (the loopback server speaking the real streaming protocol)
// calls one tool and then streams its answer, the run completes, and the conversation is in the database
// and on the shelf — also for the next start of the program. The window's command adapter reaches the same
// run service.

#include <gtest/gtest.h>

#include <atomic>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/run/run_commands.hpp"
#include "app/run/run_service.hpp"
#include "app/services.hpp"
#include "app/shelf/shelf.hpp"
#include "core/command_registry.hpp"
#include "runtime/runtime_fixture.hpp"
#include "shell/fake_window_shell.hpp"
#include "shell/run_test_support.hpp"
#include "shell/wait_until.hpp"
#include "store/db.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "wfengine/engine.hpp"

namespace velkor::shell {
namespace {

using shell::testing::FakeWindowShell;
using shell::testing::wait_until;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

// The sessions a shelf lists, by id.
std::vector<std::string> listed_ids(shelf::Shelf& shelf) {
  const Json listed = shelf.list_sessions();
  std::vector<std::string> ids;
  for (const auto& item : listed.at("items")) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

class ApplicationRun : public ::testing::Test {
 protected:
  ApplicationRun() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    config_file = home.dir().write("models.toml", shell::testing::mock_model_config(server));
    state = make_state();
  }
  ~ApplicationRun() override {
    if (runs) runs->stop();
  }

  // The application's state over the named configuration and a database file that outlives it.
  std::unique_ptr<AppState> make_state() {
    Services services = Services::create(config::ConfigLocation(config_file));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    return std::make_unique<AppState>(std::move(services));
  }

  // The run service as the window builds it, with one tool of the test's in the leader's registry.
  void start_service() {
    run::RunOptions options;
    options.leader_tools = [this] {
      tools::ToolRegistry registry;
      registry.register_tool(tools::ToolDef{
          .name = "count_files",
          .description = "counts the files of a folder",
          .parameters = Json{{"type", "object"}, {"properties", {{"folder", {{"type", "string"}}}}}},
          .category = ToolCategory::General,
          .handler = [this](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
            tool_arguments = arguments;
            tool_runs.fetch_add(1);
            return ToolResult{.success = true, .output = "17 files", .error = std::nullopt, .exit_code = 0};
          }});
      return registry;
    };
    options.exec_tools = [] { return tools::ToolRegistry(); };
    options.plugin_root = home.root() / "plugin";
    runs = make_run_service(*state, front_end, std::move(options));
    state->conversation_shelf->start_up();
  }

  void script_model() {
    server.push(WireProtocol::ChatCompletions,
                MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("c1", "count_files", R"({"folder":"下载"})")}))));
    auto answer = text_answer("");
    answer.text = {"下载目录里", "有 17 个", "文件。"};
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(answer)).every(16));
  }

  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : front_end->emits()) {
      if (name == "velkor-event") out.push_back(Json::parse(payload)["event"]);
    }
    return out;
  }

  velkor::testing::TempHome home;
  MockModelServer server;
  std::filesystem::path config_file;
  std::shared_ptr<FakeWindowShell> front_end = std::make_shared<FakeWindowShell>();
  std::unique_ptr<AppState> state;
  std::shared_ptr<run::RunService> runs;
  Json tool_arguments;
  std::atomic<int> tool_runs{0};
};

TEST_F(ApplicationRun, SubmitStreamToolCallCompletionAndTheShelfKeepsTheConversation) {
  start_service();
  script_model();

  auto answer = runs->submit({.message = "下载目录里有多少文件？", .send_id = "w1"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->message, "下载目录里有 17 个文件。");
  EXPECT_EQ(tool_runs.load(), 1);
  EXPECT_EQ(tool_arguments, Json({{"folder", "下载"}}));
  EXPECT_FALSE(runs->is_busy());

  // What the front end was sent, in order: the tool call and its end before the streamed answer, which
  // arrived in pieces; the completion last.
  std::vector<std::string> types;
  std::string streamed;
  for (const auto& e : events()) {
    types.push_back(e["type"]);
    if (e["type"] == "llm_text_delta" && !e.value("is_thinking", false)) streamed += e["text"].get<std::string>();
    if (e["type"] == "tool_call_end") {
      EXPECT_EQ(e["tool_name"], "count_files");
      EXPECT_TRUE(e["success"].get<bool>());
    }
  }
  const auto pos = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  const auto count = [&](std::string_view t) { return std::count(types.begin(), types.end(), t); };
  EXPECT_LT(pos("message_accepted"), pos("tool_call_start"));
  EXPECT_LT(pos("tool_call_start"), pos("tool_call_end"));
  EXPECT_LT(pos("tool_call_end"), pos("llm_text_delta"));
  EXPECT_GE(count("llm_text_delta"), 2) << "the answer streams";
  EXPECT_NE(streamed.find("有 17 个"), std::string::npos) << streamed;
  EXPECT_EQ(types.back(), "token_usage");

  const auto id = runs->current_session_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(listed_ids(*state->conversation_shelf), std::vector<std::string>{*id});
  // Stored: the snapshot holds the whole conversation, tool call included.
  auto stored = state->conversation_shelf->read_mirror(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, "leader");
  std::vector<std::string> contents;
  for (const auto& m : stored->second.messages) contents.push_back(m.text_content());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "下载目录里有多少文件？"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "下载目录里有 17 个文件。"), contents.end());

  // The next start of the program lists it from the database.
  runs->stop();
  runs.reset();
  state.reset();
  state = make_state();
  state->conversation_shelf->start_up();
  EXPECT_EQ(listed_ids(*state->conversation_shelf), std::vector<std::string>{*id});
}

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
  EXPECT_TRUE(runs->current_session_id());
  ASSERT_TRUE(runs->chat_history());
  EXPECT_EQ(runs->chat_history()->back().content, "下载目录里有 17 个文件。");
  EXPECT_EQ(server.request_count(), 2u);
}

// The workflow tools reach their backend through a slot while the backend runs workflows with the engine
// and a registry that carry those tools: nothing of it may outlive the state that owns it.
TEST(ApplicationState, GoesWhollyWithNothingToBreakAtTheEnd) {
  velkor::testing::TempHome home;
  std::weak_ptr<wfengine::WorkflowEngine> engine;
  std::weak_ptr<agent_tools::WorkflowBackendSlot> slot;
  std::weak_ptr<const ToolRegistry> backend_tools;
  {
    AppState state(Services::create());
    // What start-up does with a configured model: the engine gets the application's tools.
    state.workflow_engine->set_tools(std::make_shared<const ToolRegistry>(state.tool_registry.clone()));
    engine = state.workflow_engine;
    slot = state.workflow_backend;
    backend_tools = state.workflow_backend_tools;
    auto validated = state.tool_registry.execute("workflow_validate", Json{{"id", "none"}}, tools::ToolRun{});
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->error, "Workflow 'none' not found") << "the backend is reachable while the state lives";
  }
  EXPECT_TRUE(engine.expired());
  EXPECT_TRUE(slot.expired());
  EXPECT_TRUE(backend_tools.expired());
}

}  // namespace
}  // namespace velkor::shell
