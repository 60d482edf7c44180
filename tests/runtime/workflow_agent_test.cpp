// The workflow-design agent against the loopback model server: a design session that writes, validates
// and runs a workflow and records its memory; the context watermark; pause, append and cancel; the
// faults it must not have (ungated workflow steps, a run without an id, secrets in previews and memory).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tuple>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/pause.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "memory/entry_build.hpp"
#include "runtime/workflow_agent.hpp"
#include "runtime_fixture.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "store/session.hpp"
#include "support/log_capture.hpp"
#include "workflow/json_read.hpp"
#include "workflow/types.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

// A workflow store over a folder (one `<id>/workflow.json` per workflow, as the model writes them) whose
// runs call the step runner for the steps it was told to run.
class FolderEngine final : public WorkflowEngine {
 public:
  // Creates the root at once, because list_ids iterates over it and the iterator throws on a
  // folder that does not exist.
  explicit FolderEngine(std::filesystem::path root) : root_(std::move(root)) { std::filesystem::create_directories(root_); }

  // The steps that execute runs, as tool and arguments. They are set by the test and are not read
  // from workflow.json, so a test that runs a workflow sets up both: the file makes the id known
  // and valid, this list decides what is called.
  std::vector<std::pair<std::string, Json>> steps;
  // Ids in the order execute was called. An id is recorded before it is looked up, so a run of an
  // unknown workflow shows here too.
  std::vector<std::string> runs;
  std::vector<std::string> step_outputs;
  bool user_cancelled = false;
  int refreshes = 0;

  Status refresh() override {
    ++refreshes;
    return {};
  }
  // Lists just the folders whose definition can be parsed, so a broken workflow has no entry here
  // and is explained through load_error instead. The ids are sorted because directory order is
  // unspecified and the ambiguous-id message names its matches in a fixed order.
  std::vector<std::string> list_ids() override {
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      if (definition(entry.path().filename().string())) ids.push_back(entry.path().filename().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Gives no verdict of its own, which leaves the judgement to the agent: the reports with "pass"
  // and "errors" that the tests read are not made here.
  std::optional<WorkflowValidation> validate(const std::string&, const std::vector<ToolDefinition>&) override { return std::nullopt; }
  void lend(std::shared_ptr<llm::ApiClient>, std::shared_ptr<const tools::ToolRegistry>, const llm::ClientFactory*) override {}
  // Inputs and caller secrets are ignored. Each step goes through the runner the agent passed in,
  // so the agent's gate, registry and hooks apply to it. The first failing step ends the run with
  // its error, while outputs of earlier steps stay in step_outputs.
  Result<std::string> execute(const std::string& id, std::optional<Json>, workflow::CallerSecrets, WorkflowToolRunner runner,
                              agent::EventEmitter*, Mode) override {
    runs.push_back(id);
    if (!definition(id)) return std::unexpected(VelkorError::agent(fmt::format("Workflow '{}' not found", id)));
    for (const auto& [tool, args] : steps) {
      auto out = runner(tool, args, {});
      if (!out) return std::unexpected(VelkorError::agent("step failed: " + out.error()));
      step_outputs.push_back(*out);
    }
    return fmt::format("工作流 {} 完成，共 {} 步", id, steps.size());
  }
  // Reads and clears the flag in one go, so one cancel is reported once and does not leak into the
  // next run.
  bool take_user_cancelled() override { return std::exchange(user_cancelled, false); }
  // Null stands both for a missing file and for one that cannot be parsed. load_error tells the
  // two apart: it gives nothing for a missing file and the parse error for a broken one.
  std::shared_ptr<const workflow::Workflow> definition(const std::string& id) override {
    auto text = read(id);
    if (!text) return nullptr;
    auto wf = workflow::read_workflow(std::string_view(*text));
    if (!wf) return nullptr;
    return std::make_shared<const workflow::Workflow>(std::move(*wf));
  }
  std::optional<std::string> load_error(const std::string& id) override {
    auto text = read(id);
    if (!text) return std::nullopt;
    auto wf = workflow::read_workflow(std::string_view(*text));
    if (wf) return std::nullopt;
    return fmt::format("Workflow '{}' exists but workflow.json is invalid: {}", id, wf.error().to_string());
  }

 private:
  // Opens the file afresh on each call and keeps no cache, so a definition the model has just
  // written with write_workflow is seen by the next lookup of the same run.
  std::optional<std::string> read(const std::string& id) const {
    std::ifstream in(root_ / id / "workflow.json");
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path root_;
};

// A one-step definition. The tool name is the part the tests vary: a registered tool validates, an
// unknown one gives errors. The step's text is "hi", while the engine's own step list says "step",
// so an output of "echo:step" shows which of the two was run.
std::string workflow_json(const std::string& id, const std::string& tool) {
  return Json{{"id", id},
              {"name", "整理下载"},
              {"status", "Draft"},
              {"inputs", Json::array()},
              {"steps", Json::array({Json{{"id", "s1"}, {"name", "回声"}, {"do", Json{{"tool", tool}, {"with", Json{{"text", "hi"}}}}}}})}}
      .dump();
}

class WorkflowAgentTest : public RuntimeTest {
 protected:
  // Registers the tools the design session needs. This has to happen before agent(), which moves
  // the registry into the agent; a tool that a test adds must also be registered before that call.
  WorkflowAgentTest() {
    registry.register_tool(tool("write_workflow", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      const auto dir = workflows / args.value("id", std::string("x"));
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "workflow.json") << args.value("json", std::string());
      return ok("written");
    }));
    registry.register_tool(tool("workflow_memory_update", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      std::lock_guard lock(mutex);
      memory_updates.push_back(args);
      return ok("memory updated");
    }));
    // Files the request on the fixture's clock and returns at once with its action id in the text.
    // The model does not read this text in the end: the run waits for the answer and puts that, or
    // its placeholder, in its place.
    registry.register_tool(tool("request_user_input", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      agent::PendingInput request;
      request.title = args.value("title", std::string());
      request.prompt = "请输入";
      request.input_type = "text";
      request.sensitive = args.value("sensitive", false);
      const std::string id = agent::user_input::add(signals, std::move(request), clock);
      return ok("已请求用户输入 action_id=" + id);
    }));
    // The two workflow tools have no handler here, since the agent's loop carries them out itself.
    // They are registered so that their names are known as tools.
    registry.register_tool(tool("workflow_validate", nullptr));
    registry.register_tool(tool("workflow_run", nullptr));
  }

  // Call this once per test, after the tools, the emitter and the engine's steps are in place: it
  // moves the registry away and hands over the current emitter, so one assigned later would not
  // hear the run. The signals, inbox, clock and vision model in the services are overwritten; a
  // database or vision check the test supplied is kept.
  WorkflowAgent agent(WorkflowAgentServices services = {},
                      ToolPermissions permissions = {.file_access = true, .web_search = true, .system_automation = false}) {
    services.signals = signals;
    services.inbox = inbox;
    services.clock = &clock;
    if (!services.database) services.database = db;
    if (!services.supports_vision) services.supports_vision = [](std::string_view, std::string_view) { return false; };
    services.vision_model = [](std::string_view) { return std::nullopt; };
    WorkflowAgent a(mock_client(server), std::move(registry), emitter, 0.5, pause_flag, "mock-model", "用户", "Velkor",
                    permissions, std::move(services));
    a.set_workflow_engine(engine);
    return a;
  }

  // The remembered turns, at most ten. The failure check is an EXPECT because the fatal ASSERT
  // form cannot be used in a function that returns a value; a failed read therefore continues with
  // an empty list.
  std::vector<memory::MemoryEntry> turns() const {
    auto entries = store::recent_entries(*db, 10, memory::MemoryKind::TaskTrace, {}, true);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<memory::MemoryEntry>{};
  }

  // The order of these members matters: they are initialised from top to bottom, and the engine
  // takes the workflows path in its constructor.
  std::filesystem::path workflows = home.root() / "workflows";
  std::shared_ptr<FolderEngine> engine = std::make_shared<FolderEngine>(workflows);
  std::shared_ptr<store::Database> db = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  std::vector<Json> memory_updates;
};

