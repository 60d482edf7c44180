// How the loop reads replies and admits calls: unknown tools, repeated reads, empty and reasoning-only
// replies, the security breaker and the context watermarks.

#include <gtest/gtest.h>

#include <map>

#include "agent/pending_approvals.hpp"
#include "config/config_source.hpp"
#include "runtime_fixture.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

TEST_F(RuntimeTest, AnUnknownToolIsCorrectedAndTheBatchGoesOn) {
  push(tool_answer({call("u1", "no_such_tool", "{}"), call("e1", "echo", R"({"text":"ok"})")}));
  push(text_answer("好"));
  auto rt = build();

  ASSERT_TRUE(rt->run("试", std::nullopt, cancel.begin_run()).has_value());

  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "未知工具「no_such_tool」。请仅使用可用工具列表中的工具名，不要编造工具名。");
  EXPECT_EQ(echoed.size(), 1u);
  EXPECT_EQ(emitter->of<ev::ToolCallStart>().size(), 2u);
}

// A call the window was told of is ended there also when it never runs (an unknown tool, a read answered
// with the guard's warning, a repeat the guard skips or stops at, a dispatch the run cannot make): the
// window shows it failed with the reason the model or the user reads, not as running after the turn ended.
// One the conversation answers (the model reads why) is answered as failed, as the history shows it after.
struct UnrunCall {
  const char* name;
  const char* task;
  std::vector<MockAnswer> replies;
  std::string call_id;  // the call that does not run
  std::string error_starts;
};

void PrintTo(const UnrunCall& c, std::ostream* os) { *os << c.name; }

class UnrunCalls : public RuntimeTest, public ::testing::WithParamInterface<UnrunCall> {};

TEST_P(UnrunCalls, AreEndedInTheWindowWithTheirReason) {
  registry.register_tool(tool("Read", [](const Json&, const tools::ToolCtx&) { return ok("content"); }));
  registry.register_tool(tool("task_dispatch", nullptr));
  for (const MockAnswer& reply : GetParam().replies) push(reply);
  auto rt = build();

  (void)rt->run(GetParam().task, std::nullopt, cancel.begin_run());

  std::map<std::string, ev::ToolCallEnd> ends;
  for (const auto& end : emitter->of<ev::ToolCallEnd>()) ends.emplace(end.call_id, end);
  for (const auto& start : emitter->of<ev::ToolCallStart>()) EXPECT_TRUE(ends.contains(start.call_id)) << start.call_id;
  ASSERT_TRUE(ends.contains(GetParam().call_id));
  const ev::ToolCallEnd& end = ends.at(GetParam().call_id);
  EXPECT_FALSE(end.success);
  EXPECT_TRUE(end.error.value_or("").starts_with(GetParam().error_starts)) << end.error.value_or("");
  EXPECT_EQ(end.output_preview, "");
  for (const auto& m : rt->session().messages) {
    for (const auto& b : m.content) {
      const auto* r = b.get_if<session::ContentBlock::ToolResult>();
      if (r == nullptr || r->tool_call_id != GetParam().call_id) continue;
      EXPECT_EQ(r->content, *end.error);
      EXPECT_TRUE(r->is_error) << "the conversation answers it as a failure, as the window ended it";
    }
  }
}

