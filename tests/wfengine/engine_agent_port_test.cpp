/*
 * Runs workflows the way an agent does, through AgentWorkflowPort on a real WorkflowEngine, and
 * checks what comes back to the agent: results, HUD updates and error texts. A call to execute
 * takes the agent's own tool runner and an optional emitter; tool steps go to the runner, progress
 * goes to the emitter, and the call returns when the run is over. Definitions reach the engine
 * either through its store or as files written straight into its workflows folder, which is how
 * unreadable ones are made. The last test puts the tool backend over the same engine and compares
 * its answers with the port's.
 */
#include "wfengine/engine_agent_port.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/events.hpp"
#include "engine_test_support.hpp"
#include "file_tools/file_tools.hpp"
#include "llm/client_factory.hpp"
#include "runtime/workflow_step_runner.hpp"
#include "tools/background_ledger.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "wfengine/tool_backend.hpp"
#include "workflow/dispatch.hpp"

namespace velkor::wfengine {
namespace {

using engine_testing::make_workflow;
using engine_testing::tool_step;

// Keeps the HUD updates in order of arrival and drops other events. The mutex covers emits from
// different threads; the tests read huds without it, once execute has returned.
struct RecordingEmitter final : agent::EventEmitter {
  std::mutex m;
  std::vector<agent::events::HudUpdate> huds;
  void emit(const agent::VelkorEvent& e) override {
    std::lock_guard l(m);
    if (const auto* h = std::get_if<agent::events::HudUpdate>(&e)) huds.push_back(*h);
  }
};

class AgentPortTest : public ::testing::Test, public engine_testing::EngineFixture {
 protected:
  // The deleter does nothing because the fixture's base class owns the engine. Bases are built
  // before members and destroyed after them, so the pointer stays valid for as long as the port
  // holds it.
  std::shared_ptr<WorkflowEngine> shared{engine.get(), [](WorkflowEngine*) {}};
  AgentWorkflowPort port{shared};
};

TEST_F(AgentPortTest, ExecuteRunsThroughTheAgentsRunnerUnderTheAgentsSource) {
  save(make_workflow("invoice-sync", {tool_step("s1", "lookup")}, "Invoices"));
  save(make_workflow("mail-sync", {tool_step("s1", "lookup")}));
  ASSERT_TRUE(port.refresh());
  EXPECT_EQ(port.list_ids().size(), 2u);
  // Part of an id is enough when it fits one workflow: "invoice" fits invoice-sync and not
  // mail-sync.
  EXPECT_EQ(runtime::resolve_workflow_id("invoice", port.list_ids()).value(), "invoice-sync");

  std::vector<std::string> called;
  RecordingEmitter emitter;
  auto summary = port.execute(
      "invoice-sync", Json{{"x", 1}}, {},
      [&](const std::string& tool, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
        called.push_back(tool);
        // Checked from inside the tool call, while the run is still active; after execute returns
        // there would be no run to ask about.
        EXPECT_EQ(engine->active_run_info()->owner, "workflow");
        return "looked up";
      },
      &emitter, runtime::Mode::Workflow);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(called, std::vector<std::string>{"lookup"});
  // One update for the start, which shows the workflow's name and not its id, and one for the end.
  ASSERT_EQ(emitter.huds.size(), 2u);
  EXPECT_EQ(emitter.huds.front().text, "工作流: Invoices — 执行中");
  EXPECT_EQ(emitter.huds.back().phase, "done");
}

// A workflow an agent runs inline stops where the user or its own time-out stops it: the tool step's
// command (a real shell child) is ended, not left to run to its end while the run waits for it.
TEST(AgentPortStops, TheRunsCancellationAndTimeOutReachTheCommandOfAToolStep) {
  enum class Stop { UserCancel, TimeOut };
  // error is the fragment the failure text must contain, and it tells the two ways of stopping
  // apart.
  const struct {
    Stop stop;
    std::string_view error;
  } cases[] = {{Stop::UserCancel, "工作流已被取消"}, {Stop::TimeOut, "工作流 'Long' 超时（2秒）"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case has its own home, so the marker files of one cannot be mistaken for those of the
    // next.
    velkor::testing::TempHome home;
    const auto work = home.root() / "work";
    std::filesystem::create_directories(work);
    auto engine = std::make_shared<WorkflowEngine>(
        EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
        [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); });
    workflow::Workflow wf = make_workflow("long", {tool_step("sh", "system_shell")}, "Long");
    // The two marker files show how far the shell got. The tool's own limit of 120 seconds is
    // longer than the sleep of 60, so it cannot be what ends the command.
    std::get<workflow::action::Tool>(wf.steps[0].action).with =
        Json{{"command", "touch started; sleep 60; touch finished"}, {"timeout", 120}};
    // These 2 seconds are the ones quoted in the expected message, so the two must change
    // together.
    if (c.stop == Stop::TimeOut) wf.timeout_secs = 2;
    ASSERT_TRUE(engine->store().save(wf));

    auto registry = std::make_shared<tools::ToolRegistry>();
    tools::register_base_tools(*registry);
    file_tools::FileToolServices services;
    // Makes work the command's folder, so that "started" appears where the stopper looks for it.
    services.project_dir = [work] { return work.string(); };
    services.ledger = std::make_shared<tools::BackgroundTaskRegistry>();
    file_tools::register_file_tools(*registry, services);
    const auto lent = std::shared_ptr<const tools::ToolRegistry>(registry);
    // The agent's own run goes on: only the workflow's stop can end the command.
    runtime::WorkflowToolRunner runner = runtime::gated_step_runner(
        lent, {.signals = new_shared_signals(), .conversation_id = "c", .switches = ToolPermissions{true, true, true}});
    AgentWorkflowPort port{engine};
    port.lend(nullptr, lent, nullptr);

    // Declared after engine and work, which its thread uses, so that on an early exit it is
    // stopped and joined before they are destroyed.
    std::jthread stopper;
    if (c.stop == Stop::UserCancel) {
      // Waits for "started" so that the cancellation lands while the command is running and not
      // before the step begins. The time bound keeps a command that never starts from blocking the
      // test; the cancel is sent however the loop ends.
      stopper = std::jthread([&](std::stop_token quit) {
        const auto until = std::chrono::steady_clock::now() + engine_testing::kBound;
        while (!quit.stop_requested() && !std::filesystem::exists(work / "started") &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        engine->cancel_workflow("long");
      });
    }
    auto out = port.execute("long", std::nullopt, {}, std::move(runner), nullptr, runtime::Mode::Leader);
    // Assigning an empty jthread requests a stop and joins the old thread, so a stopper still
    // polling after an early return of execute quits at its next check.
    stopper = {};
    // The streamed text is evaluated only when the expectation fails, which is when out holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(out) << "a run stopped mid-step succeeded: " << *out;
    if (!out) {
      EXPECT_NE(out.error().to_string().find(c.error), std::string::npos) << out.error().to_string();
    }
    // "finished" is touched after the sleep, so a run that waited for the whole command would find
    // it here.
    EXPECT_FALSE(std::filesystem::exists(work / "finished")) << "the command ran to its end";
  }
}

// The heads-up display of a workflow an agent runs follows its steps as a window's run does: each step's
// update names the step's kind (the HUD's icon for it), the run's own start and end name none.
TEST(AgentPortHud, StepUpdatesCarryTheStepsKindToTheHud) {
  velkor::testing::TempHome home;
  auto engine = std::make_shared<WorkflowEngine>(
      EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
      [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); });
  workflow::Step wait;
  wait.id = "w";
  wait.name = "pause";
  // The wait step has a step of its own nested inside, to show how the HUD treats steps below the
  // top level.
  wait.action = workflow::action::Wait{"", {tool_step("t", "lookup")}};
  ASSERT_TRUE(engine->store().save(make_workflow("hud", {tool_step("s", "lookup"), wait}, "Hud")));
  AgentWorkflowPort port{engine};
  RecordingEmitter emitter;
  auto out = port.execute(
      "hud", std::nullopt, {},
      [](const std::string&, const Json&, std::stop_token) -> std::expected<std::string, std::string> { return "ok"; },
      &emitter, runtime::Mode::Leader);
  ASSERT_TRUE(out) << out.error().to_string();

  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& h : emitter.huds) {
    // A missing kind is written as "-" so that it can be compared in the same list as the real
    // kinds.
    shown.emplace_back(h.text, h.step_kind.value_or("-"));
    auto json = agent::event_to_json(agent::VelkorEvent{h});
    ASSERT_TRUE(json);
    // An update without a kind must leave the key out of the JSON altogether, not send it as null.
    EXPECT_EQ(json->contains("step_kind"), h.step_kind.has_value()) << json->dump();
  }
  // The total counts top-level steps: s and pause make 2, and the nested t adds nothing. A
  // top-level step shows twice, first as a numbered progress line and then by its name, while t
  // shows by name alone. The "Hud" entry of kind seq stands for the sequence around the steps.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"工作流: Hud — 执行中", "-"}, {"Hud", "seq"},  {"Step 1/2: s — 执行中...", "tool"}, {"s", "tool"},
      {"Step 2/2: pause — 执行中...", "wait"}, {"pause", "wait"}, {"t", "tool"},
      {"工作流: Hud — 完成", "-"}};
  EXPECT_EQ(shown, expected);
}

