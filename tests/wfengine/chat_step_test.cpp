/*
 * Drives chat steps through real workflow runs against a mock model server, then compares what the
 * server received, what reached the tool runner and how the steps ended. The fixture builds a
 * StepBodies from a model source, an agent store, a tool gate and a knowledge folder, and hands it
 * to a run harness that saves a workflow and executes it. Tests queue the model's replies before
 * the run, in the order the calls will come, and read the requests back by index afterwards. The
 * tests at the end check the gate, the knowledge path rule and the built-in prompt without a run.
 */
#include "wfengine/chat_step.hpp"

#include <gtest/gtest.h>

#include "agent/security_gate.hpp"
#include "chat_mcp_test_runs.hpp"
#include "config/model_registry.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "support/log_capture.hpp"
#include "support/mock_model_server.hpp"
#include "tools/declared_tools.hpp"
#include "tools/registry.hpp"
#include "wfengine/chat_agents.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/step_bodies.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/knowledge_path.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::MockToolCall;
using velkor::testing::WireProtocol;
using workflow::Step;

// Builds a definition in which the name is the sole part that differs from one tool to the next,
// so a test that compares offered tools can compare names alone.
ToolDefinition definition(std::string name) {
  ToolDefinition d;
  d.function.name = std::move(name);
  d.function.description = "test tool";
  d.function.parameters = Json{{"type", "object"}};
  return d;
}

// The id is copied, not moved, because the name is built from it on the next line. That name is
// what progress texts and errors show: id "loop" gives "Agent loop", as in "ChatAgent 'Agent
// loop': exceeded max iterations (2)".
Step chat_step(std::string id, std::string message, workflow::ChatOpts opts = {}) {
  Step s;
  s.id = id;
  s.name = "Agent " + id;
  s.action = workflow::action::Chat{std::move(message), std::move(opts)};
  return s;
}

// The name has to be built before target is moved into the action. For target "sub" it reads "call
// sub", the text the heads-up display test expects.
Step call_step(std::string id, std::string target) {
  Step s;
  s.id = id;
  s.name = "call " + target;
  s.action = workflow::action::Call{std::move(target), Json::object()};
  return s;
}

// Runs through the real step dispatcher, call steps included, with the chat and MCP bodies under test.
struct DispatchedRuns {
  // The dispatcher keeps the address of bodies, so the bodies must outlive this object. The
  // remaining members come from their own initialisers, in the order they are declared.
  explicit DispatchedRuns(workflow::ExternalStepBodies& bodies)
      : dispatcher(workflow::DispatchOptions{.external = &bodies}) {}

  // Returns void because ASSERT_TRUE can only be used in a function that does. A failed save
  // therefore ends this function and marks the test failed, but the calling test goes on.
  void save(std::string id, std::vector<Step> steps) {
    workflow::Workflow wf;
    wf.id = std::move(id);
    // Reads wf.id and not id, which was moved from on the line above.
    wf.name = "Flow " + wf.id;
    wf.steps = std::move(steps);
    ASSERT_TRUE(store.save(wf));
  }

  // Runs a workflow saved earlier under this id; a workflow it calls must have been saved too. No
  // tool definitions are set on the request, so chat steps run this way have no tools to offer,
  // while plain tool steps still reach the given runner.
  Result<std::string> run(std::string id, workflow::ToolRunner tools, workflow::HudSink hud = {}) {
    workflow::RunRequest r;
    r.workflow_id = std::move(id);
    r.store = &store;
    r.events = &bus;
    r.tools = std::move(tools);
    r.hud = std::move(hud);
    r.fresh = true;
    return executor.execute_v2(std::move(r));
  }

  // Declaration order matters here: the store's path is built from dir, and the executor is given
  // the dispatcher. Destruction runs the other way, so the executor goes first and the folder
  // last.
  velkor::testing::TempDir dir;
  workflow::WorkflowStore store{dir / "plugin" / "workflows"};
  workflow::EventBus bus;
  workflow::StepDispatcher dispatcher;
  workflow::Executor executor{dispatcher, workflow::ExecutorOptions{
                                              nullptr,
                                              [](const workflow::Workflow&, const std::vector<ToolDefinition>&) {
                                                // Hands back an empty report whatever the workflow
                                                // holds, so these tests need no complete tool
                                                // definitions to get a workflow running.
                                                return workflow::ValidationReport{};
                                              }}};
};

// A reply with text and no tool calls ends the chat loop: its text becomes the step's output.
MockReply answer_text(std::string text) {
  MockAnswer a;
  a.text = {std::move(text)};
  return MockReply::sse(velkor::testing::chat_completions_sse(a));
}

// Packs all the given calls into one model turn. The finish reason "tool_calls" is how the
// chat-completions protocol says that the model waits for results, so a test normally queues a
// further reply after this one.
MockReply answer_calls(std::vector<MockToolCall> calls) {
  MockAnswer a;
  a.tool_calls = std::move(calls);
  a.finish_reason = "tool_calls";
  return MockReply::sse(velkor::testing::chat_completions_sse(a));
}

// Describes one provider whose models carry nothing but an id. Transport and aliases stay at their
// defaults, and SetUp changes them on the returned value where a test needs it. The name is what a
// step's provider option refers to.
config::ProviderConfig segment(std::string name, std::string base_url, std::vector<std::string> models) {
  config::ProviderConfig s;
  s.name = std::move(name);
  s.provider_type = ProviderKind::Custom;
  s.api_key = "sk-test-key-1234567890";
  s.base_url = std::move(base_url);
  for (auto& id : models) s.models.push_back(config::ModelEntry{.id = std::move(id)});
  return s;
}

// Confirms writes under /etc (high risk), blocks "desktop_input", lets the rest through.
class TestRules final : public agent::SecurityGuard {
 public:
  // Applies the rules from top to bottom, comparing tool names exactly. The verdict alone does not
  // decide the outcome: the gate under test turns a high-risk confirmation into a refusal but lets
  // the medium one through while the file switch is on.
  agent::GuardVerdict check(std::string_view tool, const Json& arguments) const override {
    if (tool == "desktop_input") return agent::GuardVerdict::block("typing is blocked");
    // The path is looked up for Write alone, whose arguments must be a JSON object for value() to
    // work; a missing path counts as empty. "/etc/passwd" needs confirmation, "notes.txt" falls
    // through to allow.
    if (tool == "Write" && arguments.value("path", "").starts_with("/etc")) {
      return agent::GuardVerdict::confirm("r1", "写入系统目录", RiskLevel::High);
    }
    if (tool == "Edit") return agent::GuardVerdict::confirm("r2", "编辑文件", RiskLevel::Medium);
    return agent::GuardVerdict::allow();
  }
};