// Four tool calls and a closing text come as five replies, one call each, because every call
// builds on the one before: the file must exist before it is validated, and be valid before it is
// run. Hence 4 calls and 5 iterations in the completion event.
TEST_F(WorkflowAgentTest, ADesignSessionWritesValidatesRunsAndRemembersAWorkflow) {
  engine->steps = {{"echo", Json{{"text", "step"}}}};
  push(tool_answer({call("c1", "write_workflow", Json{{"id", "tidy-downloads"}, {"json", workflow_json("tidy-downloads", "echo")}}.dump())}));
  push(tool_answer({call("c2", "workflow_validate", R"({"id":"tidy-downloads"})")}));
  // The model gives just a part of the id. As one stored id contains "tidy", the run goes to
  // "tidy-downloads"; with two matches it would end, as the ambiguous case further down shows.
  push(tool_answer({call("c3", "workflow_run", R"({"id":"tidy"})")}));
  // The model names a session that is not its own. The handler must receive the agent's session id
  // instead, so a memory note cannot be filed under another conversation.
  push(tool_answer({call("c4", "workflow_memory_update", R"({"note":"每天整理","session_id":"someone-else"})")}));
  push(text_answer("工作流已建好并运行成功"));
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("做一个整理下载目录的工作流", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "工作流已建好并运行成功");
  // Results come in the order of the calls, so index 0 is the write, 1 the validation report, 2
  // the workflow's run and 3 the memory update.
  const auto results = tool_results(a.session());
  ASSERT_EQ(results.size(), 4u);
  const Json report = Json::parse(results[1]);
  EXPECT_EQ(report["pass"], true) << results[1];
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(engine->runs, (std::vector<std::string>{"tidy-downloads"})) << "a part of one stored id names it";
  EXPECT_EQ(results[2], "工作流 tidy-downloads 完成，共 1 步");
  EXPECT_EQ(engine->step_outputs, (std::vector<std::string>{"echo:step"})) << "the step ran through the agent's registry";
  ASSERT_EQ(memory_updates.size(), 1u);
  EXPECT_EQ(memory_updates[0]["session_id"], a.session().id);

  EXPECT_EQ(emitter->types().front(), "user_message_received");
  const auto started = emitter->of<ev::ExecutionStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].mode, "workflow");
  EXPECT_EQ(started[0].turn_id, "1");
  const auto progress = emitter->of<ev::ExecutionProgress>();
  const auto starts = emitter->of<ev::ToolCallStart>();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].iteration, 0u);
  EXPECT_EQ(progress.at(0).iteration, 1u);
  const auto completed = emitter->of<ev::ExecutionCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].total_calls, 4u);
  EXPECT_EQ(completed[0].meta->iterations, 5u);
  const auto usage = emitter->of<ev::TokenUsage>();
  ASSERT_GE(usage.size(), 2u);
  EXPECT_EQ(usage[0].source, "workflow");
  EXPECT_EQ(usage[1].source, "main");
  EXPECT_EQ(usage[1].input_tokens, 110u);

  const auto entries = turns();
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  // The id is computed from the agent type, the session and the turn, so the test can rebuild it
  // without having seen the entry.
  EXPECT_EQ(entry.id, memory::build_entry_id(memory::AgentType::Workagent, a.session().id, "1", 0));
  EXPECT_TRUE(entry.success);
  EXPECT_EQ(entry.summary, "工作流已建好并运行成功");
  EXPECT_EQ(entry.tools_used,
            (std::vector<std::string>{"write_workflow", "workflow_validate", "workflow_run", "workflow_memory_update"}));
  EXPECT_EQ(entry.execution_steps.size(), 4u);
  EXPECT_EQ(entry.goal_type, "workflow_turn");
  auto row = store::get_session(*db, a.session().id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The session row counts turns here, not messages: this one turn left many messages in the
  // conversation and still counts as 1.
  EXPECT_EQ((*row)->message_count, 1);
  EXPECT_EQ(a.last_output(), "工作流已建好并运行成功");
}

// One call and what the model reads of it. The result is matched as a part of the tool result when
// the run goes on, but as the whole of the run's text when the call ends the run.
struct WorkflowToolCase {
  const char* name;
  std::string tool;
  std::string arguments;
  std::string result;  // the tool result the model reads
  bool ends_run = false;
};

class WorkflowToolAnswers : public WorkflowAgentTest, public ::testing::WithParamInterface<WorkflowToolCase> {};

TEST_P(WorkflowToolAnswers, AreWhatTheModelReads) {
  // Three stored workflows cover the cases: two valid files that share "sync" in their ids, one of
  // them naming a tool that is not registered, and a third whose JSON breaks off in the middle.
  for (const char* id : {"invoice-sync", "mail-sync"}) {
    std::filesystem::create_directories(workflows / id);
    std::ofstream(workflows / id / "workflow.json") << workflow_json(id, std::string(id) == "mail-sync" ? "no_such_tool" : "echo");
  }
  std::filesystem::create_directories(workflows / "broken");
  std::ofstream(workflows / "broken" / "workflow.json") << R"({"id": "broken", "steps": [)";
  push(tool_answer({call("w1", GetParam().tool, GetParam().arguments)}));
  push(text_answer("好"));
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("工作流", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // A call that ends the run leaves the second queued reply unused: one request shows that the
  // model was not asked again. The turn is still remembered, as a failed one.
  if (GetParam().ends_run) {
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->text, GetParam().result);
    EXPECT_EQ(server.request_count(), 1u);
    ASSERT_EQ(turns().size(), 1u);
    EXPECT_FALSE(turns()[0].success);
    return;
  }
  const auto results = tool_results(a.session());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find(GetParam().result), std::string::npos) << results[0];
  // Validating must not start the workflow it judges. The engine notes an id before doing anything
  // else, so even a run that failed at once would show here.
  EXPECT_TRUE(engine->runs.empty() || GetParam().tool == "workflow_run");
}