// An agent that runs a failed workflow again resumes it after the steps that completed: the HUD counts
// each step by its place among all the workflow's steps, as the first run did.
TEST(AgentPortHud, AResumedRunCountsItsStepsAmongAllOfThem) {
  velkor::testing::TempHome home;
  auto engine = std::make_shared<WorkflowEngine>(
      EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
      [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); });
  workflow::Step flaky = tool_step("b", "flaky");
  flaky.on_error = workflow::OnError{.kind = workflow::OnError::Kind::Retry, .max = 0};
  ASSERT_TRUE(engine->store().save(make_workflow("resume", {tool_step("a", "lookup"), flaky, tool_step("c", "lookup")}, "Again")));
  AgentWorkflowPort port{engine};
  bool flaky_fails = true;
  // Captures flaky_fails by reference, so the copy handed to each run sees the flag's current
  // value. The same runner therefore fails b in the first run and passes it in the second.
  auto runner = [&](const std::string& tool, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
    if (tool == "flaky" && flaky_fails) return std::unexpected(std::string("not yet"));
    return "ok";
  };
  // Each run gets its own emitter, so the progress lines of the failed run cannot mix with those
  // checked below.
  RecordingEmitter first;
  ASSERT_FALSE(port.execute("resume", std::nullopt, {}, runner, &first, runtime::Mode::Leader));
  flaky_fails = false;
  RecordingEmitter again;
  auto out = port.execute("resume", std::nullopt, {}, runner, &again, runtime::Mode::Leader);
  ASSERT_TRUE(out) << out.error().to_string();

  std::vector<std::string> progress;
  for (const auto& h : again.huds) {
    // Keeps the numbered lines and leaves out the start, the end and the plain step names.
    if (h.text.starts_with("Step ")) progress.push_back(h.text);
  }
  // a completed in the first run and is still listed as 1/3, so b stays 2/3. Counting only what
  // was left to do would have made b 1/2.
  EXPECT_EQ(progress, (std::vector<std::string>{"Step 1/3: a — 执行中...", "Step 2/3: b — 执行中...", "Step 3/3: c — 执行中..."}));
}