// Shared setup of the chat step tests. Members depend on those above them: agents and knowledge
// take their paths from home, and runs points into bodies, so runs must be declared after bodies
// to be destroyed before it.
class ChatStepTest : public ::testing::Test {
 protected:
  velkor::testing::TempHome home;
  MockModelServer server;
  std::shared_ptr<llm::ClientFactory> factory;
  std::shared_ptr<const llm::ApiClient> main_client;
  // The 15 is the iteration limit for a step that sets none of its own, and it shows up in
  // progress texts such as "思考中... (1/15)".
  std::shared_ptr<ChatAgentStore> agents = std::make_shared<ChatAgentStore>(home.root() / "agents", [] { return 15u; });
  // The gate reads this through a callback, so a test can flip a switch between two runs without
  // calling rebuild().
  ToolPermissions switches;
  fs::path knowledge = home.root() / "plugin" / "knowledge";
  std::unique_ptr<StepBodies> bodies;
  std::unique_ptr<chat_testing::WorkflowRuns> runs;

  // Guards tool_calls while tools run. Tests read the list without the lock, which is fine once
  // run() has returned.
  std::mutex tool_mutex;
  std::vector<std::pair<std::string, Json>> tool_calls;  // what reached the run's tool runner

  // Registers four providers that all point at the same mock server, so routing shows in the model
  // id, the protocol and the log, not in which server was reached.
  void SetUp() override {
    config::ModelRegistry registry;
    registry.providers.push_back(segment("mock", server.base_url(), {"mock-model", "named-model", "dup-model"}));
    // "dup-model" now exists under both "mock" and "mirror", which makes it ambiguous unless a
    // step names the provider.
    registry.providers.push_back(segment("mirror", server.base_url(), {"dup-model"}));
    auto claude = segment("claude", server.base_url(), {"claude-model"});
    // This transport makes the client speak the messages protocol, so replies for "claude-model"
    // must be queued under WireProtocol::Messages.
    claude.models.front().transport = TransportKind::Anthropic;
    registry.providers.push_back(std::move(claude));
    auto aliased = segment("aliased", server.base_url(), {"long-model-id"});
    aliased.models.front().alias = {"lm"};
    registry.providers.push_back(std::move(aliased));
    // Has to come after the last provider is added and before the factory is built from the
    // registry, or the alias "lm" would be unknown to routing.
    registry.build_alias_map();
    factory = std::make_shared<llm::ClientFactory>(registry);
    auto client = factory->create_client_for("mock", "mock-model");
    ASSERT_TRUE(client) << client.error().to_string();
    main_client = std::move(*client);
    fs::create_directories(knowledge);
    rebuild();
  }

  // Replaces the step bodies and the run harness together. The new harness has its own folder,
  // store and executor, so outcomes, conversations, trace and debug hooks start empty, while saved
  // agents, switches, recorded tool calls and the server's request count carry over. Not to be
  // called during a run, since the old harness points at the bodies replaced here.
  void rebuild(bool with_main = true, bool with_factory = true) {
    ChatStepDeps deps;
    // Null here stands for a program with no model client. The factory may still be present, which
    // lets a test tell the two apart.
    auto main = with_main ? main_client : nullptr;
    auto f = with_factory ? factory : nullptr;
    // The lambda holds its own shared pointers, so the models stay alive as long as the bodies
    // that ask for them.
    deps.models = [main, f] { return ChatModels{main, f}; };
    deps.agents = agents;
    deps.gate = std::make_shared<UnattendedToolGate>(
        [this] { return switches; },
        std::vector<std::pair<std::string, ToolCategory>>{{"Read", ToolCategory::FileAccess},
                                                          {"Write", ToolCategory::FileAccess},
                                                          {"Edit", ToolCategory::FileAccess},
                                                          {"desktop_mouse", ToolCategory::SystemAutomation}},
        std::make_shared<TestRules>());
    deps.knowledge_root = knowledge;
    bodies = std::make_unique<StepBodies>(std::move(deps), nullptr);
    runs = std::make_unique<chat_testing::WorkflowRuns>(*bodies);
  }

  // The call is recorded before its result is decided, so a failing Grep is listed too. Other
  // tools echo their name and arguments, as in: out of Read {"path":"a.txt"}. The returned runner
  // captures the fixture and must not outlive it.
  workflow::ToolRunner tool_runner() {
    return [this](const std::string& name, const Json& params, std::stop_token) -> std::expected<std::string, std::string> {
      std::lock_guard lock(tool_mutex);
      tool_calls.emplace_back(name, params);
      if (name == "Grep") return std::unexpected("pattern invalid");
      return "out of " + name + " " + dump_compact(params);
    };
  }

  // Ten tools in byte order, capitals first. Seven of them may be offered to a chat step; "read",
  // "request_user_input" and "system_shell" are there to prove that they are held back.
  static std::vector<ToolDefinition> all_definitions() {
    std::vector<ToolDefinition> out;
    for (const char* n : {"Edit", "Grep", "Read", "Write", "browser_click", "desktop_input", "desktop_mouse",
                          "read", "request_user_input", "system_shell"}) {
      out.push_back(definition(n));
    }
    return out;
  }

  // The index counts all requests since the fixture was made, over all runs and protocols. A test
  // with several runs therefore notes request_count() first and adds to it. An index past the end
  // gives a null Json instead of reading beyond the list.
  Json request_body(std::size_t index) const {
    auto requests = server.requests();
    if (index >= requests.size()) return Json();
    return Json::parse(requests[index].body);
  }

  // Reads the tool layout of the chat-completions protocol and keeps the order sent. A body
  // without a "tools" key gives an empty list, so a test that must tell "no key" from "empty
  // array" checks the body itself.
  static std::vector<std::string> offered_names(const Json& body) {
    std::vector<std::string> names;
    if (body.contains("tools")) {
      for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    }
    return names;
  }
};

