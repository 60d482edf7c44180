// One ordinary tool call of the leader as the model and the window meet it: the custom agent's tool list,
// the heads-up lines around a reported tool, the session id a journal entry carries, and the answer to a
// request for input as the model reads it, each checked at the next request to the loopback model server.

#include <gtest/gtest.h>

#include <map>

#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "runtime_fixture.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

// The tool messages of a request body by their call id.
std::map<std::string, std::string> tool_messages(const Json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body.at("messages")) {
    if (m.value("role", std::string()) == "tool") out[m.value("tool_call_id", std::string())] = m.value("content", std::string());
  }
  return out;
}

class GuardedCall : public RuntimeTest {
 protected:
  std::vector<Json> ran;  // the arguments each registered tool below received, in order
  tools::ToolHandler recording(std::string answer, bool success = true) {
    return [this, answer = std::move(answer), success](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      std::lock_guard lock(mutex);
      ran.push_back(args);
      if (!success) return ToolResult::failure(answer);
      return ok(answer);
    };
  }
};

// A card's list admits a tool by its registered or its model-facing name; any other call is refused before
// it runs, and the model reads why.
TEST_F(GuardedCall, ACustomAgentsListRefusesEveryOtherToolBeforeItRuns) {
  registry.register_tool(tool("secret_tool", recording("ran anyway")));
  registry.register_tool(tool("leader::memory_update", recording("Memory appended (2 chars)")));
  push(tool_answer({call("c1", "secret_tool", R"({})"), call("c2", "leader_memory_update", R"({"content":"笔记"})"),
                    call("c3", "echo", R"({"text":"hi"})")}));
  push(text_answer("好的"));
  auto rt = build();
  rt->agent().tool_whitelist = std::vector<std::string>{"echo", "leader_memory_update"};

  ASSERT_TRUE(rt->run("做事", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const auto results = tool_messages(requests[1]);
  ASSERT_EQ(results.count("c1"), 1u);
  EXPECT_NE(results.at("c1").find("Tool 'secret_tool' is not enabled for this Custom agent (whitelist)"), std::string::npos)
      << results.at("c1");
  EXPECT_NE(results.at("c2").find("Memory appended (2 chars)"), std::string::npos) << results.at("c2");
  EXPECT_NE(results.at("c3").find("echo:hi"), std::string::npos) << results.at("c3");
  ASSERT_EQ(ran.size(), 1u) << "only the journal entry ran of the two registered here";
  EXPECT_EQ(ran[0].value("content", std::string()), "笔记");
}

// A journal entry carries the conversation's own id whatever the model wrote there; the step keeps what the
// model sent.
TEST_F(GuardedCall, AJournalEntryCarriesTheConversationsId) {
  registry.register_tool(tool("leader::memory_update", recording("Memory appended (2 chars)")));
  push(tool_answer({call("c1", "leader_memory_update", R"({"content":"笔记","session_id":"someone-else"})")}));
  push(text_answer("好的"));
  auto rt = build();

  const auto out = rt->run("记一下", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].value("session_id", std::string()), rt->session().id);
  ASSERT_EQ(out->steps.size(), 1u);
  EXPECT_EQ(out->steps[0].arguments.value("session_id", std::string()), "someone-else");
}

// The shell tool is reported on the heads-up line while it runs and as it ended; a tool that is not reported
// leaves no line of its own.
TEST_F(GuardedCall, AReportedToolHasItsHeadsUpLinesAndAnotherHasNone) {
  const struct {
    const char* name;
    bool success;
    const char* closing;
    const char* phase;
  } cases[] = {
      {"ends well", true, "system_shell — 完成", "done"},
      {"fails", false, "system_shell — 失败", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry = tools::ToolRegistry();
    registry.register_tool(tool("system_shell", recording("exit 0", c.success), ToolCategory::SystemAutomation));
    registry.register_tool(tool("echo", recording("echo")));
    switches->lock()->system_automation = true;
    // The user allows the command when asked; the question's own line is the security gate's.
    emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
      if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, true, clock);
    });
    push(tool_answer({call("s1", "system_shell", R"({"command":"true"})"), call("e1", "echo", R"({})")}));
    push(text_answer("好的"));
    auto rt = build();

    ASSERT_TRUE(rt->run("跑一下", std::nullopt, cancel.begin_run()).has_value());

    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& hud : emitter->of<ev::HudUpdate>()) {
      if (hud.phase == "security") continue;
      if (hud.text.find("system_shell") != std::string::npos || hud.text.find("echo") != std::string::npos) {
        lines.emplace_back(hud.text, hud.phase);
      }
    }
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"system_shell — 执行中...", "running"},
                                                                      {c.closing, c.phase}}));
  }
}

