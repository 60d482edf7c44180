// A model that writes its tool call into the answer text, inside one of the tags its provider's models
// use, has the call run by every loop (leader, workflow designer, sub-agent) and the tag kept out of the
// text the window shows, whatever the configuration segment serving the model is named: the client is
// made from a providers file as the program makes it, and the model answers over loopback HTTP.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "llm/client_factory.hpp"
#include "runtime/workflow_agent.hpp"
#include "runtime_fixture.hpp"
#include "store/db.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

constexpr std::string_view kModel = "MiniMax-M2.7";
// MiniMax's models write calls as <function_call>{...}</function_call>.
constexpr std::string_view kWrittenCall = R"(好的。<function_call>{"name":"echo","arguments":{"text":"hi"}}</function_call>)";

class TextToolCallTest : public RuntimeTest, public ::testing::WithParamInterface<const char*> {
 protected:
  TextToolCallTest() { registry.register_tool(tool("task_dispatch", nullptr)); }

  // A client for the MiniMax model of the segment named by the case, through the client factory from the
  // text of a providers file.
  std::shared_ptr<llm::ApiClient> configured_client() const {
    const std::string file = fmt::format(
        "model = \"{1}\"\n[[providers]]\nname = \"{0}\"\nprovider_type = \"minimax\"\napi_key = \"sk-test-key\"\n"
        "base_url = \"{2}\"\n[[providers.models]]\nid = \"{1}\"\n",
        GetParam(), kModel, server.base_url());
    auto client = llm::ClientFactory::from_text(file).create_client_for(GetParam(), kModel);
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
  }

  void push_written_call() { push(text_answer(std::string(kWrittenCall))); }

  // The run ended with `answer` after the call ran once with its arguments (as `ran` recorded them), and
  // no text the window was sent holds the tag.
  void expect_call_ran(const Result<AgentOutput>& out, std::string_view answer, const std::vector<Json>& ran) const {
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->text, answer);
    EXPECT_EQ(ran, (std::vector<Json>{Json{{"text", "hi"}}}));
    for (const auto& d : emitter->of<ev::LlmTextDelta>()) {
      EXPECT_EQ(d.text.find("function_call"), std::string::npos) << d.text;
    }
  }
};

TEST_P(TextToolCallTest, TheLeaderRunsTheCall) {
  push_written_call();
  push(text_answer("完成"));
  provider = GetParam();
  llm = configured_client();
  ASSERT_NE(llm, nullptr);
  auto rt = build();

  expect_call_ran(rt->run("回声一下", std::nullopt, cancel.begin_run()), "完成", echoed);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_P(TextToolCallTest, TheWorkflowDesignerRunsTheCall) {
  push_written_call();
  push(text_answer("完成"));
  auto client = configured_client();
  ASSERT_NE(client, nullptr);
  WorkflowAgentServices services;
  services.signals = signals;
  services.inbox = inbox;
  services.clock = &clock;
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  services.supports_vision = [](std::string_view, std::string_view) { return false; };
  services.vision_model = [](std::string_view) { return std::nullopt; };
  WorkflowAgent a(client, std::move(registry), emitter, 0.5, pause_flag, std::string(kModel), "用户", "Velkor",
                  ToolPermissions{.file_access = true, .web_search = true, .system_automation = false}, std::move(services));

  expect_call_ran(a.run("回声一下", std::nullopt, cancel.begin_run()), "完成", echoed);
}

TEST_P(TextToolCallTest, TheSubAgentRunsTheCall) {
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"回声一下","goal_type":"[Research_Query]"})")}));
  push_written_call();            // the sub-agent's model, of the configured segment
  push(text_answer("子任务完成"));  // the sub-agent's answer
  push(text_answer("全部完成"));    // the leader's answer
  tools::ToolRegistry exec_tools;
  std::vector<Json> exec_echoed;
  exec_tools.register_tool(tool("echo", [&](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
    std::lock_guard lock(mutex);
    exec_echoed.push_back(args);
    return ok("sub:" + args.value("text", std::string()));
  }));
  auto client = configured_client();
  ASSERT_NE(client, nullptr);
  auto rt = build();
  rt->set_exec_resources(std::move(exec_tools), client);

  expect_call_ran(rt->run("派个子任务", std::nullopt, cancel.begin_run()), "全部完成", exec_echoed);
  EXPECT_EQ(server.requests().size(), 4u);
}

// Calls written as text in one answer and in a later one are told apart in the conversation. A call the
// user stopped gets its interrupted result even when an earlier answer's call, answered long before, was
// written the same way; the next request sends every call followed by its own result (a provider refuses
// a call left without one, and with it every later turn of the conversation).
TEST_P(TextToolCallTest, AStoppedCallWrittenAsTextIsAnsweredAsInterrupted) {
  registry.register_tool(tool("slow", [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    cancel.cancel();
    return ok("done anyway");
  }));
  const auto written = [](std::string_view name) {
    return fmt::format(R"(好的。<function_call>{{"name":"{}","arguments":{{"text":"a"}}}}</function_call>)", name);
  };
  push(text_answer(written("echo")));
  push(text_answer("完成"));
  push(text_answer(written("slow")));
  push(text_answer("接着完成"));
  provider = GetParam();
  llm = configured_client();
  ASSERT_NE(llm, nullptr);
  auto rt = build();

  run_stopped_between(*rt, "接着完成");
  ASSERT_EQ(server.requests().size(), 4u);

  // Each assistant message's calls are answered, in their order, by the tool messages that directly
  // follow it; the stopped one by the interrupted result.
  const auto answered = answered_calls(Json::parse(server.requests().back().body)["messages"]);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_NE(answered[0].second.find("echo:a"), std::string::npos) << answered[0].second;
  EXPECT_TRUE(answered[1].second.starts_with("[中断]")) << answered[1].second;
}

// The segment named as the provider, and one named otherwise (a second MiniMax region, say).
INSTANTIATE_TEST_SUITE_P(Segments, TextToolCallTest, ::testing::Values("minimax", "minimax-intl"),
                         [](const auto& info) { return std::string(info.param == std::string_view("minimax") ? "ProviderId" : "OwnName"); });

}  // namespace
}  // namespace velkor::runtime::testing