TEST_F(ChatStepTest, CallsAnOfferedToolAndAnswersThroughTheBoundModel) {
  // The first turn asks for two tools at once, and the arguments of the second cannot be parsed.
  // The step must still run both and report both results before it asks the model again.
  server.push(WireProtocol::ChatCompletions,
              answer_calls({{"c1", "Read", {R"({"path":"a.txt"})"}}, {"c2", "Grep", {"not json"}}}));
  server.push(WireProtocol::ChatCompletions, answer_text("总结：完成"));
  std::vector<Json> hud;
  // No variable named city is set, so the placeholder becomes empty text in the message and in the
  // capture name alike: "Summarise " and "summary_".
  Step step = chat_step("s1", "Summarise {{city}}");
  step.capture = "summary_{{city}}";
  auto result = runs->run(
      "w1", {step}, tool_runner(), all_definitions(), [&](const Json& u) { hud.push_back(u); });
  ASSERT_TRUE(result) << result.error().to_string();

  const auto outcome = runs->steps.only("s1");
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, "总结：完成");
  EXPECT_EQ(runs->steps.variables_at_end["summary_"], Json("总结：完成"));

  // Both calls reached the runner, the one with broken arguments included; a bad argument string
  // does not end the step.
  ASSERT_EQ(tool_calls.size(), 2u);
  EXPECT_EQ(tool_calls[0], (std::pair<std::string, Json>{"Read", Json{{"path", "a.txt"}}}));
  EXPECT_EQ(tool_calls[1].second, Json(nullptr)) << "arguments that are no JSON reach the tool as null";

  ASSERT_EQ(server.request_count(), 2u);
  const Json first = request_body(0);
  EXPECT_EQ(first["model"], "mock-model") << "no model on the step: the bound model, not a fixed id";
  EXPECT_EQ(offered_names(first), (std::vector<std::string>{"Edit", "Grep", "Read", "Write", "browser_click",
                                                            "desktop_input", "desktop_mouse"}));
  // With no saved agent and no knowledge, a first request holds just the system text and the task.
  ASSERT_EQ(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with(std::string(kChatAgentSystemPrompt) + "\n\n"));
  EXPECT_EQ(first["messages"][1]["content"], "Summarise ");

  const Json second = request_body(1);
  const Json& messages = second["messages"];
  // The five are the system text, the task, the assistant turn with its two calls, and one result
  // per call in the order asked. The ids tie results to calls, so the assistant turn has to be
  // sent back as well.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "c1");
  EXPECT_EQ(messages[3]["content"], R"(out of Read {"path":"a.txt"})");
  // The failed tool's error goes to the model with an "Error: " prefix, and the step carries on.
  EXPECT_EQ(messages[4]["content"], "Error: pattern invalid");

  std::vector<std::string> texts;
  for (const auto& u : hud) {
    // The sink also receives the workflow's own updates, so the chat step's are picked out by kind
    // before comparing.
    if (u.value("step_kind", "") == "chat_agent") texts.push_back(u["text"]);
  }
  // One text per model call, counted from 1 against the limit of 15, and one per tool call between
  // them.
  EXPECT_EQ(texts, (std::vector<std::string>{"Agent s1 — 思考中... (1/15)", "Agent s1 — 调用 Read…",
                                             "Agent s1 — 调用 Grep…", "Agent s1 — 思考中... (2/15)"}));
}

// An environment value the task names (an account, a host) reaches the model; what the run stores or
// shows masks it wherever the model repeats it: a tool call's arguments, a tool's output, the answer.
TEST_F(ChatStepTest, EnvironmentValuesInTheTaskAreMaskedInRecordsEventsAndTraces) {
  velkor::testing::ScopedEnv env;
  env.set("VELKOR_TEST_ACCOUNT", "acct-chat-5150");
  Step step = chat_step("s", "Log in with {{ENV:VELKOR_TEST_ACCOUNT}}");
  step.capture = "said";
  // The masking must not depend on a trace being recorded, so the same step is run both ways.
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    // The server keeps counting over both rounds, so the second round's requests start at this
    // offset.
    const std::size_t asked = server.request_count();
    // The model repeats the value in a path, and the test runner echoes its arguments into its
    // output. One call thus puts the value into the arguments, the tool's output and, with the
    // next reply, the answer.
    server.push(WireProtocol::ChatCompletions, answer_calls({{"c1", "Read", {R"({"path":"acct-chat-5150.txt"})"}}}));
    server.push(WireProtocol::ChatCompletions, answer_text("used acct-chat-5150"));
    // A new harness for each round has its own folder, so the files read back belong to that round
    // alone.
    chat_testing::TracedRuns runs_here(*bodies);
    const auto left = runs_here.run_and_collect("sec", {step}, tool_runner(), all_definitions(), traced);
    ASSERT_EQ(server.request_count(), asked + 2);
    // The model must get the real value, otherwise it could not do the task; masking applies to
    // what is kept or shown.
    EXPECT_EQ(request_body(asked)["messages"][1]["content"], "Log in with acct-chat-5150");
    // Without a minimum count the loop below could pass by having nothing to look at.
    ASSERT_GE(left.size(), 2u);
    bool answered = false;
    for (const auto& [where, text] : left) {
      EXPECT_EQ(text.find("acct-chat-5150"), std::string::npos) << where << ": " << text;
      // "used [" is the answer's own text followed by the start of the mask. It proves that the
      // answer was stored with the value replaced, since dropping the answer altogether would also
      // satisfy the check above.
      answered = answered || text.find("used [") != std::string::npos;
    }
    EXPECT_TRUE(answered) << "the answer is kept, masked";
  }
}

TEST_F(ChatStepTest, UnattendedGateRefusesWhatWouldAskTheUser) {
  struct Case {
    std::string tool;
    std::string arguments;
    bool runs;
    std::string error_part;
  };
  // One row per call: whether it may reach the runner and, if not, a piece of the error that the
  // model must read. The error pieces differ by cause, so a call refused for the wrong reason
  // fails the test.
  const std::vector<Case> cases = {
      {"Write", R"({"path":"/etc/passwd"})", false, "无人值守"},     // a confirmation the agent would ask for
      {"Write", R"({"path":"notes.txt"})", true, ""},                 // allowed by the rules
      {"Edit", R"({"path":"notes.txt"})", true, ""},                  // medium risk, file switch on: no prompt
      {"desktop_input", "{}", false, "typing is blocked"},            // blocked by the rules
      {"desktop_mouse", "{}", false, "权限不足"},                      // its switch is off by default
      {"request_user_input", "{}", false, "not available to this step"},  // no one is there to answer: never offered
      {"system_shell", "{}", false, "not available to this step"},   // never offered
      {"read", "{}", false, "not available to this step"},           // names compare exactly
  };
  std::vector<MockToolCall> calls;
  // All eight calls go into a single model turn, which also shows that a refused call does not
  // stop those after it.
  for (std::size_t i = 0; i < cases.size(); ++i) calls.push_back({"c" + std::to_string(i), cases[i].tool, {cases[i].arguments}});
  server.push(WireProtocol::ChatCompletions, answer_calls(calls));
  server.push(WireProtocol::ChatCompletions, answer_text("ok"));
  ASSERT_TRUE(runs->run("w2", {chat_step("s", "go")}, tool_runner(), all_definitions()));
  ASSERT_TRUE(runs->steps.only("s").ok) << runs->steps.only("s").text;

  const Json messages = request_body(1)["messages"];
  // System text, task and assistant turn come first, then a result for each call, 3 + 8 = 11
  // messages. The result of case i is therefore at 3 + i.
  ASSERT_EQ(messages.size(), 3 + cases.size());
  std::set<std::string> ran;
  // Name and arguments together make the key, because Write occurs twice, once refused and once
  // allowed.
  for (const auto& [name, args] : tool_calls) ran.insert(name + dump_compact(args));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string content = messages[3 + i]["content"];
    // The arguments are parsed and dumped again so that spacing cannot make equal calls look
    // different.
    EXPECT_EQ(ran.contains(c.tool + dump_compact(Json::parse(c.arguments))), c.runs) << c.tool << " " << c.arguments;
    if (!c.runs) {
      EXPECT_TRUE(content.starts_with("Error: ")) << content;
      EXPECT_NE(content.find(c.error_part), std::string::npos) << c.tool << ": " << content;
    }
  }

  // With system automation switched on, the same mouse call passes.
  switches.system_automation = true;
  // The list still holds the two calls that passed above, which would upset the count below.
  tool_calls.clear();
  server.push(WireProtocol::ChatCompletions, answer_calls({{"m", "desktop_mouse", {"{}"}}}));
  server.push(WireProtocol::ChatCompletions, answer_text("ok"));
  ASSERT_TRUE(runs->run("w2b", {chat_step("s", "go")}, tool_runner(), all_definitions()));
  ASSERT_EQ(tool_calls.size(), 1u);
}

