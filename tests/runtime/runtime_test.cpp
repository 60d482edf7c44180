// The runtime shell: building, modes, the turn-start events, annotation hints, resume, snapshots, and
// the two workflow tools against a stand-in engine.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "llm/client_factory.hpp"
#include "runtime_fixture.hpp"
#include "store/db.hpp"
#include "store/session.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

// The builder checks its parts in a fixed order. With nothing set, the model client is named
// first; once a client is given, the missing tools are reported. The error is compared as plain
// text, so the wording is part of the contract.
TEST(RuntimeBuilderTest, NeedsAModelClientFirstThenTools) {
  EXPECT_EQ(RuntimeBuilder().build().error(), "RuntimeBuilder: llm is required");
  velkor::testing::MockModelServer server;
  EXPECT_EQ(RuntimeBuilder().llm(mock_client(server)).build().error(), "RuntimeBuilder: tools is required");
}

TEST(ModeNames, ParseAndPrint) {
  struct Case {
    std::string_view text;
    std::optional<Mode> mode;
  };
  // Parsing ignores letter case and takes short forms, so "Wf" and "C" work like the full names.
  // It doesn't trim: " leader" with its space is refused, as is the empty text.
  for (const Case& c : {Case{"LEADER", Mode::Leader}, Case{"Wf", Mode::Workflow}, Case{"C", Mode::Custom}, Case{"custom", Mode::Custom},
                        Case{"l", Mode::Leader}, Case{" leader", std::nullopt}, Case{"flow", std::nullopt}, Case{"", std::nullopt}}) {
    auto parsed = parse_mode(c.text);
    EXPECT_EQ(parsed ? std::optional<Mode>(*parsed) : std::nullopt, c.mode) << c.text;
  }
  // The error quotes the text after lower-casing but with its space kept, which is why two spaces
  // follow the colon: one from the message, one from the input.
  EXPECT_EQ(parse_mode(" Leader").error(), "unknown mode:  leader");
  EXPECT_EQ(parse_optional_mode("WF"), Mode::Workflow);
  // An absent mode stays absent; no default mode is filled in.
  EXPECT_EQ(parse_optional_mode(std::nullopt), std::nullopt);
  EXPECT_EQ(mode_name(Mode::Custom), "custom");
  EXPECT_EQ(mode_debug_name(Mode::Workflow), "Workflow");
}

TEST(RuntimeEvents, StartedCarriesTheModeAndNoSessionOrTurn) {
  velkor::testing::FakeClock clock;
  const Json started = agent::event_to_json(RuntimeEvent{RuntimeEvent::Started{"目标", "phone", Mode::Workflow}}.to_velkor_event(clock)).value();
  EXPECT_EQ(started["type"], "execution_started");
  EXPECT_EQ(started["mode"], "workflow");
  EXPECT_EQ(started["step_index"], 0);
  EXPECT_EQ(started["tools"], Json::array());
  // The keys must be missing altogether. A key present with a null value would make contains()
  // true and fail here.
  EXPECT_FALSE(started.contains("session_id"));
  EXPECT_FALSE(started.contains("turn_id"));
  // The time comes from the clock handed to to_velkor_event, so it is a fixed number whenever the
  // test runs.
  EXPECT_EQ(started["started_at_ms"], 1'700'000'000'000ull);
  const Json message = agent::event_to_json(RuntimeEvent{RuntimeEvent::UserMessage{"你好", "desktop", {}}}.to_velkor_event(clock)).value();
  EXPECT_EQ(message["images"], Json::array());
}

TEST_F(RuntimeTest, AModeChangeDropsThePromptCacheAndACardLimitsTheTools) {
  auto rt = build();
  auto services = std::make_shared<agent::PromptServices>();
  services->active_custom_agent = [] {
    return agent::CustomAgentCard{.id = "card", .l2_prompt = std::nullopt, .knowledge = {}, .tools = std::vector<std::string>{"echo"}};
  };
  rt->agent().prompt_services = services;
  // Nothing has been run, so the cache is filled by hand; otherwise its later absence would prove
  // nothing.
  rt->agent().merged_prompt_cache = "cached";
  rt->set_mode(Mode::Custom);
  EXPECT_EQ(rt->agent().merged_prompt_cache, std::nullopt);
  EXPECT_EQ(rt->agent().tool_whitelist, (std::vector<std::string>{"echo"}));
  rt->agent().merged_prompt_cache = "cached";
  rt->set_mode(Mode::Custom);
  EXPECT_EQ(rt->agent().merged_prompt_cache, "cached") << "the same mode keeps the cache";
  // Leaving Custom takes the card's limit away again: the whitelist goes back to absent, which
  // means every tool, not to an empty list.
  rt->set_mode(Mode::Leader);
  EXPECT_EQ(rt->agent().tool_whitelist, std::nullopt);
}