// Each name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, WorkflowToolAnswers,
    ::testing::Values(
        WorkflowToolCase{"an_ambiguous_id_ends_the_run", "workflow_run", R"({"id":"sync"})",
                         "workflow_run: ambiguous id 'sync' matches 2 workflows: invoice-sync, mail-sync", true},
        WorkflowToolCase{"a_run_without_an_id_is_refused", "workflow_run", R"({"inputs":{}})", "workflow_run: missing id"},
        WorkflowToolCase{"a_numeric_id_is_refused", "workflow_run", R"({"id":7})", "workflow_run: missing id"},
        WorkflowToolCase{"validation_reports_the_errors", "workflow_validate", R"({"id":"mail-sync"})", R"("pass":false)"},
        WorkflowToolCase{"an_unparsable_definition_is_explained", "workflow_validate", R"({"id":"broken"})",
                         "Workflow 'broken' exists but workflow.json is invalid"},
        WorkflowToolCase{"an_unknown_workflow_is_not_found", "workflow_validate", R"({"id":"nope"})", "Workflow 'nope' not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call the window was told of ends there also when it does not run: the call whose ambiguous workflow id
// ends the run (alone or after a call that ran), the refusal that trips the security breaker. The window shows
// it failed with its reason, not as running after the run; and the run itself ends there, once, as failed:
// a window that follows a run another door started (the phone's) has nothing else to go by.
struct DesignerUnrunCall {
  const char* name;
  const char* refused_tool;  // the security gate refuses this tool, or none
  // Pushed in order before the run. The run has to end within them, since nothing further is
  // queued for the model to answer with.
  std::vector<MockAnswer> replies;
  const char* call_id;  // the call that does not run
  const char* error_starts;
  const char* run_text_starts;  // the text the run ends with
};

// GoogleTest finds this through the parameter's type and prints the case's name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const DesignerUnrunCall& c, std::ostream* os) { *os << c.name; }

class DesignerUnrunCalls : public WorkflowAgentTest, public ::testing::WithParamInterface<DesignerUnrunCall> {};

TEST_P(DesignerUnrunCalls, AreEndedInTheWindowWithTheirReason) {
  const DesignerUnrunCall& c = GetParam();
  for (const char* id : {"invoice-sync", "mail-sync"}) {
    std::filesystem::create_directories(workflows / id);
    std::ofstream(workflows / id / "workflow.json") << workflow_json(id, "echo");
  }
  for (const MockAnswer& reply : c.replies) push(reply);
  WorkflowAgentServices services;
  if (c.refused_tool != nullptr) services.security_guard = std::make_shared<DenyTool>(c.refused_tool);
  WorkflowAgent a = agent(std::move(services));

  Result<AgentOutput> out = a.run("工作流", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->success);
  std::map<std::string, ev::ToolCallEnd> ends;
  // emplace refuses a call id that is already there, which turns a second end for the same call
  // into a failure instead of silently replacing the first.
  for (const auto& end : emitter->of<ev::ToolCallEnd>()) EXPECT_TRUE(ends.emplace(end.call_id, end).second) << "ended twice: " << end.call_id;
  const auto starts = emitter->of<ev::ToolCallStart>();
  for (const auto& start : starts) EXPECT_TRUE(ends.contains(start.call_id)) << "still running: " << start.call_id;
  // The loop above shows that each started call has ended. Equal counts add the other direction:
  // no end arrives for a call the window was never told of.
  EXPECT_EQ(ends.size(), starts.size());
  ASSERT_TRUE(ends.contains(c.call_id));
  const ev::ToolCallEnd& end = ends.at(c.call_id);
  EXPECT_FALSE(end.success);
  EXPECT_FALSE(end.from_task);
  EXPECT_EQ(end.output_preview, "");
  EXPECT_TRUE(end.error.value_or("").starts_with(c.error_starts)) << end.error.value_or("");
  EXPECT_TRUE(out->text.starts_with(c.run_text_starts)) << out->text;
  const auto failed = emitter->of<ev::ExecutionError>();
  // A run that fails this way reports one ExecutionError carrying the same text as its output, and
  // no Error event. A cancelled run differs: it reports an Error with the code "cancelled".
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, out->text);
  EXPECT_TRUE(emitter->of<ev::ExecutionCompleted>().empty());
  EXPECT_TRUE(emitter->of<ev::Error>().empty());
  EXPECT_TRUE(std::holds_alternative<ev::ExecutionError>(emitter->events().back())) << "the run's end is its last word";
}

// One refused call per reply, with the ids d0, d1 and so on. Seven replies make seven refusals in
// a row, and the one that trips the breaker is d6, the id the case below expects.
std::vector<MockAnswer> refused_calls(int n) {
  std::vector<MockAnswer> replies;
  for (int i = 0; i < n; ++i) replies.push_back(tool_answer({call("d" + std::to_string(i), "echo", R"({"text":"x"})")}));
  return replies;
}

// In the second case the ambiguous call stands between two ordinary ones, so the checks cover a
// call that ran before it and one that comes after it in the same batch. For each of them the
// window must have as many ends as starts.
INSTANTIATE_TEST_SUITE_P(
    Calls, DesignerUnrunCalls,
    ::testing::Values(
        DesignerUnrunCall{"ambiguous_id", nullptr, {tool_answer({call("w1", "workflow_run", R"({"id":"sync"})")})}, "w1",
                          "workflow_run: ambiguous id 'sync' matches 2 workflows: invoice-sync, mail-sync", "workflow_run: ambiguous id"},
        DesignerUnrunCall{"ambiguous_id_after_a_call_that_ran",
                          nullptr,
                          {tool_answer({call("e1", "echo", R"({"text":"a"})"), call("w1", "workflow_run", R"({"id":"sync"})"),
                                        call("e2", "echo", R"({"text":"b"})")})},
                          "w1",
                          "workflow_run: ambiguous id 'sync'", "workflow_run: ambiguous id"},
        DesignerUnrunCall{"refusal_that_trips_the_breaker", "echo", refused_calls(7), "d6", "危险操作已被拦截",
                          "执行中止: 连续 7 次安全检查未通过"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that fails after printing tells the designer why: what it wrote to its error stream reaches
// the model beside its output, also when the output is longer than the model is given.
TEST_F(WorkflowAgentTest, AFailedCommandsErrorStreamReachesTheModelBesideItsOutput) {
  (void)with_real_shell(registry, home.root());
  // The second command prints the numbers 1 to 20000, 108894 bytes with their line breaks, before
  // its error line. Its first lines and the error text must both survive the shortening, although
  // they come from different streams.
  const std::pair<const char*, const char*> commands[] = {
      {"echo compiled a.o; echo 'b.c:3: error: no such header' >&2; exit 2", "compiled a.o"},
      {"seq 1 20000; echo 'b.c:3: error: no such header' >&2; exit 2", "1\n2\n3\n"},
  };
  for (const auto& [command, printed] : commands) {
    push(tool_answer({call("s1", "system_shell", Json{{"command", command}}.dump())}));
    push(text_answer("好"));
  }
  // The fixture's default permissions leave system automation off; it is turned on here for the
  // real shell tool.
  WorkflowAgent a = agent({}, {.file_access = true, .web_search = true, .system_automation = true});

  for (const auto& [command, printed] : commands) {
    // Both commands run in one conversation against one server, so the request count is taken
    // relative to this point: each run adds the request with the task and the one with the tool
    // result.
    const std::size_t before = bodies().size();
    ASSERT_TRUE(a.run("编译", std::nullopt, cancel.begin_run()).has_value()) << command;
    const std::vector<Json> sent = bodies();
    ASSERT_EQ(sent.size(), before + 2) << command;
    std::string read;
    // Takes the last tool message, as the second run's request still carries the first command's
    // result further up.
    for (const Json& m : sent.back()["messages"]) {
      if (m.value("role", std::string()) == "tool") read = m.value("content", std::string());
    }
    EXPECT_NE(read.find(printed), std::string::npos) << command << ": " << read.substr(0, 300);
    EXPECT_NE(read.find("b.c:3: error: no such header"), std::string::npos) << command << ": " << read.substr(0, 300);
  }
}

// Without an engine each workflow tool answers with its own error as an ordinary tool result. The
// run is not ended by it, unlike a run with an ambiguous id, and the model gets to reply.
TEST_F(WorkflowAgentTest, WorkflowToolsWithoutAnEngineFailAndTheLoopGoesOn) {
  push(tool_answer({call("w1", "workflow_run", R"({"id":"x"})"), call("w2", "workflow_validate", R"({"id":"x"})")}));
  push(text_answer("好"));
  WorkflowAgent a = agent();
  a.set_workflow_engine(nullptr);

  ASSERT_TRUE(a.run("工作流", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(tool_results(a.session()), (std::vector<std::string>{"workflow_engine not injected to WorkflowAgent", "workflow_engine not injected"}));
}

// A workflow's tool steps pass the same security rules as the agent's own calls.
TEST_F(WorkflowAgentTest, AWorkflowStepIsRefusedByTheSameGateAsTheAgentsCalls) {
  // Counts how often the handler is reached. It stays at zero only if the gate stops both ways in:
  // the agent's direct call and the step inside the workflow.
  std::atomic<int> danger_runs = 0;
  registry.register_tool(tool("danger", [&](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    ++danger_runs;
    return ok("done");
  }));
  std::filesystem::create_directories(workflows / "wipe");
  std::ofstream(workflows / "wipe" / "workflow.json") << workflow_json("wipe", "danger");
  // The tool is named in the file, so that the workflow is known, and in the engine's list, so
  // that the step is really attempted. The refusal comes back from the runner, and execute wraps
  // it as "step failed: ", which is why the text is searched for and not compared whole.
  engine->steps = {{"danger", Json::object()}};
  push(tool_answer({call("d1", "danger", "{}")}));
  push(tool_answer({call("w1", "workflow_run", R"({"id":"wipe"})")}));
  push(text_answer("没能运行"));
  WorkflowAgentServices services;
  services.security_guard = std::make_shared<DenyTool>("danger");
  WorkflowAgent a = agent(std::move(services));

  ASSERT_TRUE(a.run("运行 wipe", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(danger_runs.load(), 0);
  const auto results = tool_results(a.session());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("危险操作已被拦截"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("危险操作已被拦截"), std::string::npos) << results[1];
}

// From the third refusal in a row on, the designer's warning reaches its model after the results of the
// batch it came in: every call of the next request is followed directly by its own result.
TEST_F(WorkflowAgentTest, TheRepeatedRefusalWarningFollowsTheBatchsResults) {
  registry.register_tool(tool("danger", [](const Json&, const tools::ToolCtx&) { return ok("done"); }));
  // The third refusal falls in the middle of the batch, with an allowed echo still to come. A
  // warning placed right there would separate e1's call from its result, so it has to wait until
  // all four results are in.
  push(tool_answer({call("d1", "danger", R"({"n":1})"), call("d2", "danger", R"({"n":2})"), call("d3", "danger", R"({"n":3})"),
                    call("e1", "echo", R"({"text":"after"})")}));
  push(text_answer("换个办法"));
  WorkflowAgentServices services;
  services.security_guard = std::make_shared<DenyTool>("danger");
  WorkflowAgent a = agent(std::move(services));

  Result<AgentOutput> out = a.run("做", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "换个办法");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const auto warnings = refusal_warnings(requests.back().at("messages"), 4);
  ASSERT_EQ(warnings.size(), 1u) << "after the third refusal";
  EXPECT_NE(warnings[0].find("连续拒绝 3 次"), std::string::npos) << warnings[0];
}

// The icon form a workflow agent's request files reaches the window whole, as a chat's does.
TEST_F(WorkflowAgentTest, AFiledIconFormReachesTheWindowWithEveryField) {
  // Every text field has its own value, so two fields swapped on the way would show. The negative
  // rel_y makes sure that the sign is kept.
  const agent::PendingInput filed{.title = "确认图标", .prompt = "这是搜索按钮吗？", .input_type = "icon_confirm",
                                  .icon_path = "/tmp/icon.png", .default_name = "搜索", .default_shortcut = "Ctrl+F",
                                  .default_note = "工具栏左起第二个", .default_stage = "登录", .rel_x = 24, .rel_y = -120,
                                  .sensitive = false};
  // Files the prepared form whatever the model's arguments say, so the comparison below is with
  // known values and not with what a handler made of the call.
  registry.register_tool(tool("request_user_input", [&](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ok("已请求用户输入 action_id=" + agent::user_input::add(signals, filed, clock));
  }));
  // Answers from inside the event that announces the request, so the run finds the answer when it
  // comes to wait. The answer is submitted on the same clock the request was filed on.
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* request = std::get_if<ev::UserInputRequest>(&e)) agent::user_input::submit(signals, request->action_id, "{}", clock);
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"确认图标","input_type":"icon_confirm"})")}));
  push(text_answer("好的"));
  WorkflowAgent a = agent();

  ASSERT_TRUE(a.run("认一下这个图标", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = emitter->of<ev::UserInputRequest>();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // Both tuples list the fields in the same order; a field added to the form needs a place in each
  // of them.
  EXPECT_EQ((std::tuple{r.title, r.prompt, r.input_type, r.icon_path, r.default_name, r.default_shortcut, r.rel_x, r.rel_y,
                        r.default_note, r.default_stage, r.sensitive}),
            (std::tuple{filed.title, filed.prompt, filed.input_type, filed.icon_path, filed.default_name,
                        filed.default_shortcut, filed.rel_x, filed.rel_y, filed.default_note, filed.default_stage, false}));
}

// A typed answer the call does not keep secret reaches the model as the user typed it.
TEST_F(WorkflowAgentTest, ATypedAnswerThatIsNoSecretReachesTheModelAsTyped) {
  // Each part breaks under a different mistake: the backslashes if the text is escaped once more,
  // the line break if it is quoted, and the 23-digit number if it is parsed as JSON, since it is
  // beyond 64-bit integers and a double would lose digits.
  const std::string typed = "C:\\Users\\李雷\\报告 0.50.docx\n62220212345678901234567";
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* request = std::get_if<ev::UserInputRequest>(&e)) agent::user_input::submit(signals, request->action_id, typed, clock);
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"报告路径","sensitive":false})")}));
  push(text_answer("好的"));
  WorkflowAgent a = agent();

  ASSERT_TRUE(a.run("整理报告", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  std::optional<Json> read;
  for (const auto& m : requests.back()["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "u1") read = m["content"];
  }
  // The optional tells a missing tool message from one with empty content, so a lost result fails
  // here with the request printed.
  ASSERT_TRUE(read.has_value()) << requests.back().dump();
  EXPECT_EQ(*read, typed);
}

// The post-call hooks hear every call of the designer's with the result the model reads: a request for
// input with the user's answer (not the filing of the request), and the workflow tools the loop carries out.
TEST_F(WorkflowAgentTest, ThePostCallHooksHearEachCallWithWhatTheModelReads) {
  // Output and error are joined, so the map holds whichever of the two the result carries. Being
  // keyed by tool, it keeps the last result of each, which is enough for one call per tool.
  struct SeenResults final : ToolCallGuards {
    std::mutex mutex;
    std::map<std::string, std::string> seen;  // tool -> what its result said
    void post_tool_call(std::string_view tool, const Json&, const ToolResult& result) override {
      std::lock_guard lock(mutex);
      seen[std::string(tool)] = result.output.value_or("") + result.error.value_or("");
    }
  };
  auto guards = std::make_shared<SeenResults>();
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* request = std::get_if<ev::UserInputRequest>(&e)) agent::user_input::submit(signals, request->action_id, "D:\\报告", clock);
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"报告路径","sensitive":false})"),
                    call("w1", "workflow_validate", R"({"id":"x"})")}));
  push(text_answer("好的"));
  WorkflowAgentServices services;
  services.guards = guards;
  WorkflowAgent a = agent(std::move(services));
  a.set_workflow_engine(nullptr);

  ASSERT_TRUE(a.run("整理报告", std::nullopt, cancel.begin_run()).has_value());

  // The hook for the request hears the path the user typed, not the "action_id=" text the handler
  // returned, so it has to run after the wait for the answer. The whole map is compared, so a call
  // of any other tool would show too.
  EXPECT_EQ(guards->seen, (std::map<std::string, std::string>{{"request_user_input", "D:\\报告"},
                                                               {"workflow_validate", "workflow_engine not injected"}}));
}

// A sensitive answer reaches the tool that uses it, never the model, the window's previews or the memory.
TEST_F(WorkflowAgentTest, ASensitiveAnswerAndPrintedCredentialsStayOutOfPreviewsAndMemory) {
  // A credential that no one typed: the tool prints it by itself, so there is no placeholder for
  // it, and it has to be recognised in the output before the previews and the memory are written.
  registry.register_tool(tool("print_config", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ok("endpoint ok api_key=sk-live-0123456789abcdefghij");
  }));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* request = std::get_if<ev::UserInputRequest>(&e)) agent::user_input::submit(signals, request->action_id, "hunter2-secret", clock);
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"数据库密码","sensitive":true})")}));
  push(tool_answer({call("p1", "print_config", "{}")}));
  push(text_answer("配置好了"));
  WorkflowAgent a = agent();

  ASSERT_TRUE(a.run("配置数据库", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = emitter->of<ev::UserInputRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].sensitive);
  const auto results = tool_results(a.session());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("[[sensitive-input:"), std::string::npos) << results[0];
  for (const Json& event : emitter->json()) {
    EXPECT_EQ(event.dump().find("hunter2-secret"), std::string::npos) << event.dump();
    EXPECT_EQ(event.dump().find("sk-live-0123456789abcdefghij"), std::string::npos) << event.dump();
  }
  // Only the typed answer is looked for in the model's requests. The printed key is checked in the
  // window's events and in the memory, not here.
  for (const auto& body : bodies()) EXPECT_EQ(body.dump().find("hunter2-secret"), std::string::npos);
  const auto entries = turns();
  ASSERT_EQ(entries.size(), 1u);
  std::string stored = entries[0].summary + entries[0].assistant_message;
  for (const auto& step : entries[0].execution_steps) stored += step.params_summary + step.result_summary;
  // Two stored steps make sure there is something to search; with an empty list the two checks
  // below would pass without proving anything.
  EXPECT_EQ(entries[0].execution_steps.size(), 2u);
  EXPECT_EQ(stored.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(stored.find("sk-live-0123456789abcdefghij"), std::string::npos) << stored;
}