std::vector<MockAnswer> same_calls(int n, MockAnswer then) {
  std::vector<MockAnswer> replies;
  for (int i = 0; i < n; ++i) replies.push_back(tool_answer({call("d" + std::to_string(i), "echo", R"({"text":"same"})")}));
  replies.push_back(std::move(then));
  return replies;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UnrunCalls,
    ::testing::Values(
        UnrunCall{"unknown", "试", {tool_answer({call("u1", "no_such_tool", "{}"), call("e1", "echo", "{}")}), text_answer("好")},
                  "u1", "未知工具「no_such_tool」"},
        UnrunCall{"read_again",
                  "读",
                  {tool_answer({call("r0", "Read", R"({"path":"/tmp/a.txt"})")}), tool_answer({call("r1", "Read", R"({"path":"/tmp/a.txt"})")}),
                   tool_answer({call("r2", "Read", R"({"path":"/tmp/a.txt"})")}), text_answer("读完")},
                  "r2", "检测到同一文件连续读取 3 次"},
        UnrunCall{"repeat_skipped", "写入 report.md", same_calls(6, text_answer("好")), "d5", "检测到重复操作循环"},
        UnrunCall{"repeat_stopped", "重复", same_calls(6, text_answer("好")), "d5", "任务已被防死循环机制终止"},
        UnrunCall{"dispatch_refused", "派", {tool_answer({call("t1", "task_dispatch", R"({"brief":"做"})")})}, "t1",
                  "Tool error: task_dispatch unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call repeated in one reply with the same arguments under another id runs once, and the next request
// holds only that call and its result, so every call the model reads has its answer.
TEST_F(RuntimeTest, ACallRepeatedInOneReplyRunsOnceAndOnlyItReachesTheNextRequest) {
  push(tool_answer({call("e1", "echo", R"({"text":"x"})"), call("e2", "echo", R"({"text":"x"})"),
                    call("e3", "echo", R"({"text":"y"})")}));
  push(text_answer("好"));
  auto rt = build();

  ASSERT_TRUE(rt->run("试", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(echoed, (std::vector<Json>{Json{{"text", "x"}}, Json{{"text", "y"}}}));
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> asked;
  std::vector<std::string> answered;
  for (const auto& m : requests[1].at("messages")) {
    if (m.value("role", std::string()) == "assistant" && m.contains("tool_calls")) {
      for (const auto& c : m.at("tool_calls")) asked.push_back(c.value("id", std::string()));
    }
    if (m.value("role", std::string()) == "tool") answered.push_back(m.value("tool_call_id", std::string()));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"e1", "e3"}));
  EXPECT_EQ(answered, asked);
}

// A provider that numbers the calls of every reply from the same id ("call_0"): a call the user stopped
// gets its interrupted result although an earlier reply's call, answered long before, had the same id, and
// the next request sends every call followed by its own result (a provider refuses a call left without
// one, and with it every later turn of the conversation).
TEST_F(RuntimeTest, AStoppedCallUnderAnEarlierCallsIdIsAnsweredAsInterrupted) {
  registry.register_tool(tool("slow", [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    cancel.cancel();
    return ok("done anyway");
  }));
  push(tool_answer({call("call_0", "echo", R"({"text":"a"})")}));
  push(text_answer("完成"));
  push(tool_answer({call("call_0", "slow", R"({"text":"a"})")}));
  push(text_answer("接着完成"));
  auto rt = build();
  run_stopped_between(*rt, "接着完成");

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 4u);
  const auto answered = answered_calls(requests.back().at("messages"));
  ASSERT_EQ(answered.size(), 2u) << requests.back().dump(1);
  EXPECT_NE(answered[0].second.find("echo:a"), std::string::npos) << answered[0].second;
  EXPECT_TRUE(answered[1].second.starts_with("[中断]")) << answered[1].second;
}

// The same provider, its batch ended by the dead-loop guard before the call ran: the call that did not
// run leaves the conversation although the earlier replies' calls, answered, had its id, so the next run's
// request sends every call followed by its own result.
TEST_F(RuntimeTest, ACallTheDeadLoopGuardStopsUnderAnAnsweredIdIsNotSentOn) {
  for (int i = 0; i < 6; ++i) push(tool_answer({call("call_0", "echo", R"({"text":"same"})")}));
  push(text_answer("接着完成"));
  auto rt = build();

  Result<AgentOutput> stopped = rt->run("重复", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_TRUE(stopped->text.starts_with("任务已被防死循环机制终止")) << stopped->text;
  auto next = rt->run("继续", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->text, "接着完成");

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 7u);
  const Json& messages = requests.back().at("messages");
  const auto answered = answered_calls(messages);
  ASSERT_EQ(answered.size(), 5u) << messages.dump(1);
  for (const auto& [id, result] : answered) EXPECT_NE(result.find("echo:same"), std::string::npos) << result;
}

TEST_F(RuntimeTest, TheThirdReadOfOneWindowIsAnsweredWithTheWarning) {
  int reads = 0;
  registry.register_tool(tool("Read", [&](const Json&, const tools::ToolCtx&) {
    ++reads;
    return ok("content");
  }));
  for (int i = 0; i < 3; ++i) push(tool_answer({call("r" + std::to_string(i), "Read", R"({"path":"/tmp/a.txt"})")}));
  push(text_answer("读完"));
  auto rt = build();

  ASSERT_TRUE(rt->run("读", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(reads, 2);
  EXPECT_EQ(tool_results(rt->session()).back(), "检测到同一文件连续读取 3 次。如需反复读取，请确认是否必要，或考虑基于已掌握信息继续推进。");
}

TEST_F(RuntimeTest, ThreeEmptyRepliesInARowEndTheRun) {
  for (int i = 0; i < 3; ++i) push(MockAnswer{});
  auto rt = build();

  Result<AgentOutput> out = rt->run("空", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->text, "");
  EXPECT_TRUE(out->session_json.has_value());
  EXPECT_EQ(clock.total_slept(), 1000ms) << "two pauses of 500 ms";
}

TEST_F(RuntimeTest, AReasoningOnlyReplyIsAskedForTheAnswerOnce) {
  MockAnswer thinking;
  thinking.reasoning = {"想一想"};
  push(thinking);
  push(thinking);
  auto rt = build();

  Result<AgentOutput> out = rt->run("答", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "想一想") << "the second reasoning-only reply becomes the answer";
  EXPECT_NE(bodies().at(1)["messages"].dump().find("你刚才只输出了思考过程"), std::string::npos);
}

TEST_F(RuntimeTest, TheSeventhSecurityRefusalEndsTheRun) {
  registry.register_tool(tool("write_file", [](const Json&, const tools::ToolCtx&) { return ok("written"); }, ToolCategory::FileAccess));
  for (int i = 0; i < 7; ++i) push(tool_answer({call("w" + std::to_string(i), "write_file", Json{{"n", i}}.dump())}));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, false, clock);
  });
  auto rt = build();
  *switches->lock() = ToolPermissions{.file_access = false, .web_search = true, .system_automation = false};

  Result<AgentOutput> out = rt->run("写", std::nullopt, cancel.begin_run());

  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "Agent error: 执行中止:连续 7 次安全检查未通过");
  std::size_t warnings = 0;
  for (const auto& m : rt->session().messages) warnings += m.role == session::MessageRole::System;
  EXPECT_EQ(warnings, 4u) << "after the third to the sixth refusal";
}