TEST_F(ChatStepTest, NoToolsOfferedWithoutDefinitionsOrAllowedNames) {
  // Two ways to end up with nothing to offer: no definitions at all, and a list whose one tool is
  // not meant for chat steps. In both the "tools" key must be left out of the request, not sent as
  // an empty array.
  server.push(WireProtocol::ChatCompletions, answer_text("a"));
  server.push(WireProtocol::ChatCompletions, answer_text("b"));
  ASSERT_TRUE(runs->run("w3", {chat_step("s", "go")}, tool_runner(), std::nullopt));
  ASSERT_TRUE(runs->run("w3b", {chat_step("s", "go")}, tool_runner(), std::vector{definition("system_shell")}));
  EXPECT_FALSE(request_body(0).contains("tools"));
  EXPECT_FALSE(request_body(1).contains("tools"));
}

// Given every tool the program defines, the semantic family's post-condition tool (built in code) and one
// the program does not define (an MCP server's), the step offers its model exactly those that declare
// themselves offered to it, in the run's order.
TEST_F(ChatStepTest, OffersExactlyTheToolsThatDeclareTheChatStep) {
  std::vector<ToolDefinition> definitions;
  std::vector<std::string> expected;
  // Both lists grow in the same pass, so expected keeps the order of the definitions and the final
  // comparison checks order as well as membership.
  for (const std::string_view name : tools::declared_tool_names()) {
    definitions.push_back(definition(std::string(name)));
    if (tools::declared_tool(name)->chat_step) expected.emplace_back(name);
  }
  definitions.push_back(definition("desktop_verify_state"));
  // Added by hand because its chat_step flag is not read from the declared tools in the loop
  // above.
  expected.emplace_back("desktop_verify_state");
  definitions.push_back(definition("mcp_files::read"));
  server.push(WireProtocol::ChatCompletions, answer_text("ok"));
  ASSERT_TRUE(runs->run("w-all", {chat_step("s", "go")}, tool_runner(), definitions));
  // Pins the total, 72 declared tools plus the one added by hand. A tool that starts or stops
  // declaring the chat step changes this number even though the list comparison below would still
  // hold.
  EXPECT_EQ(expected.size(), 73u);
  EXPECT_EQ(offered_names(request_body(0)), expected);
}

TEST_F(ChatStepTest, IterationLimitAndConversationCarriedWithinTheRun) {
  // Limit 2 with a model that always asks for a tool: two calls, then the step fails.
  server.set_fallback(WireProtocol::ChatCompletions, answer_calls({{"c", "Read", {"{}"}}}));
  workflow::ChatOpts two;
  // Both limits are set, and max_steps is the one that counts: the step stops after 2 calls, not
  // 50.
  two.max_steps = 2;
  two.max_iterations = 50;
  (void)runs->run("w4", {chat_step("loop", "go", two)}, tool_runner(), all_definitions());
  EXPECT_EQ(runs->steps.only("loop").text, "Agent error: ChatAgent 'Agent loop': exceeded max iterations (2)");
  EXPECT_EQ(server.request_count(), 2u);
  // The calls asked for in the last permitted turn still run, so two model calls lead to two tool
  // calls before the step fails.
  EXPECT_EQ(tool_calls.size(), 2u);

  workflow::ChatOpts zero;
  // Zero is a real limit and not the same as leaving the option unset, which would give 15.
  zero.max_steps = 0;
  (void)runs->run("w4b", {chat_step("z", "go", zero)}, tool_runner(), all_definitions());
  EXPECT_EQ(runs->steps.only("z").text, "Agent error: ChatAgent 'Agent z': exceeded max iterations (0)");
  EXPECT_EQ(server.request_count(), 2u) << "limit 0 fails before any model call";

  // Two invocations of one step in one run: the second continues the first conversation.
  rebuild();
  server.set_fallback(WireProtocol::ChatCompletions, answer_text("again"));
  const std::size_t before = server.request_count();
  // The two steps share the id "same", which is what makes the second continue the first one's
  // conversation.
  ASSERT_TRUE(runs->run("w5", {chat_step("same", "first"), chat_step("same", "second")}, tool_runner(), all_definitions()));
  const Json second = request_body(before + 1)["messages"];
  // System text, "first", the answer "again", then "second". The system text is sent once at the
  // head and not added anew for the second task.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0]["role"], "system");
  EXPECT_EQ(second[1]["content"], "first");
  EXPECT_EQ(second[2]["content"], "again");
  EXPECT_EQ(second[3]["content"], "second");
  // A new run starts afresh.
  ASSERT_TRUE(runs->run("w5", {chat_step("same", "third")}, tool_runner(), all_definitions()));
  // The workflow and step ids are the same as before, so it is the fresh run that empties the
  // conversation: just the system text and "third" are sent.
  EXPECT_EQ(request_body(before + 2)["messages"].size(), 2u);
}

// A chat step of a called workflow talks within the run of its caller: the conversation stays for a
// resume of that run when the called workflow is run alone, and a fresh run of the caller clears it.
TEST_F(ChatStepTest, ConversationsOfACalledWorkflowBelongToTheRunOfItsCaller) {
  server.set_fallback(WireProtocol::ChatCompletions, answer_text("noted"));
  DispatchedRuns calls(*bodies);
  Step failing;
  failing.id = "grep";
  failing.name = "grep";
  // The fixture's runner answers Grep with an error, so this step fails and takes its workflow
  // with it.
  failing.action = workflow::action::Tool{"Grep", Json::object()};
  failing.on_error = workflow::OnError{.kind = workflow::OnError::Kind::Retry, .max = 0};  // fails at once
  calls.save("sub", {chat_step("talk", "hello")});
  // The caller fails after its call: its conversations are kept for the run that resumes it.
  calls.save("parent", {call_step("call-sub", "sub"), failing});
  // Gives each run the same recording runner, so the calls below differ in the workflow id alone.
  const auto run = [&](std::string id) { return calls.run(std::move(id), tool_runner()); };
  workflow::Executor& executor = calls.executor;

  ASSERT_FALSE(run("parent"));
  // One conversation, held by the called workflow's chat step, survives the caller's failure.
  EXPECT_EQ(executor.control().chat_history_count(), 1u);
  ASSERT_TRUE(run("sub"));
  // The count would be 2 if the successful run of "sub" had left its own conversation behind, and
  // 0 if it had cleared the caller's.
  EXPECT_EQ(executor.control().chat_history_count(), 1u) << "the called workflow run alone left the caller's";
  ASSERT_FALSE(run("parent"));
  EXPECT_EQ(executor.control().chat_history_count(), 1u) << "the fresh run of the caller cleared the earlier one's";
  // The chat step ran once in each of the three runs, so the unchanged count does not come from a
  // step that was skipped.
  EXPECT_EQ(server.request_count(), 3u);
}