// A shell command of the designer's that uses the user's sensitive answer, run while the test looks at the
// background-task list; the command waits for the test to have looked.
class SensitiveShellTest : public WorkflowAgentTest {
 protected:
  SensitiveShellTest() {
    // Takes the place of the fixture's own request tool and uses a fixed id, so that the
    // placeholder is known before the run. The request is opened before it is answered, and the
    // answer is there by the time the run looks for it.
    registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
      agent::open_user_input(signals, "pw-1", clock);
      agent::submit_user_input(signals, "pw-1", secret);  // the user answers at once
      return ok("已请求用户输入 action_id=pw-1");
    }));
    ledger = with_real_shell(registry, home.root());
    // Approves each security check as it is announced; there is no window in the test that could
    // answer it.
    emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
      if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, true, clock);
    });
  }

  // The command loops until the file "gate" exists, which keeps it running while the test looks at
  // the list. The login value is assigned and not printed, so it appears in the command text
  // alone. The same function builds the real command and the expected one, differing just in that
  // value.
  std::string command(std::string_view login) const {
    return fmt::format("login='{}'; while [ ! -e '{}' ]; do sleep 0.05; done; echo done", login, (home.root() / "gate").string());
  }

  // The list while the model's `call` runs the command; the turn has ended well when this returns.
  std::vector<tools::BackgroundTask> listed_while(MockToolCall call) {
    // The qualified name is needed because the parameter `call` hides the function of the same
    // name.
    push(tool_answer({velkor::runtime::testing::call("u1", "request_user_input", R"({"title":"口令","sensitive":true})")}));
    push(tool_answer({std::move(call)}));
    push(text_answer("登录完成"));
    WorkflowAgent a = agent({}, ToolPermissions{.file_access = true, .web_search = true, .system_automation = true});
    std::optional<Result<AgentOutput>> out;
    // The run blocks until the command has finished, and the command waits for the gate file, so
    // the run needs a thread of its own while this one looks at the list.
    std::thread turn([&] { out = a.run("登录", std::nullopt, cancel.begin_run()); });
    // The order is look, open the gate, join. Joining before the gate is open would wait forever,
    // and opening it first could let the command end before it was listed. `out` is read after the
    // join, when the other thread no longer writes it.
    std::vector<tools::BackgroundTask> listed = listed_once_running(*ledger);
    { std::ofstream opened(home.root() / "gate"); }
    turn.join();
    EXPECT_TRUE(out.has_value() && out->has_value());
    return listed;
  }

  const std::string secret = "hunter2-secret";
  // Carries the id that the request tool above uses, so the two have to change together.
  const std::string placeholder = "[[sensitive-input:pw-1]]";
  std::shared_ptr<tools::BackgroundTaskRegistry> ledger;
};

