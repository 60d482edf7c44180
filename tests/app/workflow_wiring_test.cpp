// The program's workflow engine, as the application builds it: a run executes its steps through the
// real dispatcher (templating, captures, containers) and leaves a trace beside the workflow.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/application.hpp"
#include "support/temp_env.hpp"
#include "wfengine/engine.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"

namespace velkor::app {
namespace {

// Builds one echo-style step whose id doubles as its name. The id is copied before it is moved
// into the name, so those two lines cannot trade places. Without a capture argument the step
// stores its output under no variable.
workflow::Step tool_step(std::string id, std::string tool, Json with, std::optional<std::string> capture = {}) {
  workflow::Step s;
  s.id = id;
  s.name = std::move(id);
  s.capture = std::move(capture);
  s.action = workflow::action::Tool{std::move(tool), std::move(with)};
  return s;
}

TEST(ProgramWorkflows, ARunExecutesItsStepsAndLeavesATrace) {
  velkor::testing::TempHome home;
  Application state;
  auto& engine = *state.workflows().engine();

  workflow::Step branch;
  branch.id = "branch";
  branch.name = "branch";
  workflow::IfDef def;
  def.condition = workflow::Condition{workflow::Condition::Op::Equals,
                                      {workflow::VarRef::var("greeting"), workflow::VarRef::lit("hello")},
                                      false};
  // The placeholder is filled in when the step runs, not here: with greeting captured as "hello"
  // the tool receives "matched hello".
  def.then_steps = {tool_step("then", "echo", Json{{"text", "matched {{greeting}}"}})};
  def.else_steps = {tool_step("else", "echo", Json{{"text", "missed"}})};
  branch.action = workflow::action::If{def};

  workflow::Workflow wf;
  wf.id = "wired";
  wf.name = "Wired";
  wf.steps = {tool_step("first", "echo", Json{{"text", "hello"}}, "greeting"), branch};
  // The workflow has to be saved first, because the request below names it only by its id.
  ASSERT_TRUE(engine.store().save(wf));

  std::mutex m;
  std::vector<Json> calls;
  wfengine::ExecuteRequest request;
  request.workflow_id = "wired";
  request.fresh = true;
  // Stands in for the real tools. It records the parameters as they arrive after templating and
  // returns their text, which for the first step becomes the captured greeting. The lock keeps the
  // list whole whichever thread the engine calls from.
  request.tools = [&](const std::string&, const Json& params, std::stop_token) -> std::expected<std::string, std::string> {
    std::lock_guard lock(m);
    calls.push_back(params);
    return params.value("text", "");
  };
  auto result = engine.execute_workflow(std::move(request));
  ASSERT_TRUE(result) << result.error().to_string();

  // Two calls mean "first" and one arm of the branch; running both arms would give three.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (Json{{"text", "matched hello"}})) << "the capture and the condition reached the second step";

  auto traces = workflow::trace::list(engine.store().root(), "wired", false);
  ASSERT_TRUE(traces) << traces.error();
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ(traces->front().status, "success");
}

}  // namespace
}  // namespace velkor::app