TEST_F(AgentPortTest, ExecuteOfAnUnknownIdFailsTheCallOnly) {
  // Runner and emitter are both null, so the refusal has to come before any step or HUD update
  // needs them.
  auto r = port.execute("Sync", std::nullopt, {}, nullptr, nullptr, runtime::Mode::Leader);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Sync"), std::string::npos);
  // The failed call must not leave a run registered, or the engine would look occupied afterwards.
  EXPECT_EQ(engine->active_run_info(), std::nullopt);
}

TEST_F(AgentPortTest, LendInstallsTheAgentsToolsAndKeepsTheFactoryWhenNoneIsGiven) {
  auto first = std::make_shared<const tools::ToolRegistry>();
  auto factory = llm::ClientFactory::from_text("");
  port.lend(nullptr, first, &factory);
  // Compares pointers: the engine must use the very registry it was lent, not a copy of its
  // contents.
  EXPECT_EQ(engine->tools(), first);
  auto kept = engine->client_factory();
  ASSERT_NE(kept, nullptr);
  auto second = std::make_shared<const tools::ToolRegistry>();
  // A null factory means "leave the current one", while the registry is replaced on each call.
  // Agents that bring no factory therefore do not take away the one already installed.
  port.lend(nullptr, second, nullptr);
  EXPECT_EQ(engine->tools(), second);
  EXPECT_EQ(engine->client_factory(), kept);
}