// While the designer's own command runs, the list names it with the placeholder, and neither the window,
// the model nor the log sees the answer.
TEST_F(SensitiveShellTest, TheDesignersCommandIsListedWithThePlaceholder) {
  // Set up before the run so that the messages logged while the command starts and runs are
  // captured too.
  velkor::testing::LogCapture logs(&clock);

  const auto listed = listed_while(call("s1", "system_shell", Json{{"command", command(placeholder)}}.dump()));

  ASSERT_EQ(listed.size(), 1u) << "the running command is listed";
  // The shell runs the command with the real value, while the list must show the text as the model
  // wrote it.
  EXPECT_EQ(listed[0].command, command(placeholder));
  for (const Json& event : emitter->json()) EXPECT_EQ(event.dump().find(secret), std::string::npos) << event.dump();
  for (const auto& body : bodies()) EXPECT_EQ(body.dump().find(secret), std::string::npos);
  for (const auto& [level, message] : logs.events()) EXPECT_EQ(message.find(secret), std::string::npos) << level << " " << message;
}

// A workflow step's command holds the answer itself (a run input given as its placeholder and templated into
// the step); while it runs, the list names it with the placeholder.
TEST_F(SensitiveShellTest, AWorkflowStepsCommandIsListedWithThePlaceholder) {
  std::filesystem::create_directories(workflows / "sign-in");
  std::ofstream(workflows / "sign-in" / "workflow.json") << workflow_json("sign-in", "system_shell");
  // The value stands here in the clear, as it would after a run input was filled into the step. No
  // placeholder is left in the text to be kept, so the list can show one only if the value is
  // recognised and replaced.
  engine->steps = {{"system_shell", Json{{"command", command(secret)}}}};

  // The engine of these tests ignores the inputs; they are given in the form the model would use.
  // What the step runs is the command set above.
  const auto listed = listed_while(call("r1", "workflow_run", R"({"id":"sign-in","inputs":{"password":"[[sensitive-input:pw-1]]"}})"));

  ASSERT_EQ(engine->step_outputs.size(), 1u);
  EXPECT_TRUE(engine->step_outputs[0].starts_with("done")) << "the step ran: " << engine->step_outputs[0];
  ASSERT_EQ(listed.size(), 1u) << "the running command is listed";
  EXPECT_EQ(listed[0].command, command(placeholder));
}

// The post-call hooks (the user's hook scripts) read a call's result as the model does: with a sensitive
// answer's placeholder, for the designer's own calls and for a workflow's steps alike.
TEST_F(SensitiveShellTest, ThePostCallHooksReadThePlaceholder) {
  struct SeenResults final : ToolCallGuards {
    std::mutex mutex;
    // A list and not a map: the login tool is called twice, and both calls have to be seen, in
    // order.
    std::vector<std::pair<std::string, std::string>> seen;  // tool, what its result said
    void post_tool_call(std::string_view tool, const Json&, const ToolResult& result) override {
      std::lock_guard lock(mutex);
      seen.emplace_back(tool, result.output.value_or("") + result.error.value_or(""));
    }
  };
  auto guards = std::make_shared<SeenResults>();
  // Repeats the password it was given. The handler's output therefore holds the real value when
  // the placeholder was resolved, and the hook has to be given a version with the placeholder put
  // back.
  registry.register_tool(tool("login", [](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ok("logged in with " + args.value("password", std::string()));
  }));
  std::filesystem::create_directories(workflows / "sign-in");
  std::ofstream(workflows / "sign-in" / "workflow.json") << workflow_json("sign-in", "login");
  engine->steps = {{"login", Json{{"password", placeholder}}}};
  push(tool_answer({call("u1", "request_user_input", R"({"title":"口令","sensitive":true})")}));
  push(tool_answer({call("l1", "login", Json{{"password", placeholder}}.dump())}));
  push(tool_answer({call("r1", "workflow_run", R"({"id":"sign-in"})")}));
  push(text_answer("都登录了"));
  WorkflowAgentServices services;
  services.guards = guards;
  WorkflowAgent a = agent(std::move(services));

  ASSERT_TRUE(a.run("登录", std::nullopt, cancel.begin_run()).has_value());

  std::vector<std::pair<std::string, std::string>> logins;
  // The hooks also hear the input request and the workflow run itself; just the two logins are
  // compared.
  for (const auto& [tool_name, said] : guards->seen) {
    if (tool_name == "login") logins.emplace_back(tool_name, said);
  }
  const auto told = std::pair<std::string, std::string>{"login", "logged in with " + placeholder};
  EXPECT_EQ(logins, (std::vector{told, told})) << "the designer's call, then the workflow's step; both ran with the value";
}

// ---- context watermark ----

TEST_F(WorkflowAgentTest, ContextWarningsAreAnnouncedOncePerLevel) {
  struct Row {
    std::uint64_t tokens;
    bool returns;
    std::uint64_t level;
    std::string text;  // in the next request's reminders; empty: nothing new
  };
  // The window is 128000 tokens. 76800 is exactly 60 %, 96000 is 75 % and 121600 is 95 %; 113536
  // is 88.7 % and is shown as 88, so the figure is cut and not rounded. True comes back once, on
  // reaching the last level: at 127000 the level is still 4 and the answer is false again.
  const std::vector<Row> rows = {
      {60000, false, 0, ""},
      {76800, false, 1, "上下文使用量已达 60%（76800/128000）。Workflow 模式无自动压缩"},
      {96000, false, 2, "上下文使用量已达 75%（96000/128000）。请尽快输出结果"},
      {113536, false, 3, "上下文使用量已达 88%（113536/128000），即将达到上限。必须立即输出最终结果。"},
      {121600, true, 4, "上下文已达上限（121600/128000），工具调用将被关闭，立即产出回复。"},
      {127000, false, 4, ""},
  };
  WorkflowAgent a = agent();
  for (const Row& row : rows) {
    a.session().api_input_tokens = row.tokens;
    EXPECT_EQ(a.inject_context_warning(), row.returns) << row.tokens;
    EXPECT_EQ(a.context_warning_level(), row.level) << row.tokens;
    const std::string shown = a.reminders().format_for_prompt().value_or("");
    if (!row.text.empty()) {
      EXPECT_NE(shown.find(row.text), std::string::npos) << shown;
    }
    // Emptied after each row, so that a text found in the next row was added by that row and is
    // not left over from an earlier level.
    a.reminders().clear_all();
  }
}

TEST_F(WorkflowAgentTest, AJumpPastSeveralLevelsAnnouncesOnlyTheHighest) {
  WorkflowAgent a = agent();
  a.session().api_input_tokens = 115200;  // 90 %
  EXPECT_FALSE(a.inject_context_warning());
  EXPECT_EQ(a.context_warning_level(), 3u);
  const std::string shown = a.reminders().format_for_prompt().value_or("");
  EXPECT_EQ(shown.find("60%"), std::string::npos);
  EXPECT_NE(shown.find("90%"), std::string::npos);
}