// The heads-up display follows the run the user started: a chat step of that run shows its progress
// there, the same step inside a workflow it calls shows none, as no other called step does.
TEST_F(ChatStepTest, AChatStepInsideACalledWorkflowLeavesTheHudToItsCaller) {
  server.set_fallback(WireProtocol::ChatCompletions, answer_text("noted"));
  DispatchedRuns calls(*bodies);
  calls.save("sub", {chat_step("inner", "hello")});
  calls.save("parent", {chat_step("outer", "hi"), call_step("call-sub", "sub")});
  std::vector<Json> hud;
  ASSERT_TRUE(calls.run("parent", tool_runner(), [&](const Json& u) { hud.push_back(u); }));
  ASSERT_EQ(server.request_count(), 2u) << "both chat steps talked to the model";

  std::vector<std::string> texts;
  // No filter by kind here: the whole stream is compared, so an update from the inner step would
  // show up wherever it was sent.
  for (const auto& u : hud) texts.push_back(u.value("text", ""));
  // The outer chat step adds its "思考中" line and the call step appears like other steps of the
  // caller, but nothing names "Agent inner".
  EXPECT_EQ(texts, (std::vector<std::string>{"工作流: Flow parent — 执行中", "Flow parent",
                                             "Step 1/2: Agent outer — 执行中...", "Agent outer",
                                             "Agent outer — 思考中... (1/15)", "Step 2/2: call sub — 执行中...",
                                             "call sub", "工作流: Flow parent — 完成"}));
}

TEST_F(ChatStepTest, ModelRoutingAndTheMissingClient) {
  velkor::testing::LogCapture logs;
  server.set_fallback(WireProtocol::ChatCompletions, answer_text("x"));
  workflow::ChatOpts named;
  named.model = "named-model";
  workflow::ChatOpts unknown;
  unknown.model = "nowhere-model";
  workflow::ChatOpts ambiguous;
  ambiguous.model = "dup-model";
  // The same ambiguous model with a provider named, which is all it takes to settle the choice.
  workflow::ChatOpts pinned = ambiguous;
  pinned.provider = "mirror";
  workflow::ChatOpts alias;
  alias.model = "lm";
  workflow::ChatOpts pinned_alias = alias;
  pinned_alias.provider = "aliased";
  // The run as a whole succeeds although step "a" fails, because the test dispatcher drops the
  // results of a sequence's children. Each step's own outcome has to be checked below.
  ASSERT_TRUE(runs->run("w6", {chat_step("n", "go", named), chat_step("u", "go", unknown),
                               chat_step("a", "go", ambiguous), chat_step("p", "go", pinned),
                               chat_step("l", "go", alias), chat_step("pl", "go", pinned_alias)},
                        tool_runner(), all_definitions()));
  EXPECT_TRUE(runs->steps.only("n").ok);
  EXPECT_TRUE(runs->steps.only("u").ok) << "a model missing from the registry falls back to the main client";
  EXPECT_EQ(runs->steps.only("a").text,
            "LLM error: model 'dup-model' is ambiguous across providers (2 candidates); specify provider");
  EXPECT_TRUE(runs->steps.only("p").ok);
  EXPECT_TRUE(runs->steps.only("l").ok);
  EXPECT_TRUE(runs->steps.only("pl").ok);
  // Six steps but five requests: the ambiguous one fails before anything is sent. Request 2 is
  // therefore the step "p", and 3 and 4 are the two alias steps.
  ASSERT_EQ(server.request_count(), 5u);
  EXPECT_EQ(request_body(0)["model"], "named-model");
  // The main client is used, but the request still carries the model name the step asked for.
  EXPECT_EQ(request_body(1)["model"], "nowhere-model");
  EXPECT_EQ(request_body(2)["model"], "dup-model");
  EXPECT_EQ(request_body(3)["model"], "long-model-id") << "an alias names its model's id to the provider";
  EXPECT_EQ(request_body(4)["model"], "long-model-id") << "so does an alias under the provider it names";
  EXPECT_FALSE(logs.matching("routed to unique provider/named-model").empty());
  EXPECT_FALSE(logs.matching("model 'nowhere-model' not in registry").empty());
  EXPECT_FALSE(logs.matching("routed to mirror/dup-model").empty());

  // Removes the main client and keeps the factory. The step names a model that the factory could
  // serve, yet it must fail, since the main client is required in any case.
  rebuild(false);
  (void)runs->run("w7", {chat_step("s", "go", named)}, tool_runner(), all_definitions());
  EXPECT_EQ(runs->steps.only("s").text, "Agent error: ChatAgent step requires LLM client");
}

// A real engine whose chat steps talk to the models of the run, as the program's engine does.
class EngineChatSteps final : public workflow::StepRunner {
 public:
  // The dispatcher is given the address of a member of this object, so the object must stay where
  // it was built. The engine must outlive calls to the bodies, which reach it by reference.
  EngineChatSteps(WorkflowEngine& engine, ChatStepDeps deps) : bodies_(with_run_models(engine, std::move(deps)), nullptr) {
    dispatcher.bodies = &bodies_;
  }
  // Passes the step on whole. The inner dispatcher calls itself for the children of a sequence, so
  // they do not come back through here.
  Result<std::string> run_step(workflow::RunContext& run, const workflow::Step& step, const workflow::StepPath& path,
                               std::uint32_t depth) override {
    return dispatcher.run_step(run, step, path, depth);
  }
  chat_testing::BodiesDispatcher dispatcher;

 private:
  // Static because it runs while the members are still being built. It replaces the model source
  // in deps with one that asks the engine at the time of use. That is needed here, as this object
  // is made during the engine's construction and the test sets the engine's client later.
  static ChatStepDeps with_run_models(WorkflowEngine& engine, ChatStepDeps deps) {
    deps.models = [&engine] {
      auto models = engine.run_models();
      return ChatModels{std::move(models.client), std::move(models.factory)};
    };
    return deps;
  }
  StepBodies bodies_;
};