// A card's tool list as the runtime applies it: absent allows every tool, an empty list allows none (a card
// saved with no tool checked must never get all of them), a list allows just those.
TEST_F(RuntimeTest, ACardsToolListIsItsWhitelistEvenWhenEmpty) {
  using Tools = std::optional<std::vector<std::string>>;
  const struct {
    const char* name;
    Tools card_tools;
    Tools whitelist;
  } cases[] = {
      {"absent: every tool", std::nullopt, std::nullopt},
      {"empty: no tool", std::vector<std::string>{}, std::vector<std::string>{}},
      {"some", std::vector<std::string>{"echo", "read_file"}, std::vector<std::string>{"echo", "read_file"}},
  };
  auto rt = build();
  // The holder is shared with the callback below, so each case can swap the card's list without
  // building another runtime.
  auto card_tools = std::make_shared<Tools>();
  auto services = std::make_shared<agent::PromptServices>();
  services->active_custom_agent = [card_tools] {
    return agent::CustomAgentCard{.id = "card", .l2_prompt = std::nullopt, .knowledge = {}, .tools = *card_tools};
  };
  rt->agent().prompt_services = services;
  for (const auto& c : cases) {
    *card_tools = c.card_tools;
    // The detour through Leader makes each switch to Custom a real mode change. Setting the mode
    // already in force keeps the prompt cache, so it can't be relied on to apply the changed card.
    rt->set_mode(Mode::Leader);
    rt->set_mode(Mode::Custom);
    // Comparing the optionals keeps the two empty-looking cases apart: no value allows every tool,
    // a value holding an empty vector allows none.
    EXPECT_EQ(rt->agent().tool_whitelist, c.whitelist) << c.name;
  }
}

TEST_F(RuntimeTest, AnnotationsAreInjectedOncePerRuntime) {
  RuntimeServices services;
  services.annotations = [] {
    // The first hint matches by name despite the different letter case. The second repeats that
    // name and is dropped although its text differs. The third matches through its keyword "发布",
    // as neither "xy" nor "无关" occurs in the task.
    return std::vector<AnnotationHint>{{"Deploy", {}, "部署看 ops 仓库"}, {"Deploy", {}, "重复的不算"}, {"xy", {"无关", "发布"}, "发布前先跑测试"}};
  };
  // Each run makes one model request here, so both answers are queued before the first run starts.
  push(text_answer("好"));
  push(text_answer("好"));
  auto rt = build(std::move(services));

  ASSERT_TRUE(rt->run("how to DEPLOY 发布", std::nullopt, cancel.begin_run()).has_value());
  ASSERT_TRUE(rt->run("deploy again", std::nullopt, cancel.begin_run()).has_value());

  const auto messages = emitter->of<ev::UserMessageReceived>();
  ASSERT_EQ(messages.size(), 2u);
  // The hints are put before the task in list order, one line each, with a blank line between them
  // and the user's text. The event carries this joined text, not the text as typed.
  EXPECT_EQ(messages[0].content, "[相关标注: Deploy] 部署看 ops 仓库\n[相关标注: xy] 发布前先跑测试\n\nhow to DEPLOY 发布");
  // "deploy again" contains the keyword too, but that hint was already spent on the first run of
  // this runtime.
  EXPECT_EQ(messages[1].content, "deploy again");
  EXPECT_EQ(rt->session().turn_count, 2u);
}