TEST_F(WorkflowAgentTest, AfterTheLastWarningTheModelGetsOneMoreCall) {
  MockAnswer full = tool_answer({call("e1", "echo", R"({"text":"a"})")});
  // 122000 of 128000 tokens is past the 95 % mark, so the next request carries the last warning.
  // That request is the one more call: its echo still runs, which makes two calls, and the third
  // queued reply is not fetched.
  full.usage = MockUsage{122000, 10, 0};
  push(full);
  MockAnswer again = tool_answer({call("e2", "echo", R"({"text":"b"})")});
  again.usage = MockUsage{123000, 10, 0};
  push(again);
  push(text_answer("never asked"));
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("探索", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  // The output names the number of calls made, while the event checked below carries the bare
  // sentence.
  EXPECT_EQ(out->text, "达到最大迭代次数（已执行 2 次工具调用）");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_NE(bodies().back()["messages"].dump().find("工具调用将被关闭"), std::string::npos);
  ASSERT_EQ(emitter->of<ev::ExecutionError>().size(), 1u);
  EXPECT_EQ(emitter->of<ev::ExecutionError>()[0].error, "达到最大迭代次数");
}

// ---- pause, append, cancel ----

TEST_F(WorkflowAgentTest, AppendedInstructionsReachTheNextRequest) {
  // Queues the text while the run is under way, after the first request was sent. It can therefore
  // reach the model only with the second request, and the queue has to be empty afterwards so that
  // it is not delivered twice.
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::ToolCallEnd>(e)) inbox.write()->append_queue.push_back("顺便把 PDF 也归档");
  });
  push(tool_answer({call("e1", "echo", R"({"text":"a"})")}));
  push(text_answer("好"));
  WorkflowAgent a = agent();

  ASSERT_TRUE(a.run("整理", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(emitter->of<ev::AppendQueueUpdated>().size(), 1u);
  EXPECT_NE(bodies().at(1)["messages"].dump().find("顺便把 PDF 也归档"), std::string::npos);
  EXPECT_TRUE(inbox.append_queue_empty());
}

// Stopping at a pause: the wrap-up reply's calls are not run, nor kept in the conversation (read back, they
// were calls still running, sent on without results); the answer is the reply's words, or "操作已停止" for a
// reply of calls alone, as the window showed it.
class TerminatingTheDesignAtAPause : public WorkflowAgentTest, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(TerminatingTheDesignAtAPause, EndsWithTheNextReplyWithoutRunningOrKeepingItsCalls) {
  const auto& [words, answer] = GetParam();
  // The decision is filed under the pause's id before the run begins, so the run finds it when it
  // sees the flag and does not wait. Both lines must name the same id.
  agent::set_pause_action_id(signals, "pause-1");
  agent::set_pause_decision(signals, "pause-1", agent::PauseDecision::terminate());
  pause_flag->store(true);
  push(tool_answer({call("e1", "echo", R"({"text":"a"})")}, words));
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("整理", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, answer);
  EXPECT_TRUE(echoed.empty());
  // The run must take the flag down itself; left up, it would pause the next run as well.
  EXPECT_FALSE(pause_flag->load());
  EXPECT_NE(bodies().at(0)["messages"].dump().find("用户要求立即停止当前操作"), std::string::npos);
  EXPECT_EQ(emitter->of<ev::ExecutionCompleted>().size(), 1u);
  ASSERT_FALSE(a.session().messages.empty());
  // The conversation ends with the same words the run returned, also when the reply had none and
  // the stock sentence was used. The model then reads later what the window showed.
  EXPECT_EQ(a.session().messages.back().text_content(), answer);
  for (const auto& m : a.session().messages) {
    for (const auto& b : m.content) EXPECT_FALSE(b.is<session::ContentBlock::ToolUse>()) << "an unrun call was kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, TerminatingTheDesignAtAPause,
                         ::testing::Values(std::pair<std::string, std::string>{"已完成一半", "已完成一半"},
                                           std::pair<std::string, std::string>{"", "操作已停止"}),
                         [](const auto& info) { return info.param.first.empty() ? std::string("calls_alone") : std::string("words_and_calls"); });

TEST_F(WorkflowAgentTest, ACancelDuringToolsLeavesTheRestUnrunAndEndsTheRun) {
  // Cancels as the first call ends, which is after e1 has run and before e2 is started. That makes
  // the outcome certain: one echo, and one call left over.
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::ToolCallEnd>(e)) cancel.cancel();
  });
  push(tool_answer({call("e1", "echo", R"({"text":"a"})"), call("e2", "echo", R"({"text":"b"})")}));
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("整理", std::nullopt, cancel.begin_run());

  // A cancel is not an error of the run: a result comes back, with success false. The turn is also
  // remembered, as failed.
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->text, "任务已被用户中断");
  EXPECT_EQ(echoed.size(), 1u);
  const auto errors = emitter->of<ev::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "cancelled");
  // Both calls stay in the conversation, and a model's tool call needs an answer in the next
  // request, so the one that did not run is given a result too.
  EXPECT_EQ(tool_results(a.session()).size(), 2u) << "the unrun call got a synthetic result";
  ASSERT_EQ(turns().size(), 1u);
  EXPECT_FALSE(turns()[0].success);
}

// The limit is checked before the model is asked, so zero iterations mean no request at all.
TEST_F(WorkflowAgentTest, WithNoIterationsTheRunEndsAtTheLimitWithoutAModelCall) {
  WorkflowAgent a = agent();
  a.set_max_iterations(0);
  Result<AgentOutput> out = a.run("整理", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "达到最大迭代次数（已执行 0 次工具调用）");
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- model calls and replies ----

// A stream that ends in a network error is asked again, twice at most, after 1 s and then 2 s.
TEST_F(WorkflowAgentTest, ANetworkFailureIsAskedAgainAfterOneAndThenTwoSeconds) {
  // Each warning, then the reply's progress, on the loop's clock.
  auto times = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  // Takes the time of each event from the fixture's clock, the one the loop waits on. The exact
  // comparison of the gaps below depends on it; real time would add a little to every wait.
  emitter = std::make_shared<RecordingEmitter>([this, times](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::Warning>(e) || std::holds_alternative<ev::ExecutionProgress>(e)) times->push_back(clock.now());
  });
  MockAnswer reset;
  reset.error = "connection reset by peer";
  push(reset);
  push(reset);
  push(text_answer("好了"));
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("整理", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "好了");
  EXPECT_EQ(server.request_count(), 3u);
  const auto warnings = emitter->of<ev::Warning>();
  ASSERT_EQ(warnings.size(), 2u);
  for (std::uint32_t n = 0; n < 2; ++n) {
    EXPECT_EQ(warnings[n].code, "llm_network_retry");
    // The number is that of the failed attempt, out of three attempts in all. That is why two
    // warnings say 1/3 and 2/3: a third failure would end the run and not announce another try.
    EXPECT_EQ(warnings[n].message, fmt::format("Network connection timeout, retrying ({}/3)", n + 1));
    EXPECT_EQ(warnings[n].attempt, n + 1);
    EXPECT_EQ(warnings[n].max_attempts, 3u);
  }
  const auto& at = *times;
  // With the first warning at t, the second comes at t + 1 s and the reply's progress at t + 3 s.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], std::chrono::seconds(1));
  EXPECT_EQ(at[2] - at[1], std::chrono::seconds(2));
}

// A third network failure, or any failure of another kind at once, ends the run with the error: no
// completion, no remembered turn.
TEST_F(WorkflowAgentTest, AFailedModelCallThatIsNotAskedAgainEndsTheRunWithItsError) {
  struct Case {
    const char* name;
    const char* error;
    std::size_t requests;
  };
  const Case cases[] = {{"network, three times", "connection reset by peer", 3}, {"refused key", "invalid api key", 1}};
  // One agent serves both cases, so requests are counted from a fresh start in each. The two
  // warnings counted at the end come from the network case alone; the refused key adds none.
  WorkflowAgent a = agent();
  for (const Case& c : cases) {
    MockAnswer failed;
    failed.error = c.error;
    for (std::size_t i = 0; i < c.requests; ++i) push(failed);
    const std::size_t before = server.request_count();
    Result<AgentOutput> out = a.run("整理", std::nullopt, cancel.begin_run());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_NE(out.error().to_string().find(c.error), std::string::npos) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(server.request_count() - before, c.requests) << c.name;
  }
  EXPECT_EQ(emitter->of<ev::Warning>().size(), 2u);
  EXPECT_TRUE(emitter->of<ev::ExecutionCompleted>().empty());
  EXPECT_TRUE(turns().empty());
}

