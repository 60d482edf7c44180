/*
 * Puts a WorkflowEngine in a fixture and offers short builders for steps, workflows and execute
 * requests. A test saves a workflow through the engine's store, then executes a request whose tool
 * callback belongs to the fixture. The engine gets its step runner from the factory passed to its
 * constructor, and that runner passes tool steps to the callback. The gate is shared by the test
 * and the callback, so the fixture has to outlive the runs it starts.
 */
#pragma once
// A real engine over a temporary plugin folder, driving a small step runner: tool steps call the run's
// tool runner, sequences run their children; a tool named "gate" blocks until the test opens it, so a
// test can act while a run holds the engine.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/gate.hpp"
#include "support/temp_env.hpp"
#include "tools/tool_def.hpp"
#include "wfengine/engine.hpp"
#include "workflow/events.hpp"
#include "workflow/executor.hpp"
#include "workflow/store.hpp"

#include "../workflow/event_waits.hpp"

namespace velkor::wfengine::engine_testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = 30s;

class FakeSteps final : public workflow::StepRunner {
 public:
  Result<std::string> run_step(workflow::RunContext& run, const workflow::Step& step, const workflow::StepPath& path,
                               std::uint32_t depth) override {
    // Children come back through this method, so cancel and pause are checked before each step of
    // a sequence, not just at its start.
    if (auto c = run.check_cancel(); !c) return std::unexpected(c.error());
    if (auto p = run.check_pause(step, depth); !p) return std::unexpected(p.error());
    if (const auto* seq = std::get_if<workflow::action::Seq>(&step.action)) {
      std::string last;
      for (const auto& child : seq->steps) {
        // The first failing child ends the sequence. Otherwise the output is the last child's, and
        // an empty sequence gives an empty string.
        auto r = run_step(run, child, path.child(child.id), depth + 1);
        if (!r) return r;
        last = *r;
      }
      return last;
    }
    if (const auto* tool = std::get_if<workflow::action::Tool>(&step.action)) {
      run.publish(workflow::event::StepRunStarted{step.id, step.name, depth, "tool"});
      auto out = run.tools()(tool->tool, tool->with, run.stop_token());
      // Cancel is checked before the tool's own result: a run cancelled while its tool was blocked
      // ends as cancelled, even if the tool then failed or answered.
      if (auto c = run.check_cancel(); !c) return std::unexpected(c.error());
      if (!out) return std::unexpected(VelkorError::agent(out.error()));
      return *out;
    }
    // Other actions, such as the wait and call steps built below, succeed at once with no output.
    return std::string();
  }
};

// The "gate" tool reports that it arrived and waits until opened (bounded).
using Gate = velkor::testing::Gate;

inline workflow::Step tool_step(std::string id, std::string tool) {
  workflow::Step s;
  // The id is copied here because the next line moves it into the name.
  s.id = id;
  s.name = std::move(id);
  s.action = workflow::action::Tool{std::move(tool), Json::object()};
  return s;
}

inline workflow::Step wait_step(std::string id, std::string prompt) {
  workflow::Step s;
  s.id = id;
  s.name = std::move(id);
  s.action = workflow::action::Wait{std::move(prompt), {}};
  return s;
}

// A registry tool that always answers `answer`.
inline tools::ToolDef answering_tool(std::string name, std::string answer = "done") {
  return tools::ToolDef{.name = std::move(name),
                        .description = "d",
                        .parameters = Json{{"type", "object"}},
                        .category = ToolCategory::General,
                        .handler = [answer](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                          return tools::success_result(answer);
                        },
                        .depends = {}};
}

inline workflow::Step call_step(std::string id, std::string target) {
  workflow::Step s;
  s.id = id;
  s.name = std::move(id);
  s.action = workflow::action::Call{std::move(target), Json(nullptr)};
  return s;
}

inline workflow::Workflow make_workflow(std::string id, std::vector<workflow::Step> steps, std::string name = "") {
  workflow::Workflow wf;
  wf.id = id;
  wf.name = name.empty() ? id : name;
  wf.steps = std::move(steps);
  return wf;
}

struct EngineFixture {
  // Members are built in this order and destroyed in reverse: the engine needs the folder's path,
  // and it is gone before the gate and the folder are.
  velkor::testing::TempHome home;
  Gate gate;
  std::unique_ptr<WorkflowEngine> engine = std::make_unique<WorkflowEngine>(
      EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
      [](WorkflowEngine&) { return std::make_unique<FakeSteps>(); });

  std::filesystem::path workflows_root() const { return home.root() / "plugin" / "workflows"; }

  // "echo" answers "ok", "gate" waits for the gate, "boom" fails.
  workflow::ToolRunner runner() {
    // The callback keeps a pointer to this fixture, so moving or destroying the fixture while a
    // run still holds the callback would leave it dangling.
    return [this](const std::string& name, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
      if (name == "gate") {
        if (!gate.wait()) return std::unexpected("gate never opened");
        return "through";
      }
      if (name == "boom") return std::unexpected("boom failed");
      return "ok";
    };
  }

  void save(const workflow::Workflow& wf) {
    auto saved = engine->store().save(wf);
    // A failed assertion returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  ExecuteRequest request(std::string id, RunSource source = RunSource::Ui) {
    ExecuteRequest r;
    r.workflow_id = std::move(id);
    r.tools = runner();
    r.source = source;
    r.fresh = true;
    return r;
  }
};

using workflow::test_events::drain;
using workflow::test_events::wait_for_event;

}  // namespace velkor::wfengine::engine_testing