// Which annotations a task draws, by each of the two containment tests, and the goal the window is shown: the
// first 120 characters of the turn text, injected lines included.
TEST_F(RuntimeTest, ATaskDrawsTheAnnotationsItContainsOrThatContainIt) {
  // Longer than the 120-character limit by itself, so the goal checked at the end must have been
  // cut.
  const std::string long_task(130, 'z');
  // The containment test that looks for the task inside a keyword needs a task of at least three
  // bytes: "xy" draws nothing from "xyz", while "xyz" draws "wxyz". An empty keyword is contained
  // in every text, so only the once-per-runtime rule keeps it away from the second task.
  const struct {
    const char* name;
    std::vector<std::string> tasks;  // run one after another on one runtime
    std::vector<AnnotationHint> annotations;
    std::vector<std::string> turn_texts;
  } cases[] = {
      {"a short task is never found inside a keyword", {"xy"}, {{"xyz", {}, "d"}}, {"xy"}},
      {"a task of three bytes is", {"xyz"}, {{"wxyz", {}, "d"}}, {"[相关标注: wxyz] d\n\nxyz"}},
      {"a keyword list entry counts, letter case aside", {"Über ALLES"}, {{"k", {"nichts", "ÜBER"}, "d"}},
       {"[相关标注: k] d\n\nÜber ALLES"}},
      {"an empty keyword matches the first task only", {"a", "b"}, {{"", {}, "d"}}, {"[相关标注: ] d\n\na", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // build() moves the fixture's registry into the runtime, so each case needs a new one. The
    // echo tool is not registered again; these runs are answered with text and call no tool.
    registry = tools::ToolRegistry();
    // A new recorder keeps the messages of earlier cases out of this case's list.
    emitter = std::make_shared<RecordingEmitter>();
    RuntimeServices services;
    services.annotations = [a = c.annotations] { return a; };
    for (std::size_t i = 0; i < c.tasks.size(); ++i) push(text_answer("好"));
    // A new runtime also starts with no hint spent, so cases don't affect each other.
    auto rt = build(std::move(services));
    for (const auto& task : c.tasks) ASSERT_TRUE(rt->run(task, std::nullopt, cancel.begin_run()).has_value());
    std::vector<std::string> got;
    for (const auto& m : emitter->of<ev::UserMessageReceived>()) got.push_back(m.content);
    EXPECT_EQ(got, c.turn_texts);
  }

  registry = tools::ToolRegistry();
  emitter = std::make_shared<RecordingEmitter>();
  RuntimeServices services;
  services.annotations = [] { return std::vector<AnnotationHint>{{"zz", {}, "标注"}}; };
  push(text_answer("好"));
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run(long_task, std::nullopt, cancel.begin_run()).has_value());
  const auto started = emitter->of<ev::ExecutionStarted>();
  ASSERT_EQ(started.size(), 1u);
  // The limit counts characters, not bytes. The injected prefix has 15 characters, its two line
  // breaks included, which leaves 105 of the task's 130. Counted in UTF-8 bytes the prefix would
  // take 27 and leave only 93.
  EXPECT_EQ(started[0].goal, "[相关标注: zz] 标注\n\n" + std::string(120 - 15, 'z'));
}

TEST_F(RuntimeTest, ResumeContinuesTheTurnWithoutANewMessage) {
  push(text_answer("第一轮"));
  push(text_answer("接着说"));
  auto rt = build();
  ASSERT_TRUE(rt->run("开始", std::nullopt, cancel.begin_run()).has_value());
  // Taken after the first answer, so any message added by resuming shows up as a difference.
  const std::size_t before = rt->session().messages.size();

  Result<AgentOutput> out = rt->resume("继续", cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "接着说");
  // Resuming belongs to the turn already begun, so the count stays at one, yet a second start
  // event is still sent.
  EXPECT_EQ(rt->session().turn_count, 1u);
  EXPECT_EQ(rt->session().messages.size(), before + 1) << "only the answer is added";
  EXPECT_EQ(emitter->of<ev::UserMessageReceived>().size(), 1u);
  EXPECT_EQ(emitter->of<ev::ExecutionStarted>().size(), 2u);
}

// A model switched to by an alias of its entry mid-conversation: the server is asked for the entry's id,
// which is the only name it knows. A name that is one entry's id and another entry's alias is the alias's
// entry, as in every lookup of a model by its name.
TEST_F(RuntimeTest, AModelSwitchedToByItsAliasIsAskedForByItsId) {
  const struct {
    const char* name;
    const char* models;
  } cases[] = {
      {"an id that is another entry's alias",
       "[[providers.models]]\nid = \"swift\"\n[[providers.models]]\nid = \"MiniMax-M2.7\"\nalias = [\"swift\"]\n"},
      {"an alias", "[[providers.models]]\nid = \"MiniMax-M2.7\"\nalias = [\"swift\"]\n"},
  };
  // The first turn runs on the fixture's own client, so the switch happens in a conversation that
  // already has history.
  push(text_answer("第一轮"));
  auto rt = build();
  ASSERT_TRUE(rt->run("开始", std::nullopt, cancel.begin_run()).has_value());
  ASSERT_EQ(bodies().at(0)["model"], "mock-model");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push(text_answer("下一轮"));
    // The factory's base_url points at the same mock server, so requests made after the switch
    // land in the same list that bodies() reads.
    rt->set_client_factory(llm::ClientFactory::from_text(fmt::format(
        "[[providers]]\nname = \"relay\"\nprovider_type = \"minimax\"\napi_key = \"sk-test-key\"\nbase_url = \"{}\"\n{}",
        server.base_url(), c.models)));
    const Status switched = rt->switch_model("relay", "swift");
    ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
    ASSERT_TRUE(rt->run("继续", std::nullopt, cancel.begin_run()).has_value());
    // The server's list grows over all the cases, so only the last body belongs to this run.
    EXPECT_EQ(bodies().back()["model"], "MiniMax-M2.7") << "the entry's id, not the alias";
  }
}