// What the user answers reaches the model: a form's or a capture's JSON compact, anything else there as a
// JSON text, and typed text as typed (the cancel marker typed as words too, and a typed JSON left as it is);
// an answer the user cancels is the call's failure, told to the model and on the heads-up line.
TEST_F(GuardedCall, AnAnswerReachesTheModelAsJsonAndACancelledOneAsTheFailure) {
  const struct {
    const char* name;
    const char* input_type;
    std::optional<std::string> answer;  // none: the user cancels the form
    const char* model_reads;  // the result as the model reads it (no output is null there)
    const char* hud;
  } cases[] = {
      {"json", "icon_confirm", R"({ "name" : "搜索",  "n" : 1 })", R"({"success":true,"output":"{\"name\":\"搜索\",\"n\":1}","error":null,"exit_code":0})", "输入已收到"},
      {"not json from a form", "region", "就这样\"吧\"", R"({"success":true,"output":"\"就这样\\\"吧\\\"\"","error":null,"exit_code":0})", "输入已收到"},
      {"words", "text", "就这样\"吧\"", R"({"success":true,"output":"就这样\"吧\"","error":null,"exit_code":0})", "输入已收到"},
      {"json typed", "text", R"({ "n" : 1.50 })", R"({"success":true,"output":"{ \"n\" : 1.50 }","error":null,"exit_code":0})", "输入已收到"},
      {"the marker typed", "text", "__CANCELLED__", R"({"success":true,"output":"__CANCELLED__","error":null,"exit_code":0})", "输入已收到"},
      {"cancelled", "text", std::nullopt, R"({"success":false,"output":null,"error":"用户未提供输入或操作已取消"})", "输入已取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    registry = tools::ToolRegistry();
    agent::PendingInput filed{.title = "名字", .prompt = "叫什么", .input_type = c.input_type, .sensitive = false};
    registry.register_tool(tool("request_user_input", [&](const Json&, const tools::ToolCtx&) {
      return ok("已向用户请求输入。action_id=" + agent::user_input::add(signals, filed, clock));
    }));
    emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
      const auto* r = std::get_if<ev::UserInputRequest>(&e);
      if (r == nullptr) return;
      if (c.answer) agent::submit_user_input(signals, r->action_id, *c.answer);
      else agent::cancel_user_input(signals, r->action_id);
    });
    push(tool_answer({call("u1", "request_user_input", R"({"title":"名字","prompt":"叫什么","sensitive":false})")}));
    push(text_answer("好的"));
    auto rt = build();

    ASSERT_TRUE(rt->run("问我", std::nullopt, cancel.begin_run()).has_value());

    const auto requests = bodies();
    ASSERT_EQ(requests.size(), before + 2);
    const auto results = tool_messages(requests.back());
    ASSERT_EQ(results.count("u1"), 1u);
    EXPECT_EQ(results.at("u1"), c.model_reads);
    std::vector<std::pair<std::string, std::string>> huds;
    for (const auto& hud : emitter->of<ev::HudUpdate>()) {
      if (hud.phase == "workflow_wait" || hud.text.starts_with("输入")) huds.emplace_back(hud.text, hud.phase);
    }
    EXPECT_EQ(huds, (std::vector<std::pair<std::string, std::string>>{{"等待用户输入", "workflow_wait"}, {c.hud, "done"}}));
  }
}

}  // namespace
}  // namespace velkor::runtime::testing