TEST_F(ChatStepTest, AWindowRunWhoseModelLookupFailsKeepsTheEnginesClient) {
  velkor::testing::LogCapture logs;
  server.set_fallback(WireProtocol::ChatCompletions, answer_text("held model here"));
  // Filled in by the callback below and owned by the engine; it is kept so that the test can read
  // the step outcomes, and is valid as long as the engine lives.
  EngineChatSteps* steps = nullptr;
  WorkflowEngine engine(EngineOptions{.workflows_root = home.root() / "engine" / "workflows"},
                        [&](WorkflowEngine& e) {
                          ChatStepDeps deps;
                          deps.agents = agents;
                          // No categories and default switches are enough, because the request
                          // carries no tool definitions and the model answers with text.
                          deps.gate = std::make_shared<UnattendedToolGate>(
                              [] { return ToolPermissions{}; }, std::vector<std::pair<std::string, ToolCategory>>{},
                              std::make_shared<TestRules>());
                          deps.knowledge_root = knowledge;
                          auto made = std::make_unique<EngineChatSteps>(e, std::move(deps));
                          steps = made.get();
                          return made;
                        });
  ASSERT_NE(steps, nullptr);
  // A client of its own, since it is moved into the engine while the fixture keeps main_client.
  auto held = factory->create_client_for("mock", "mock-model");
  ASSERT_TRUE(held) << held.error().to_string();
  engine.set_client_factory(factory);
  engine.set_llm_client(std::move(*held));
  // Makes every lookup fail, so a model can come from nowhere but the client set above.
  engine.set_model_resolver([]() -> WorkflowEngine::ModelsFound {
    return std::unexpected("no model configured for mode 'workflow'");
  });
  workflow::Workflow wf;
  wf.id = "held";
  wf.name = "Held";
  wf.steps = {chat_step("c", "go")};
  ASSERT_TRUE(engine.store().save(wf));

  ExecuteRequest request;
  request.workflow_id = "held";
  request.tools = tool_runner();
  request.source = RunSource::Ui;
  request.fresh = true;
  auto result = engine.execute_workflow(std::move(request));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto outcome = steps->dispatcher.only("c");
  EXPECT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, "held model here");
  ASSERT_EQ(server.request_count(), 1u);
  // The id of the held client's model shows which client answered, since the step names no model.
  EXPECT_EQ(request_body(0)["model"], "mock-model");
  EXPECT_FALSE(logs.matching("no model configured for mode 'workflow'").empty()) << "the failed lookup is logged";
}

TEST_F(ChatStepTest, ProfilesAndOverridesShapeTheSystemText) {
  ChatAgentConfig writer;
  // Saves one agent to be picked by id and a second one that is made active, so each step shows
  // which of them it took.
  writer.name = "writer";
  writer.persona = "Saved persona";
  writer.constraints = {"short"};
  auto saved = agents->save(writer);
  ASSERT_TRUE(saved);
  ChatAgentConfig other;
  other.name = "other";
  other.persona = "Active persona";
  ASSERT_TRUE(agents->save(other));
  ASSERT_TRUE(agents->set_active("other"));

  server.set_fallback(WireProtocol::ChatCompletions, answer_text("x"));
  workflow::ChatOpts by_id;
  by_id.agent_id = saved->id;
  // An empty persona on the step overrides the saved one instead of counting as unset. The
  // identity section disappears and the saved constraint stays, which gives "## 约束条件\n- short".
  by_id.persona = "";
  workflow::ChatOpts missing;
  missing.agent_id = "no-such-profile";
  workflow::ChatOpts own;
  // The step's own prompt replaces the built-in text and the active agent's. The knowledge entry
  // beside it lies outside the folder and must leave nothing in the text.
  own.system_prompt = "Only this.";
  own.knowledge = std::vector<std::string>{"../outside.md"};
  ASSERT_TRUE(runs->run("w8", {chat_step("a", "go", by_id), chat_step("b", "go"), chat_step("c", "go", missing),
                               chat_step("d", "go", own)},
                        tool_runner(), all_definitions()));
  const std::string prefix = std::string(kChatAgentSystemPrompt) + "\n\n";
  EXPECT_EQ(request_body(0)["messages"][0]["content"], prefix + "## 约束条件\n- short");
  // Step "b" names no agent and so gets the active one.
  EXPECT_EQ(request_body(1)["messages"][0]["content"], prefix + "## 身份定义\nActive persona");
  EXPECT_EQ(request_body(2)["messages"][0]["content"], prefix) << "an unknown id gives the default, not the active one";
  EXPECT_EQ(request_body(3)["messages"][0]["content"], "Only this.");
}

// Each wire protocol carries the step's system text (the built-in prompt and the saved agent, or the step's
// own prompt) where its model reads it, on every call of the loop: the messages protocol in its system
// field, never as a stand-in message; the chat-completions protocol as the conversation's first message.
TEST_F(ChatStepTest, SystemTextReachesTheModelInEveryWireProtocol) {
  ChatAgentConfig active;
  active.name = "reviewer";
  active.persona = "Careful reviewer";
  ASSERT_TRUE(agents->save(active));
  ASSERT_TRUE(agents->set_active("reviewer"));
  // Both protocols must deliver exactly this text; only its place in the request differs.
  const std::string expected = std::string(kChatAgentSystemPrompt) + "\n\n## 身份定义\nCareful reviewer";

  MockAnswer call;
  call.tool_calls = {{"t1", "Read", {R"({"path":"a.txt"})"}}};
  call.finish_reason = "tool_use";
  MockAnswer done;
  done.text = {"reviewed"};
  // Replies are queued per protocol. The three for the messages protocol serve the tool call of
  // "m", its answer, and the answer of "p"; the chat-completions reply serves "c". Requests 0 and
  // 1 therefore belong to "m", 2 to "p" and 3 to "c".
  server.push(WireProtocol::Messages, MockReply::sse(velkor::testing::messages_sse(call)));
  server.push(WireProtocol::Messages, MockReply::sse(velkor::testing::messages_sse(done)));
  workflow::ChatOpts on_claude;
  on_claude.model = "claude-model";
  workflow::ChatOpts own_prompt = on_claude;
  own_prompt.system_prompt = "Only this.";
  server.push(WireProtocol::Messages, MockReply::sse(velkor::testing::messages_sse(done)));
  server.push(WireProtocol::ChatCompletions, answer_text("plain"));
  ASSERT_TRUE(runs->run("w-sys", {chat_step("m", "review", on_claude), chat_step("p", "review", own_prompt),
                                  chat_step("c", "review")},
                        tool_runner(), all_definitions()));
  EXPECT_EQ(runs->steps.only("m").text, "reviewed");
  ASSERT_EQ(server.request_count(), 4u);

  // Looks at both calls of the loop, because the system field has to be sent again with the tool
  // result.
  for (std::size_t i : {0u, 1u}) {
    const Json body = request_body(i);
    // Compared inside EXPECT_TRUE so that a failure prints the length and not the whole prompt.
    EXPECT_TRUE(body.value("system", "") == expected) << "call " << i << ": the system field holds "
                                                      << body.value("system", "").size() << " bytes";
    EXPECT_EQ(body["messages"][0], (Json{{"role", "user"}, {"content", "review"}})) << "call " << i;
    EXPECT_EQ(body["messages"].dump().find("system prompt"), std::string::npos) << body["messages"].dump();
  }
  EXPECT_EQ(request_body(1)["messages"].size(), 3u) << "task, the call and its result";
  EXPECT_EQ(request_body(2).value("system", ""), "Only this.");

  const Json plain = request_body(3);
  // The messages protocol's field must not appear here, or the text would be sent twice.
  EXPECT_FALSE(plain.contains("system"));
  ASSERT_EQ(plain["messages"].size(), 2u);
  EXPECT_EQ(plain["messages"][0], (Json{{"role", "system"}, {"content", expected}}));
  EXPECT_EQ(plain["messages"][1]["content"], "review");
}

