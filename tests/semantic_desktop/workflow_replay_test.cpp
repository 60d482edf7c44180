// A saved semantic step as a workflow keeps it: a tool step of a real workflow run, through the workflow
// engine's dispatcher and the tool registry's routing of the semantic family.

#include <gtest/gtest.h>

#include "desktop_automation/outcome.hpp"
#include "fake_adapter.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/workflow_step.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/store.hpp"
#include "semantic_family.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using testing::FakeAdapter;
using testing::FakeSource;
using testing::ScriptedExecutor;
using testing::tree;

// The two variants differ in the checked state alone, so that is the one sign that the toggle took
// effect.
Observation wrap_window(bool checked) {
  return tree(std::string(R"({"app": {"id": "fake.app"}, "window": {"id": "w1", "title": "fake main"},
                              "nodes": [{"id": "wrap", "role": "check_box", "name": "Wrap", "checked": )") +
              (checked ? "true" : "false") + "}]}");
}

struct WorkflowReplay : ::testing::Test {
  // The body runs after the members below are initialised, so backend already holds the source,
  // adapter and executor.
  WorkflowReplay() {
    // The candidate takes its revision from the observation it is asked about, so the same script
    // fits the observation the step is saved from and those made during the replay.
    adapter->script([](const Observation& o) {
      return std::vector<ActionCandidate>{{.id = "toggle-wrap", .observation_revision = o.revision, .target = "wrap",
                                           .kind = da::kind::Toggle{}, .public_description = "toggle Wrap",
                                           .local_risk = da::RiskClass::Reversible}};
    });
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    services->desktop_family = std::make_shared<SemanticEntryFamily>();
    // The family is put into the services first, and the backend is set while the registry can
    // still be changed: once moved into the shared pointer it is const.
    tools::ToolRegistry built(services);
    built.set_semantic_backend(backend);
    registry = std::make_shared<const tools::ToolRegistry>(std::move(built));
  }

  // The step an observation of the window offered for toggling Wrap, as a workflow saves it.
  Json saved_step() {
    // A second backend over the same handles, so the fixture's adapter supplies the candidate. The
    // observation belongs to "run-0" and its space is cleared, which leaves the replay nothing but
    // the saved step to go by.
    SemanticBackend copy(backend.handles, std::nullopt);
    auto space = copy.store_observation("run-0", wrap_window(false), std::nullopt, {}, std::nullopt, "");
    EXPECT_TRUE(space) << space.error();
    copy.clear_space();
    return workflow_step(*space, space->candidates.front());
  }

  // Turns the saved JSON into a workflow of one step and runs it by its id. It has to be in the
  // store first, as the request names the workflow and does not carry it.
  Result<std::string> run_workflow(const Json& step) {
    workflow::Step s;
    s.id = "toggle";
    s.name = "toggle wrap";
    s.action = workflow::action::Tool{step.at("tool").get<std::string>(), step.at("params")};
    workflow::Workflow wf;
    wf.id = "wrap";
    wf.name = "wrap";
    wf.steps = {s};
    if (auto saved = engine.store().save(wf); !saved) return std::unexpected(saved.error());
    wfengine::ExecuteRequest request;
    request.workflow_id = "wrap";
    // registry is read here, at the time of the run, so a test may put another one in its place
    // beforehand.
    request.tools = wfengine::registry_tool_runner(registry, "workflow_run:wrap");
    request.fresh = true;
    return engine.execute_workflow(std::move(request));
  }

  // Declared before engine, which takes its workflow folder from home.root() while it is being
  // constructed.
  velkor::testing::TempHome home;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  // Has to follow the three members it is made from.
  tools::SemanticDesktopBackend backend = make_semantic_desktop_backend(source, adapter, executor);
  std::shared_ptr<const tools::ToolRegistry> registry;
  wfengine::WorkflowEngine engine{
      wfengine::EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
      [](wfengine::WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); }};
};

TEST_F(WorkflowReplay, ASavedStepRunsAsAToolStepOfAWorkflow) {
  const Json step = saved_step();
  ASSERT_EQ(step.at("tool"), "desktop_semantic_action");
  // Answers in the order they are used: the locator finds the window, a read shows it unchecked
  // before the action, and the last read shows it checked afterwards.
  source->push_located(LocatedObservation{.observation = wrap_window(false), .scope = {.app_id = "fake.app"}});
  source->push(wrap_window(false));
  source->push(wrap_window(true));
  auto ran = run_workflow(step);
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_EQ(executor->calls().size(), 1u);
  EXPECT_EQ(executor->calls()[0].candidate.id, "toggle-wrap");
  EXPECT_EQ(executor->calls()[0].input.delivery_mode, da::DeliveryMode::Auto) << "the saved step's mode";
  ASSERT_EQ(source->locator_reads().size(), 1u);
  // The locator in the saved step names the node that was the candidate's target, which is how the
  // replay finds it without the old observation.
  EXPECT_EQ(source->locator_reads()[0].first.automation_id, "wrap");
  const auto wf = engine.store().get("wrap");
  ASSERT_TRUE(wf && !wf->run_history.empty());
  EXPECT_EQ(wf->run_history.front().status.kind, workflow::RunStatus::Kind::Success);
}

TEST_F(WorkflowReplay, AReplayThatMayHaveActedFailsTheRunAndIsNotSentAgain) {
  // Reports a dispatch state of Unknown: the action may or may not have reached the application,
  // so a repeat could toggle the box back.
  auto uncertain = std::make_shared<ScriptedExecutor>([](const Observation&, const ActionCandidate&, const ExecutionInput&) {
    return std::expected<ActionReceipt, AutomationError>(std::unexpected(AutomationError(
        AutomationError::Kind::ExecutionFailed, da::DesktopActionError::encode(da::DispatchState::Unknown, "lost"))));
  });
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->desktop_family = std::make_shared<SemanticEntryFamily>();
  // The fixture's registry is const and bound to the other executor, so a new one is built around
  // the same source and adapter.
  tools::ToolRegistry built(services);
  built.set_semantic_backend(make_semantic_desktop_backend(source, adapter, uncertain));
  registry = std::make_shared<const tools::ToolRegistry>(std::move(built));

  // Still made through the fixture's own backend. That makes no difference, since saving a step
  // observes and lists candidates but executes nothing.
  const Json step = saved_step();
  // Reads enough for the attempts the step's error policy would make.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // One locator answer and one read per attempt, three times over. A second attempt would thus
    // get as far as the executor and be counted, instead of failing earlier for want of a scripted
    // read.
    source->push_located(LocatedObservation{.observation = wrap_window(false), .scope = {.app_id = "fake.app"}});
    source->push(wrap_window(false));
  }
  auto ran = run_workflow(step);
  ASSERT_FALSE(ran);
  // The action's encoded result sits inside the engine's error text, so the test looks for its
  // prefix and does not compare the whole message.
  EXPECT_NE(ran.error().to_string().find("desktop_action_result:"), std::string::npos) << ran.error().to_string();
  EXPECT_EQ(uncertain->calls().size(), 1u) << "the workflow does not try the action again";
}

}  // namespace
}  // namespace velkor::semantic_desktop