// What a reply holds decides how the turn goes on: an empty reply is dropped and the model asked again,
// a reply of thinking alone ends the turn, with the completion text once tools ran.
TEST_F(WorkflowAgentTest, AnEmptyReplyIsAskedAgainAndThinkingAloneEndsTheTurn) {
  // The three turns below share this agent and emitter, so later counts include the earlier turns.
  // The three completions at the end are one per turn: the empty reply did not add one.
  WorkflowAgent a = agent();

  push(MockAnswer{});
  push(text_answer("  好了 \n"));
  Result<AgentOutput> out = a.run("整理", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "好了");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(bodies().at(1)["messages"].dump().find("\"assistant\""), std::string::npos)
      << "the empty reply left nothing in the conversation";

  MockAnswer thinking;
  thinking.reasoning = {"想一想"};
  push(thinking);
  // No tool has run in this turn, so there is nothing to sum up and the text stays empty, though
  // the turn counts as a success.
  out = a.run("再想想", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "");

  // Progress events of the first two turns are already there; the new ones are found from this
  // index on.
  const std::size_t progress_before = emitter->of<ev::ExecutionProgress>().size();
  push(tool_answer({call("e1", "echo", R"({"text":"a"})"), call("e2", "echo", R"({"text":"b"})"),
                    call("e3", "echo", R"({"text":"c"})")}));
  push(thinking);
  out = a.run("跑三次", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "任务完成，共执行 3 次工具调用");
  const auto starts = emitter->of<ev::ToolCallStart>();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].iteration, 0u) << "tool calls count iterations from 0";
  const auto progress = emitter->of<ev::ExecutionProgress>();
  ASSERT_EQ(progress.size(), progress_before + 2);
  EXPECT_EQ(progress[progress_before].iteration, 1u) << "progress counts them from 1";
  // The first reply holds three calls, yet its progress says 0: progress is reported when the
  // reply arrives, before its calls are run. The second one then says 3.
  EXPECT_EQ(progress[progress_before].tool_calls_so_far, 0u);
  EXPECT_EQ(progress[progress_before + 1].iteration, 2u);
  EXPECT_EQ(progress[progress_before + 1].tool_calls_so_far, 3u);
  const auto completed = emitter->of<ev::ExecutionCompleted>();
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed.back().output.result_message, "任务完成，共执行 3 次工具调用");
  EXPECT_EQ(completed.back().total_calls, 3u);
}

// ---- state between runs ----

TEST_F(WorkflowAgentTest, ThePromptPrefixIsKeptUntilAnInputChanges) {
  push(text_answer("一"));
  push(text_answer("二"));
  WorkflowAgent a = agent();
  EXPECT_EQ(a.source(), "desktop");
  EXPECT_EQ(a.max_iterations(), 1000u);
  ASSERT_TRUE(a.run("第一次", std::nullopt, cancel.begin_run()).has_value());
  ASSERT_TRUE(a.session().prompt_snapshot.has_value());
  const std::string prompt = *a.cached_prompt();

  a.set_names("用户", "Velkor");
  EXPECT_EQ(a.cached_prompt(), prompt) << "the same names keep the prefix";
  // Drops the cached text but leaves the conversation's snapshot, from which the next run fills
  // the cache again.
  a.drop_prompt_prefix_cache();
  ASSERT_TRUE(a.run("第二次", std::nullopt, cancel.begin_run()).has_value());
  EXPECT_EQ(a.cached_prompt(), prompt) << "restored from the conversation's snapshot";
  // The first message of both requests must be identical, which shows that the restored prefix is
  // what was really sent and not just what the cache holds.
  EXPECT_EQ(bodies()[0]["messages"][0], bodies()[1]["messages"][0]);

  a.set_names("用户", "小助手");
  // The assistant's name is part of the prompt, so a new one clears the cache and the snapshot
  // together. A snapshot left behind would bring the old name back at the next run.
  EXPECT_FALSE(a.cached_prompt().has_value());
  EXPECT_FALSE(a.session().prompt_snapshot.has_value());

  auto other = std::make_shared<FolderEngine>(home.root() / "other");
  a.sync_before_run(emitter, "用户", "小助手", ToolPermissions{}, nullptr);
  EXPECT_EQ(a.workflow_engine(), engine.get()) << "an absent engine keeps the one set before";
  a.sync_before_run(emitter, "用户", "小助手", ToolPermissions{}, other);
  EXPECT_EQ(a.workflow_engine(), other.get());
}

TEST_F(WorkflowAgentTest, ThePrefixAndItsSnapshotFollowTheModelTheProjectAndTheEnhancedMode) {
  for (const char* answer : {"一", "二", "三"}) push(text_answer(answer));
  // The services read this variable through a reference at each call, so assigning to it later
  // acts as opening a project. It is declared before the agent and so outlives it.
  std::optional<std::string> project;
  WorkflowAgentServices services;
  services.supports_vision = [](std::string_view model, std::string_view) { return model == "mock-model"; };
  services.project_dir = [&project] { return project; };
  WorkflowAgent a = agent(std::move(services));
  EXPECT_TRUE(a.supports_vision());
  EXPECT_TRUE(a.session().messages.empty());

  // No project: the snapshot survives an invalidation naming no project, and refills the emptied cache.
  ASSERT_TRUE(a.run("第一次", std::nullopt, cancel.begin_run()).has_value());
  const std::string prompt = *a.cached_prompt();
  a.invalidate_prompt_cache_for_project(std::nullopt);
  EXPECT_FALSE(a.cached_prompt().has_value());
  ASSERT_TRUE(a.session().prompt_snapshot.has_value());
  a.prepare_session_prompt_snapshot();
  EXPECT_EQ(a.cached_prompt(), prompt);
  // A project opened since: the snapshot no longer matches.
  project = "/work/p";
  // Preparing does two opposite things: with a matching snapshot it refills the empty cache, as
  // just above, and with one made for another project it throws the snapshot away.
  a.prepare_session_prompt_snapshot();
  EXPECT_FALSE(a.cached_prompt().has_value());
  EXPECT_FALSE(a.session().prompt_snapshot.has_value());
  ASSERT_TRUE(a.run("第二次", std::nullopt, cancel.begin_run()).has_value());
  ASSERT_TRUE(a.session().prompt_snapshot.has_value());
  EXPECT_EQ(a.session().prompt_snapshot->project, "/work/p");
  a.invalidate_prompt_cache_for_project(std::string("/work/other"));
  EXPECT_FALSE(a.session().prompt_snapshot.has_value()) << "another project's prefix is not restored";

  // The enhanced mode drops the cache when it changes, and only then.
  ASSERT_TRUE(a.run("第三次", std::nullopt, cancel.begin_run()).has_value());
  // The test starts from whatever the mode is and flips it, so it does not depend on the default.
  const bool enhanced = a.enhanced_mode();
  a.set_enhanced_mode(enhanced);
  EXPECT_TRUE(a.cached_prompt().has_value());
  a.set_enhanced_mode(!enhanced);
  EXPECT_FALSE(a.cached_prompt().has_value());
  EXPECT_TRUE(a.session().prompt_snapshot.has_value()) << "the snapshot is judged by the tool list at the next run";
  // The cache has to be full again before the next step; with an empty one, setting the same mode
  // twice would prove nothing.
  a.prepare_session_prompt_snapshot();
  ASSERT_TRUE(a.cached_prompt().has_value());
  a.set_enhanced_mode(!enhanced);
  EXPECT_TRUE(a.cached_prompt().has_value()) << "the same mode again drops nothing";

  // Another model: sight is judged for it before anything else, and the prefix goes with the snapshot.
  a.set_llm(mock_client(server), "text-only");
  EXPECT_FALSE(a.supports_vision());
  EXPECT_EQ(a.model_name(), "text-only");
  EXPECT_FALSE(a.cached_prompt().has_value());
  EXPECT_FALSE(a.session().prompt_snapshot.has_value());
}

