// Requests for user input inside a leader run: the model's call goes through the real handler, the window's
// answer is stored as the window's command stores it, and the next model request shows what the model
// reads of it: the value itself, or the placeholder of an answer kept secret.

#include <gtest/gtest.h>

#include <map>

#include "runtime_fixture.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "agent_tools/register.hpp"

namespace velkor::runtime::testing {
namespace {

class UserInputInTheLoop : public RuntimeTest {
 protected:
  UserInputInTheLoop() {
    // The handlers file their requests where the run waits for the answers, as in the program.
    registry.set_signals(signals);
    agent_tools::register_agent_tools(registry, std::make_shared<agent_tools::AgentToolServices>(),
                                      agent_tools::AgentKind::Leader);
  }

  struct Asked {
    std::string id;  // the model's call
    Json arguments;
    std::string answer;  // what the window submits
  };

  // One run in which the model makes these calls at once and the window answers each request, found by its
  // title; `asked_sensitive` records, by title, whether the window masked the answer.
  void run_answering(const std::vector<Asked>& asked, std::map<std::string, bool>* asked_sensitive = nullptr) {
    std::map<std::string, std::string> answers;  // request title -> answer
    for (const auto& a : asked) answers[a.arguments["title"].get<std::string>()] = a.answer;
    emitter = std::make_shared<RecordingEmitter>([this, answers, asked_sensitive](const agent::VelkorEvent& e) {
      if (const auto* r = std::get_if<agent::events::UserInputRequest>(&e)) {
        if (asked_sensitive) (*asked_sensitive)[r->title] = r->sensitive;
        agent::user_input::submit(signals, r->action_id, answers.at(r->title));
      }
    });
    std::vector<MockToolCall> calls;
    for (const auto& a : asked) calls.push_back(call(a.id, "request_user_input", a.arguments.dump()));
    push(tool_answer(std::move(calls)));
    push(text_answer("好"));
    // On the program's clock: the handler files its request on it, and the run's wait sweeps the requests on
    // its own clock (a fake one would find a request filed on the real clock stale or new).
    auto rt = build({}, &system_clock());

    Result<AgentOutput> out = rt->run("帮我设计登录流程", std::nullopt, cancel.begin_run());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
  }

  // The tool message of that call in the last model request, as the model reads it.
  Json tool_message(std::string_view call_id) const {
    const auto requests = bodies();
    if (requests.empty()) return Json();
    for (const auto& m : requests.back()["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return Json::parse(m["content"].get<std::string>());
    }
    return Json();
  }
};

// Captures, positions and forms are values the model acts on; only a typed answer is kept secret unless the
// call says otherwise, and a call that says so keeps any answer secret.
TEST_F(UserInputInTheLoop, TheModelReadsStructuredAnswersAndOnlySecretsStayPlaceholders) {
  const struct Case {
    std::string id;
    Json arguments;
    std::string answer;  // what the window submits
    bool secret;
  } cases[] = {
      {"c1", {{"title", "拆分阶段"}, {"prompt", "请补录子步骤"}, {"input_type", "step_form"}, {"default_stage", "登录"}},
       R"({"stage":"登录","steps":["打开网页","输入账号"]})", false},
      {"c2", {{"title", "确认图标"}, {"prompt", "这是搜索按钮吗？"}, {"input_type", "icon_confirm"}}, R"({"name":"搜索","rel_x":24})", false},
      {"c3", {{"title", "目标"}, {"prompt", "点击目标位置"}, {"input_type", "mouse_pos"}}, R"({"pos":{"x":310,"y":42}})", false},
      {"c4", {{"title", "区域"}, {"prompt", "框选"}, {"input_type", "region"}},
       R"({"region":{"x":1,"y":2,"width":30,"height":40}})", false},
      {"c5", {{"title", "API Key"}, {"prompt", "请输入"}}, "sk-typed-secret-value", true},
      {"c6", {{"title", "阶段"}, {"prompt", "p"}, {"input_type", "step_form"}, {"sensitive", true}},
       R"({"stage":"hidden-stage-name","steps":["第一步"]})", true},
  };
  std::vector<Asked> asked;
  for (const auto& c : cases) asked.push_back({c.id, c.arguments, c.answer});
  std::map<std::string, bool> asked_sensitive;  // request title -> the window's masking flag
  run_answering(asked, &asked_sensitive);
  if (HasFatalFailure()) return;

  std::string sent;
  for (const auto& r : server.requests()) sent += r.body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string title = c.arguments["title"].get<std::string>();
    EXPECT_EQ(asked_sensitive[title], c.secret) << "the window masks the answer exactly when it is kept secret";
    const Json message = tool_message(c.id);
    ASSERT_TRUE(message.is_object()) << message.dump();
    EXPECT_EQ(message["success"], true) << message.dump();
    const std::string output = message["output"].is_string() ? message["output"].get<std::string>() : std::string();
    if (c.secret) {
      EXPECT_TRUE(output.starts_with("\"[[sensitive-input:")) << output;
      for (std::string_view marker : {"sk-typed-secret-value", "hidden-stage-name"}) {
        EXPECT_EQ(sent.find(marker), std::string::npos) << "sent to the model";
      }
    } else {
      EXPECT_EQ(Json::parse(output), Json::parse(c.answer)) << output;
    }
  }
}

// A typed answer the call does not keep secret is the model's to read as the user typed it: a path keeps
// its single backslashes, a long number its digits, a line break stays a line break.
TEST_F(UserInputInTheLoop, ATypedAnswerThatIsNoSecretReachesTheModelAsTyped) {
  const std::vector<Asked> cases = {
      {"t1", {{"title", "文件"}, {"prompt", "报告放在哪？"}, {"sensitive", false}}, R"(C:\Users\李雷\报告.docx)"},
      {"t2", {{"title", "账号"}, {"prompt", "卡号"}, {"sensitive", false}, {"input_type", "text"}}, "62220212345678901234567"},
      {"t3", {{"title", "金额"}, {"prompt", "多少钱"}, {"sensitive", false}}, "0.50"},
      {"t4", {{"title", "地址"}, {"prompt", "收件地址"}, {"sensitive", false}}, "北京市\n海淀区 \"中关村\""},
      {"t5", {{"title", "配置"}, {"prompt", "粘贴配置"}, {"sensitive", false}}, R"({"port": 8080,  "debug": true})"},
      {"t6", {{"title", "回答"}, {"prompt", "是否继续"}, {"sensitive", false}}, "true"},
  };
  run_answering(cases);
  if (HasFatalFailure()) return;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json message = tool_message(c.id);
    ASSERT_TRUE(message.is_object()) << message.dump();
    EXPECT_EQ(message["success"], true) << message.dump();
    EXPECT_EQ(message["output"], c.answer) << message.dump();
  }
}

}  // namespace
}  // namespace velkor::runtime::testing