TEST_F(RuntimeTest, TheConversationIsMirroredIntoTheDatabaseWhileTheTurnRuns) {
  auto db = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  RuntimeServices services;
  services.database = db;
  push(text_answer("记下了"));
  auto rt = build(std::move(services));
  // Set before the run, so that the mode found in the snapshot can be told from the one the
  // runtime was built with.
  rt->set_mode(Mode::Custom);

  ASSERT_TRUE(rt->run("记住这个", std::nullopt, cancel.begin_run()).has_value());

  auto snapshot = store::get_snapshot(*db, rt->session().id);
  // Two layers are checked: the outer one says the read succeeded, the inner one that a snapshot
  // for this id exists.
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
  EXPECT_EQ((*snapshot)->mode, "custom");
  // This searches the raw JSON text, so it relies on Chinese characters being stored unescaped.
  EXPECT_NE((*snapshot)->snapshot.find("记住这个"), std::string::npos);
}

// ---- workflow tools ----

class FakeEngine final : public WorkflowEngine {
 public:
  // Both ids contain "sync" but only one contains "invoice", which gives the cases below an
  // ambiguous and a unique partial id.
  std::vector<std::string> ids{"invoice-sync", "mail-sync"};
  std::vector<std::string> runs;
  bool user_cancelled = false;
  Status refresh() override { return {}; }
  std::vector<std::string> list_ids() override { return ids; }
  std::optional<WorkflowValidation> validate(const std::string& id, const std::vector<ToolDefinition>&) override {
    // An unknown id gives no value at all, which is different from a known workflow that fails its
    // validation.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return std::nullopt;
    return WorkflowValidation{false, {"步骤 2 缺少工具"}, {}};
  }
  void lend(std::shared_ptr<llm::ApiClient>, std::shared_ptr<const tools::ToolRegistry>, const llm::ClientFactory*) override {}
  Result<std::string> execute(const std::string& id, std::optional<Json>, workflow::CallerSecrets, WorkflowToolRunner runner,
                              agent::EventEmitter*, Mode) override {
    runs.push_back(id);
    // The single step goes through the runner the runtime supplies, so it reaches the leader's
    // registry and security gate instead of a handler of the engine's own.
    auto step = runner("echo", Json{{"text", "wf"}}, {});
    // A refused or failed step fails the whole workflow, and its error text is passed on to the
    // caller.
    if (!step) return std::unexpected(VelkorError::agent(step.error()));
    return "工作流完成，共 1 步";
  }
  // Reading the flag also clears it, so one stop by the user can be reported only once.
  bool take_user_cancelled() override { return std::exchange(user_cancelled, false); }
};

struct WorkflowCase {
  const char* name;
  std::string tool;
  std::string arguments;
  std::optional<std::string> loop_error;  // the run ends with this error
  std::string result_output;              // else the call's output
};

class WorkflowTools : public RuntimeTest, public ::testing::WithParamInterface<WorkflowCase> {};

TEST_P(WorkflowTools, AreHandledByTheLoop) {
  auto engine = std::make_shared<FakeEngine>();
  RuntimeServices services;
  services.workflow_engine = engine;
  // The handler is null because the loop answers the workflow tools itself; the registry only has
  // to know their names.
  registry.register_tool(tool("workflow_run", nullptr));
  registry.register_tool(tool("workflow_validate", nullptr));
  push(tool_answer({call("w1", GetParam().tool, GetParam().arguments)}));
  // Used only when the run goes on after the call. In the cases that end with an error no second
  // request is made.
  push(text_answer("好"));
  auto rt = build(std::move(services));

  Result<AgentOutput> out = rt->run("工作流", std::nullopt, cancel.begin_run());

  if (GetParam().loop_error) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), *GetParam().loop_error);
    return;
  }
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->steps.at(0).result->output, GetParam().result_output);
}