// From the third refusal in a row on, the warning reaches the model after the results of the batch it
// came in: every call of the next request is followed directly by its own result, which the provider
// requires, and the warning stands after the last of them.
TEST_F(RuntimeTest, TheRepeatedRefusalWarningFollowsTheBatchsResults) {
  RuntimeServices services;
  services.security_guard = std::make_shared<DenyTool>("danger");
  registry.register_tool(tool("danger", [](const Json&, const tools::ToolCtx&) { return ok("done"); }));
  push(tool_answer({call("d1", "danger", R"({"n":1})")}));
  push(tool_answer({call("d2", "danger", R"({"n":2})")}));
  push(tool_answer({call("d3", "danger", R"({"n":3})"), call("e3", "echo", R"({"text":"after"})"),
                    call("d4", "danger", R"({"n":4})")}));
  push(text_answer("换个办法"));
  auto rt = build(std::move(services));

  Result<AgentOutput> out = rt->run("做", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "换个办法");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 4u);
  const auto warnings = refusal_warnings(requests.back().at("messages"), 5);
  ASSERT_EQ(warnings.size(), 2u) << "after the third and the fourth refusal";
  EXPECT_NE(warnings[0].find("连续拒绝 3 次"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("连续拒绝 4 次"), std::string::npos) << warnings[1];
}