TEST_F(AgentPortTest, ValidateAndDefinitionAnswerNothingForAnUnknownId) {
  save(make_workflow("wf", {tool_step("s1", "echo")}));
  // An empty optional means there is no such workflow, which is different from a report whose
  // passed is false.
  EXPECT_EQ(port.validate("ghost", {}), std::nullopt);
  EXPECT_EQ(port.definition("ghost"), nullptr);
  auto report = port.validate("wf", {});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->passed);
  ASSERT_NE(port.definition("wf"), nullptr);
  EXPECT_EQ(port.definition("wf")->id, "wf");
  // Written past the store, as save takes a Workflow and could not produce broken JSON. The error
  // is found without a refresh in between.
  home.dir().write("plugin/workflows/bad/workflow.json", "{ not json");
  EXPECT_TRUE(port.load_error("bad"));
}

// What the designing model is told about a definition it cannot have read: the file and the system's words
// for the failure, once each.
TEST_F(AgentPortTest, ADefinitionThatCannotBeReadIsExplainedInTheSystemsWords) {
  // make receives the path where workflow.json is expected and puts something unreadable there;
  // why is the reason that must end the message.
  struct Case {
    const char* id;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"folder", [](const std::filesystem::path& file) { std::filesystem::create_directories(file); }, "Is a directory"},
      {"latin1",
       [](const std::filesystem::path& file) {
         std::filesystem::create_directories(file.parent_path());
         // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the file
         // is not valid UTF-8 although its JSON structure is complete.
         std::ofstream(file) << "{\"name\": \"caf\xe9\"}";
       },
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::filesystem::path file = engine->store().workflow_dir(c.id) / "workflow.json";
    c.make(file);
    EXPECT_EQ(port.definition(c.id), nullptr);
    // Compared as a whole and not by fragment, so a path or reason given twice would fail.
    EXPECT_EQ(port.load_error(c.id), fmt::format("Cannot read workflow '{}' from {}: {}", c.id, file.string(), c.why));
  }
}

TEST_F(AgentPortTest, ToolBackendRunsAndValidatesForAManualCall) {
  save(make_workflow("report-daily", {tool_step("s1", "echo")}));
  tools::ToolRegistry registry;
  registry.register_tool(engine_testing::answering_tool("echo", "echoed"));
  auto app_tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
  auto backend = workflow_tool_backend(shared, app_tools);
  // run accepts the partial id "daily" for report-daily.
  auto ran = backend->run("daily", std::nullopt, tools::ToolRun{});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success) << ran->error.value_or("");
  auto validated = backend->validate("report-daily");
  ASSERT_TRUE(validated);
  EXPECT_EQ(Json::parse(*validated->output), (Json{{"passed", true}, {"errors", Json::array()}, {"warnings", Json::array()}}));
  auto missing = backend->validate("ghost");
  // Two layers are checked: the backend did answer, and the answer it gave is a failed tool result
  // with a message for the model.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->error, "Workflow 'ghost' not found");
  // A definition that exists but does not read is explained as the designer's validation explains it, so
  // the model mends that file instead of writing a new workflow beside it.
  home.dir().write("plugin/workflows/broken-flow/workflow.json", "{\"id\": \"broken-flow\",\n  \"steps\": [ {params.x} ]}");
  // The file breaks on its second line, where {params.x} has no quoted key, and that is the line
  // the message must name.
  auto broken = backend->validate("broken-flow");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->success);
  ASSERT_TRUE(port.load_error("broken-flow"));
  EXPECT_EQ(broken->error, port.load_error("broken-flow"));
  EXPECT_TRUE(broken->error.value_or("").starts_with("Workflow 'broken-flow' exists but workflow.json is invalid at line 2"))
      << broken->error.value_or("");

  // The registry's own workflow tools reach the backend, so it does not keep the registry alive; once its
  // owner let go, the tools say the engine is gone instead of running on a dead registry.
  app_tools.reset();
  // Both calls succeeded above with the same ids, so the lost registry is the one thing that
  // changed. Even validate, which runs no tool, has to give this answer.
  for (auto answer : {backend->run("daily", std::nullopt, tools::ToolRun{}), backend->validate("report-daily")}) {
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error, std::string(agent_tools::kWorkflowEngineUnavailable));
  }
}

}  // namespace
}  // namespace velkor::wfengine