TEST_F(ChatStepTest, KnowledgeFilesStayInsideTheKnowledgeFolder) {
  velkor::testing::LogCapture logs;
  home.dir().write("plugin/knowledge/guide.md", "inside text");
  home.dir().write("plugin/secret.txt", "outside secret");
  // A link whose own path is inside the folder but whose target is not; checking the path as
  // written would let it through.
  fs::create_symlink(home.root() / "plugin" / "secret.txt", knowledge / "link.md");
  workflow::ChatOpts opts;
  // The first and last entries name the same file, once relative and once by its full path, and
  // both are accepted. The four between them leave the folder or name no file, and they are
  // skipped without failing the step.
  opts.knowledge = std::vector<std::string>{"guide.md",
                                            "../secret.txt",
                                            (home.root() / "plugin" / "secret.txt").string(),
                                            "link.md",
                                            "missing.md",
                                            // as the knowledge search names a document
                                            (knowledge / "guide.md").string()};
  server.push(WireProtocol::ChatCompletions, answer_text("x"));
  ASSERT_TRUE(runs->run("w9", {chat_step("k", "go", opts)}, tool_runner(), all_definitions()));
  const std::string system = request_body(0)["messages"][0]["content"];
  // Each accepted file gets a heading with the entry as the step wrote it, so the same file
  // appears twice under two names. Of the four line breaks at the start, two end the built-in
  // prompt and two open the knowledge part.
  EXPECT_TRUE(system.ends_with("\n\n\n\n--- Knowledge: guide.md ---\ninside text\n\n--- Knowledge: " +
                               (knowledge / "guide.md").string() + " ---\ninside text"))
      << system;
  EXPECT_EQ(system.find("outside secret"), std::string::npos);
  // The log keeps repeats of one line apart from the first to itself; the first names the refusal.
  EXPECT_FALSE(logs.matching("Knowledge file not found: ../secret.txt (IO error: knowledge path '../secret.txt' refused").empty());
}

// Keeps the tool attempts and ignores the other trace events, with just enough behaviour for a run
// to go through.
class RecordingTrace final : public workflow::StepTrace {
 public:
  struct Attempt {
    Json input;
    bool ok;
    std::string text;
  };
  std::vector<Attempt> attempts;
  const std::string& root_workflow_id() const override { return id_; }
  // The same number for each step, which will do because finish() ignores it.
  std::uint64_t begin(std::string_view, const Step&, const std::map<std::string, Json>&, Json) override { return 1; }
  // The text arrives as a view and is copied, since the list is read after the run is over.
  void attempt(std::uint32_t, const Json& input, bool ok, std::string_view text) override {
    attempts.push_back({input, ok, std::string(text)});
  }
  void finish(std::uint64_t, bool, std::string_view, std::optional<Json>, const std::map<std::string, Json>&) override {}
  void status(std::string_view) override {}
  void add_sensitive(const std::vector<workflow::InputSpec>&, const std::map<std::string, Json>&) override {}
  void add_secret(std::string_view) override {}
  // Returns the text unmasked, so tests see exactly what was passed in.
  std::string redacted_text(std::string_view text) const override { return std::string(text); }
  std::optional<Json> verification(std::string_view) const override { return std::nullopt; }

 private:
  std::string id_ = "w";
};

// Debug hooks with two controls, the retry policy and the step budget. The rest answer "no", so
// the run is neither stopped nor cancelled by them.
class FakeDebug final : public workflow::DebugHooks {
 public:
  bool retry_policy = false;
  std::uint32_t budget = 1000;
  const std::string& run_id() const override { return run_id_; }
  const std::string& workflow_id() const override { return run_id_; }
  const std::string& step_id() const override { return run_id_; }
  bool stops_after_step() const override { return false; }
  bool use_retry_policy() const override { return retry_policy; }
  bool take_target() override { return false; }
  bool target_reached() const override { return false; }
  bool cancelled() const override { return false; }
  // Tests before it subtracts, so the unsigned budget cannot wrap below zero. With a budget of 1
  // the first check passes and leaves 0, and the next one fails.
  Status check_budget() override {
    if (budget == 0) return fail(VelkorError::agent("debug_step_budget_exceeded"));
    --budget;
    return {};
  }
  workflow::StepTrace* trace() override { return nullptr; }

 private:
  std::string run_id_ = "dbg-1";
};

TEST_F(ChatStepTest, TraceRecordsEveryToolCallAndDebugRunsStopOnAFailedTool) {
  auto trace = std::make_shared<RecordingTrace>();
  // Set before run(), which copies it into the request.
  runs->trace = trace;
  server.push(WireProtocol::ChatCompletions, answer_calls({{"c1", "Read", {R"({"p":1})"}}, {"c2", "Grep", {"{}"}}}));
  server.push(WireProtocol::ChatCompletions, answer_text("done"));
  ASSERT_TRUE(runs->run("wt", {chat_step("s", "go")}, tool_runner(), all_definitions()));
  ASSERT_EQ(trace->attempts.size(), 2u);
  // An attempt's input holds the tool's name and its parsed arguments under "with".
  EXPECT_EQ(trace->attempts[0].input, (Json{{"tool", "Read"}, {"with", Json{{"p", 1}}}}));
  EXPECT_TRUE(trace->attempts[0].ok);
  // The trace gets the tool's own error, without the "Error: " prefix that the model sees.
  EXPECT_EQ(trace->attempts[1].text, "pattern invalid");
  EXPECT_FALSE(trace->attempts[1].ok);

  // A debug run without its retry policy ends the step at the failed tool.
  auto debug = std::make_shared<FakeDebug>();
  runs->trace = nullptr;
  runs->debug = debug;
  // One reply is enough, because the step ends at the failed tool and does not ask the model
  // again.
  server.push(WireProtocol::ChatCompletions, answer_calls({{"c1", "Grep", {"{}"}}}));
  (void)runs->run("wd", {chat_step("d", "go")}, tool_runner(), all_definitions());
  EXPECT_EQ(runs->steps.only("d").text, "Agent error: Chat tool 'Grep' failed: pattern invalid");

  // With the retry policy the model reads the error; every tool call counts against the step budget.
  debug->retry_policy = true;
  // Enough for one check, while the model asks for two tools, so the step ends with the budget's
  // error rather than the tool's.
  debug->budget = 1;
  server.push(WireProtocol::ChatCompletions, answer_calls({{"c1", "Grep", {"{}"}}, {"c2", "Read", {"{}"}}}));
  (void)runs->run("wb", {chat_step("b", "go")}, tool_runner(), all_definitions());
  EXPECT_EQ(runs->steps.only("b").text, "Agent error: debug_step_budget_exceeded");

  // Each tool call counts once: a step whose model asks for three tools uses three more of the budget than
  // the same step answering at once.
  const auto used = [&](std::vector<MockToolCall> calls, const std::string& id) {
    // Refilled for each measurement, so the difference returned below is what this one run used.
    debug->budget = 1000;
    // With no calls the tool turn is left out altogether, and the step answers with its first
    // reply.
    if (!calls.empty()) server.push(WireProtocol::ChatCompletions, answer_calls(std::move(calls)));
    server.push(WireProtocol::ChatCompletions, answer_text("done"));
    (void)runs->run(id, {chat_step(id, "go")}, tool_runner(), all_definitions());
    EXPECT_TRUE(runs->steps.only(id).ok) << runs->steps.only(id).text;
    return 1000 - debug->budget;
  };
  // The cost of a step without tools is measured, not assumed, so the next line checks the three
  // tool calls alone.
  const std::uint32_t plain = used({}, "n0");
  EXPECT_EQ(used({{"c1", "Read", {"{}"}}, {"c2", "Read", {"{}"}}, {"c3", "Edit", {"{}"}}}, "n3"), plain + 3);
}