TEST_F(WorkflowAgentTest, ATurnIsRememberedWithItsLastTwentyStepsAndItsConversationIsCounted) {
  for (const char* name : {"Read", "Edit"}) {
    registry.register_tool(tool(name, [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome { return ok("ok"); }));
  }
  std::vector<MockToolCall> calls;
  for (int i = 1; i <= 25; ++i) {
    // The change from Read to Edit after call 13 tells which end was cut off: the last twenty hold
    // 8 reads, while the first twenty would hold 13.
    calls.push_back(call("c" + std::to_string(i), i <= 13 ? "Read" : "Edit", Json{{"n", i}}.dump()));
  }
  push(tool_answer(std::move(calls)));
  push(text_answer("改好了"));
  WorkflowAgent a = agent();

  // Nothing has run yet, so the session has no calls to report, and the request is empty as well.
  a.store_turn_memory("", "", true);
  EXPECT_TRUE(turns().empty()) << "an empty request without tool calls leaves no trace";

  ASSERT_TRUE(a.run("把配置改一下", std::nullopt, cancel.begin_run()).has_value());
  auto entries = turns();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].execution_steps.size(), 20u);
  const auto reads = std::count_if(entries[0].execution_steps.begin(), entries[0].execution_steps.end(),
                                   [](const memory::PersistedStep& s) { return s.tool == "Read"; });
  EXPECT_EQ(reads, 8) << "the last twenty of 25 calls: calls 6 to 13 read, 14 to 25 edit";
  auto row = store::get_session(*db, a.session().id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->message_count, 1);
  EXPECT_EQ((*row)->token_count, 0);
  EXPECT_EQ((*row)->summary, "") << "the summary is the session list's title for the conversation, not the turn's";
  const std::string created = (*row)->created_at;
  store::SessionRow titled = **row;
  // Gives the conversation a title as the session list would. Storing the next turn updates the
  // same row and must leave this field alone.
  titled.summary = "配置";
  ASSERT_TRUE(store::upsert_session(*db, titled));

  // The same turn's tools with no answer; a long Chinese request is cut at a character boundary.
  clock.set_wall(clock.wall_now() + std::chrono::hours(1));
  // A new turn number, since the entry's id is built from the session and the turn. With the old
  // number the second entry would not have an id of its own.
  ++a.session().turn_count;
  std::string request;
  for (int i = 0; i < 100; ++i) request += "改";
  a.store_turn_memory(request, "", false);
  entries = turns();
  ASSERT_EQ(entries.size(), 2u);
  const auto later = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.success; });
  ASSERT_NE(later, entries.end());
  // With no answer to quote, the summary names the tools, each once: 25 calls become two names in
  // the order of first use.
  EXPECT_EQ(later->summary, "Called 2 tool(s): Read, Edit");
  // Each of these characters takes 3 bytes in UTF-8, and substr counts bytes: 198 bytes are 66
  // whole characters. A cut at 199 or 200 would split the 67th and leave invalid text.
  EXPECT_EQ(later->intent, request.substr(0, 198) + "...");
  EXPECT_EQ(later->user_message, request);
  row = store::get_session(*db, a.session().id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->message_count, 2);
  EXPECT_EQ((*row)->created_at, created);
  EXPECT_NE((*row)->updated_at, created);
  EXPECT_EQ((*row)->summary, "配置") << "the title the list gave the conversation stays";
}

TEST_F(WorkflowAgentTest, AStreamedReplyReachesTheWindowAsThinkingAndVisibleTextWithItsTokenFigures) {
  MockAnswer answer;
  answer.reasoning = {"先想", "一想"};
  // The opening tag sits in the first delta and the closing one in the second, so the filter has
  // to carry its state from one delta to the next. Visible are 前言, 正 and 文; 藏 and 起来 join the
  // reasoning.
  answer.text = {"前言<think>藏", "起来</think>正", "文"};
  answer.usage = MockUsage{1200, 300, 1000};
  push(answer);
  WorkflowAgent a = agent();

  Result<AgentOutput> out = a.run("说点什么", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->text, "前言正文");
  std::string thinking;
  std::string visible;
  for (const auto& d : emitter->of<ev::LlmTextDelta>()) {
    EXPECT_FALSE(d.from_task);
    EXPECT_FALSE(d.text.empty());
    (d.is_thinking ? thinking : visible) += d.text;
  }
  EXPECT_EQ(thinking, "先想一想藏起来") << "the think tags span three deltas of one call";
  EXPECT_EQ(visible, "前言正文");
  const auto usage = emitter->of<ev::TokenUsage>();
  ASSERT_EQ(usage.size(), 2u);
  // Each model call reports twice. The "workflow" event has the call's own figures; the "main" one
  // gives how full the context now is, input and output added: 1200 + 300 = 1500, with output 0.
  const struct {
    std::uint32_t input, output, cached;
    const char* source;
  } expected[] = {{1200, 300, 1000, "workflow"}, {1500, 0, 1000, "main"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(usage[i].input_tokens, expected[i].input) << i;
    EXPECT_EQ(usage[i].output_tokens, expected[i].output) << i;
    EXPECT_EQ(usage[i].cache_hit_tokens, expected[i].cached) << i;
    EXPECT_EQ(usage[i].source, expected[i].source) << i;
    EXPECT_FALSE(usage[i].gen_tps.has_value() || usage[i].ttft_ms.has_value()) << i;
  }
  // The session keeps the call's own input and output apart. The input figure is the one the
  // context warnings are measured by.
  EXPECT_EQ(a.session().api_input_tokens, 1200u);
  EXPECT_EQ(a.session().api_output_tokens, 300u);
}

TEST_F(WorkflowAgentTest, ChangedTenetsAreAnnouncedOnceWithoutRebuildingThePrefix) {
  auto tenets = std::make_shared<std::optional<std::string>>("## 用户原则\n- 先备份再删除");
  auto prompts = std::make_shared<agent::PromptServices>();
  // Reads the shared value at each call, so the test can change the tenets between runs without
  // touching the agent.
  prompts->format_tenets = [tenets](const std::optional<std::string>&) { return *tenets; };
  WorkflowAgentServices services;
  services.prompts = prompts;
  push(text_answer("一"));
  push(text_answer("二"));
  push(text_answer("三"));
  WorkflowAgent a = agent(std::move(services));
  ASSERT_TRUE(a.run("第一次", std::nullopt, cancel.begin_run()).has_value());
  const std::string prompt = *a.cached_prompt();
  EXPECT_NE(prompt.find("先备份再删除"), std::string::npos);

  // Withdraws all tenets. The cached prefix still contains the old one, so the model has to be
  // told in the conversation that it no longer holds.
  tenets->reset();
  ASSERT_TRUE(a.run("第二次", std::nullopt, cancel.begin_run()).has_value());
  ASSERT_TRUE(a.run("第三次", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_EQ(a.cached_prompt(), prompt) << "the prefix stays byte for byte";
  // Counts the exact notice over the whole conversation after two further runs. One means that the
  // second run announced the change and the third saw nothing new.
  std::size_t announced = 0;
  for (const auto& m : a.session().messages) {
    for (const auto& b : m.content) {
      const auto* text = b.get_if<session::ContentBlock::Text>();
      if (text && text->text == "## 用户原则更新\n此前注入的用户原则清单已全部失效；当前没有生效中的用户原则。") ++announced;
    }
  }
  EXPECT_EQ(announced, 1u);
}

TEST_F(WorkflowAgentTest, TheJournalTailOpensANewConversationOnce) {
  WorkflowAgentServices services;
  services.data_dir = home.root();
  std::ofstream(home.root() / "workflow-memory.md") << "[2026-12-01 09:00] 很早的记录\n[2026-12-02 09:00] 每天 9 点整理下载目录\n";
  push(text_answer("记得"));
  WorkflowAgent a = agent(std::move(services));
  // Called twice on purpose, before the first message. A second snapshot would make the
  // conversation four messages long instead of the three checked at the end.
  a.inject_memory_snapshot();
  a.inject_memory_snapshot();

  ASSERT_TRUE(a.run("还记得吗", std::nullopt, cancel.begin_run()).has_value());

  const auto& first = a.session().messages.at(0);
  ASSERT_FALSE(first.content.empty());
  const std::string text = first.content[0].get_if<session::ContentBlock::Text>()->text;
  EXPECT_TRUE(text.starts_with("=== 历史工作流记忆（来自 workflow-memory.md"));
  EXPECT_NE(text.find("每天 9 点整理下载目录"), std::string::npos);
  // The opening text also tells the model its own session id, which it would otherwise have no way
  // to name.
  EXPECT_NE(text.find("当前 session id：" + a.session().id), std::string::npos);
  EXPECT_EQ(a.session().messages.size(), 3u) << "snapshot, question, answer";
}

}  // namespace
}  // namespace velkor::runtime::testing