// An id may be partial if it fits one workflow: "invoice" finds invoice-sync, while "sync" fits
// two and ends the run with both listed. The number 7 is not turned into text but counts as a
// missing id. A failed validation is an ordinary answer, whereas an unknown workflow ends the run.
// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, WorkflowTools,
    ::testing::Values(
        WorkflowCase{"run_a_partial_id", "workflow_run", R"({"id":"invoice"})", std::nullopt, "工作流完成，共 1 步"},
        WorkflowCase{"an_ambiguous_id_ends_the_run", "workflow_run", R"({"id":"sync"})",
                     "Agent error: workflow_run: ambiguous id 'sync' matches 2 workflows: invoice-sync, mail-sync", ""},
        WorkflowCase{"a_numeric_id_ends_the_run", "workflow_run", R"({"id":7})", "Agent error: workflow_run: missing id", ""},
        WorkflowCase{"validation_answers_its_findings", "workflow_validate", R"({"id":"mail-sync"})", std::nullopt,
                     R"({"passed":false,"errors":["步骤 2 缺少工具"],"warnings":[]})"},
        WorkflowCase{"validating_an_unknown_workflow_ends_the_run", "workflow_validate", R"({"id":"nope"})",
                     "Agent error: Workflow 'nope' not found", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, AWorkflowToolWithoutAnEngineEndsTheRun) {
  registry.register_tool(tool("workflow_run", nullptr));
  // One answer is enough: the missing engine ends the run before the model is asked again.
  push(tool_answer({call("w1", "workflow_run", R"({"id":"x"})")}));
  auto rt = build();
  Result<AgentOutput> out = rt->run("工作流", std::nullopt, cancel.begin_run());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "Agent error: workflow_engine not injected");
}

TEST_F(RuntimeTest, AWorkflowStoppedByTheUserIsReportedOnce) {
  auto engine = std::make_shared<FakeEngine>();
  engine->user_cancelled = true;
  RuntimeServices services;
  services.workflow_engine = engine;
  registry.register_tool(tool("workflow_run", nullptr));
  push(tool_answer({call("w1", "workflow_run", R"({"id":"mail-sync"})")}));
  push(text_answer("已停止"));
  auto rt = build(std::move(services));

  Result<AgentOutput> out = rt->run("工作流", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->steps.at(0).result->output, "工作流完成，共 1 步\n\n[用户已终止此工作流的执行]");
  EXPECT_EQ(echoed.size(), 1u) << "the workflow's tool step ran through the leader's registry";
  EXPECT_FALSE(engine->user_cancelled);
  const auto huds = emitter->of<ev::HudUpdate>();
  // Exactly one notice is wanted, so the matching updates are counted rather than merely looked
  // for.
  EXPECT_EQ(std::count_if(huds.begin(), huds.end(), [](const auto& h) { return h.text == "工作流已由用户终止"; }), 1);
}

// The static rules that refuse the leader's own call refuse the same call as a workflow's step.
class RefuseEcho final : public agent::SecurityGuard {
 public:
  agent::GuardVerdict check(std::string_view tool, const Json&) const override {
    // Only echo is refused. The leader's own workflow_run call passes, so the refusal can come
    // only from the step inside it.
    return tool == "echo" ? agent::GuardVerdict::block("echo 已被安全规则拦截") : agent::GuardVerdict::allow();
  }
};

TEST_F(RuntimeTest, AWorkflowStepPassesTheLeadersSecurityGate) {
  RuntimeServices services;
  services.workflow_engine = std::make_shared<FakeEngine>();
  services.security_guard = std::make_shared<RefuseEcho>();
  registry.register_tool(tool("workflow_run", nullptr));
  push(tool_answer({call("w1", "workflow_run", R"({"id":"mail-sync"})")}));
  push(text_answer("没能运行"));
  auto rt = build(std::move(services));

  Result<AgentOutput> out = rt->run("工作流", std::nullopt, cancel.begin_run());

  // A refused step doesn't end the run: it becomes a failed result of workflow_run, and the model
  // then gives its closing answer.
  ASSERT_TRUE(out.has_value());
  // The echo handler records every call it gets, so an empty list proves the refusal came before
  // the tool ran.
  EXPECT_TRUE(echoed.empty());
  const auto& result = *out->steps.at(0).result;
  EXPECT_FALSE(result.success);
  // Only a part is searched for, because the engine wraps the refusal in an error of its own.
  EXPECT_NE(result.error.value_or("").find("echo 已被安全规则拦截"), std::string::npos) << result.error.value_or("");
}

}  // namespace
}  // namespace velkor::runtime::testing