TEST_F(ChatStepTest, CancelDuringAToolEndsTheStepBeforeTheNextAndModelFailuresAreNamed) {
  std::vector<ToolDefinition> defs = all_definitions();
  // Handles Edit itself and passes other tools to the recording runner, so tool_calls stays empty
  // unless a tool after Edit is run.
  auto runner = [this](const std::string& name, const Json& params, std::stop_token stop) -> std::expected<std::string, std::string> {
    if (name == "Edit") {
      // Cancels, by workflow id, the very run this tool belongs to, while the step is waiting for
      // the tool's result.
      runs->executor.cancel("wc");
      return stop.stop_requested() ? "saw the cancel" : "missed the cancel";
    }
    return tool_runner()(name, params, stop);
  };
  server.push(WireProtocol::ChatCompletions, answer_calls({{"c1", "Edit", {"{}"}}, {"c2", "Read", {"{}"}}}));
  (void)runs->run("wc", {chat_step("c", "go")}, runner, defs);
  EXPECT_EQ(runs->steps.only("c").text, "Agent error: 工作流已被取消");
  EXPECT_TRUE(tool_calls.empty()) << "the second tool never runs";

  // An error status from the provider must reach the step's text together with the step's name, so
  // a failing step can be found from its message.
  server.push(WireProtocol::ChatCompletions, MockReply::json(400, R"({"error":{"message":"bad request"}})"));
  (void)runs->run("wf", {chat_step("f", "go")}, tool_runner(), defs);
  const auto failed = runs->steps.only("f");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("Agent error: ChatAgent 'Agent f': LLM call failed: ")) << failed.text;
}

TEST(UnattendedGate, TakesTheCategoriesOfTheRegistry) {
  tools::ToolRegistry registry;
  // The handler may be null, as the gate is asked for its opinion and no tool is run.
  registry.register_tool(tools::ToolDef{.name = "desktop_mouse", .description = "d", .parameters = Json{{"type", "object"}},
                                        .category = ToolCategory::SystemAutomation, .handler = nullptr});
  ToolPermissions switches;
  auto gate = UnattendedToolGate::for_registry(registry, [&] { return switches; }, nullptr);
  // A result that tests true means refused. System automation is off by default, which blocks the
  // registered mouse tool, while browser_click is not in this registry and falls under no switch.
  EXPECT_TRUE(gate->refusal("desktop_mouse", Json::object()));
  EXPECT_FALSE(gate->refusal("browser_click", Json::object()));
  // The gate captured the switches by reference and reads them on each question, so the same gate
  // now lets the mouse through.
  switches.system_automation = true;
  EXPECT_FALSE(gate->refusal("desktop_mouse", Json::object()));
}

TEST(KnowledgePath, ConfinedToTheFolder) {
  velkor::testing::TempDir tmp;
  const fs::path root = tmp / "knowledge";
  tmp.write("knowledge/a/b.md", "b");
  tmp.write("outside.md", "o");
  // Two links inside the folder, one leading out of it and one staying in. What counts is where a
  // link ends, so the first is refused and the second accepted.
  fs::create_symlink(tmp / "outside.md", root / "out.md");
  fs::create_symlink(root / "a" / "b.md", root / "in.md");
  struct Case {
    std::string entry;
    bool ok;
  };
  // An entry with ".." is refused even where it would lead back inside, as "a/../a/b.md" does, and
  // the same holds for full paths. The entry with an explicit length of 8 keeps its zero byte and
  // the "x" after it; without the length it would be plain "a/b.md", which is accepted. "a" is
  // refused for being a folder.
  const Case cases[] = {
      {"a/b.md", true},  {"./a/b.md", true},          {"in.md", true},
      {"a/../a/b.md", false}, {"../outside.md", false}, {(tmp / "outside.md").string(), false},
      {"out.md", false}, {std::string("a/b.md\0x", 8), false}, {"", false},
      {"a", false},      {"nothing.md", false},
      {(root / "a" / "b.md").string(), true}, {(root / "in.md").string(), true},
      {(root / "out.md").string(), false}, {(root / "a" / ".." / "a" / "b.md").string(), false},
      {(root / "nothing.md").string(), false},
  };
  for (const auto& c : cases) {
    auto r = workflow::confine_knowledge_path(root, c.entry);
    EXPECT_EQ(r.has_value(), c.ok) << c.entry << (r ? "" : ": " + r.error().to_string());
  }
}

// The instructions name tools the step offers (they tell the model to keep state with Write/Append).
TEST(ChatAgentTexts, PromptAndTheToolsItNames) {
  // Counts bytes, not characters; the Chinese text takes several bytes per character. An edit to
  // the prompt has to update this number, and the line count below if it adds or removes lines.
  EXPECT_EQ(kChatAgentSystemPrompt.size(), 1599u);
  EXPECT_TRUE(kChatAgentSystemPrompt.ends_with("。"));
  EXPECT_EQ(std::count(kChatAgentSystemPrompt.begin(), kChatAgentSystemPrompt.end(), '\n'), 30);
  // The cast is needed because isalnum is undefined for negative values, which bytes of non-ASCII
  // text can be where char is signed. In the default C locale such bytes are no word characters,
  // so a tool name directly next to Chinese text still counts as a whole word.
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::vector<std::string> named;
  for (const std::string_view name : tools::declared_tool_names()) {
    // Goes on from one character after a match that was only part of a longer word, because the
    // name may still stand on its own later in the prompt.
    for (auto at = kChatAgentSystemPrompt.find(name); at != std::string_view::npos;
         at = kChatAgentSystemPrompt.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      // Either end of the prompt counts as a word boundary, and testing for it first keeps the
      // index in range.
      if ((at == 0 || !word_char(kChatAgentSystemPrompt[at - 1])) &&
          (end == kChatAgentSystemPrompt.size() || !word_char(kChatAgentSystemPrompt[end]))) {
        named.emplace_back(name);
        // One whole-word match is enough, so a tool the prompt mentions repeatedly is listed once.
        break;
      }
    }
  }
  // The order is that of declared_tool_names(), not the order in which the prompt mentions them.
  EXPECT_EQ(named, (std::vector<std::string>{"Append", "Write"}));
  for (const auto& name : named) EXPECT_TRUE(is_chat_agent_tool(name)) << name;
  // Names that a chat step must not be offered. "read" is among them although "Read" is offered,
  // because names differ by case.
  for (const char* never : {"read", "system_shell", "Delete", "RemoveDir", "Rename", "task_dispatch", "workflow_run",
                            "memory_search"}) {
    EXPECT_FALSE(is_chat_agent_tool(never)) << never;
  }
}

}  // namespace
}  // namespace velkor::wfengine