// A call the user refuses at the prompt reaches the model as that call's result, saying the user declined
// and what it may do instead; no words are put in the user's mouth in the next request.
TEST_F(RuntimeTest, ARefusedCallIsAnsweredAsItsResultNotAsTheUsersWords) {
  int writes = 0;
  registry.register_tool(tool("write_file", [&](const Json&, const tools::ToolCtx&) {
    ++writes;
    return ok("written");
  }, ToolCategory::FileAccess));
  push(tool_answer({call("w1", "write_file", R"({"path":"/tmp/a.txt"})")}));
  push(text_answer("好的，不写了。"));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, false, clock);
  });
  auto rt = build();
  *switches->lock() = ToolPermissions{.file_access = false, .web_search = true, .system_automation = false};

  ASSERT_TRUE(rt->run("写个文件", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(writes, 0);
  ASSERT_EQ(emitter->of<ev::SecurityCheck>().size(), 1u);
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const Json& messages = requests[1]["messages"];
  std::size_t call_at = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("role", "") == "assistant" && messages[i].contains("tool_calls")) call_at = i;
  }
  ASSERT_LT(call_at, messages.size()) << messages.dump();
  // Everything after the refused call is its result: no user message follows it.
  ASSERT_EQ(messages.size(), call_at + 2) << messages.dump();
  const Json& result = messages[call_at + 1];
  EXPECT_EQ(result.value("role", ""), "tool");
  EXPECT_EQ(result.value("tool_call_id", ""), "w1");
  const std::string content = result["content"].dump();
  for (const char* part : {"用户拒绝了此操作", "此调用没有执行", "不要重试同一调用", "或先询问用户"}) {
    EXPECT_NE(content.find(part), std::string::npos) << part << " in " << content;
  }
  std::size_t user_messages = 0;
  for (const auto& m : messages) user_messages += m.value("role", "") == "user";
  EXPECT_EQ(user_messages, 1u) << messages.dump();
}

TEST_F(RuntimeTest, AFillingContextIsWarnedOnce) {
  MockAnswer big = tool_answer({call("e1", "echo", R"({"text":"a"})")});
  big.usage = MockUsage{115'000, 10, 0};  // about 90 % of the default 128000 window
  push(big);
  MockAnswer again = tool_answer({call("e2", "echo", R"({"text":"b"})")});
  again.usage = MockUsage{116'000, 10, 0};
  push(again);
  push(text_answer("收尾"));
  auto rt = build();

  ASSERT_TRUE(rt->run("长任务", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = bodies();
  EXPECT_NE(requests.at(1)["messages"].dump().find("⚠ 上下文用量已达 90%（约 115000/128000 tokens）"), std::string::npos);
  EXPECT_NE(requests.at(2)["messages"].dump().find("[系统] 上下文用量已达 91%"), std::string::npos);
}

// The window comes from the model configuration, read once per turn: an edit between two turns is what
// the second turn measures against.
// The configuration the runtime is handed, read again after each edit as the settings' watcher does.
TEST_F(RuntimeTest, AnEditedContextWindowCountsFromTheNextTurn) {
  std::shared_ptr<const config::ConfigSource> source;
  const auto configure = [&](std::string_view window) {
    home.dir().write("home/.velkor/config.toml", std::string(R"(model = "mock-model"

[[providers]]
name = "custom"
provider_type = "openai"
api_key = ""

[[providers.models]]
id = "mock-model"
context_window = )") + std::string(window) + "\n");
    if (!source) source = std::make_shared<const config::ConfigSource>();
    (void)source->reload();
  };
  const auto turn = [&](const char* id) {
    MockAnswer call_answer = tool_answer({call(id, "echo", R"({"text":"a"})")});
    call_answer.usage = MockUsage{115'000, 10, 0};
    push(call_answer);
    push(text_answer("好"));
  };
  configure("150000");
  turn("e1");
  turn("e2");
  auto rt = build(RuntimeServices{.config = source});

  ASSERT_TRUE(rt->run("第一轮", std::nullopt, cancel.begin_run()).has_value());
  configure("120000");
  ASSERT_TRUE(rt->run("第二轮", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests.at(1)["messages"].dump().find("[系统] 上下文用量已达 77%（约 115000/150000 tokens）"), std::string::npos);
  EXPECT_NE(requests.at(3)["messages"].dump().find("⚠ 上下文用量已达 96%（约 115000/120000 tokens）"), std::string::npos);
}

}  // namespace
}  // namespace velkor::runtime::testing
