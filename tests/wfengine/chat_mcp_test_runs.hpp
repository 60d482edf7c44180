#pragma once
// Real workflow runs for the chat-agent and MCP step tests: a real Executor over a store in a temporary
// folder, with a small dispatcher that runs sequences and hands chat and MCP steps to StepBodies, and
// records each step's output or error by step id (in order, so a step run twice shows twice).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/events.hpp"
#include "workflow/executor.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"

namespace velkor::wfengine::chat_testing {

struct StepOutcome {
  std::string step_id;
  bool ok = false;
  std::string text;  // output, or the error's display text
};

class BodiesDispatcher final : public workflow::StepRunner {
 public:
  workflow::ExternalStepBodies* bodies = nullptr;
  std::mutex mutex;
  std::vector<StepOutcome> outcomes;
  std::map<std::string, Json> variables_at_end;

  Result<std::string> run_step(workflow::RunContext& run, const workflow::Step& step, const workflow::StepPath& path,
                               std::uint32_t depth) override {
    Result<std::string> out = std::string();
    if (const auto* seq = std::get_if<workflow::action::Seq>(&step.action)) {
      for (const auto& child : seq->steps) {
        (void)run_step(run, child, path.child(child.id), depth + 1);
      }
      std::lock_guard lock(mutex);
      variables_at_end = run.variables();
      return out;
    }
    // As the dispatcher does: the body reads and captures into the step's scope, written back after.
    Json scope(run.variables());
    run.set_step_scope(&scope, &run.workflow_id());
    if (const auto* chat = std::get_if<workflow::action::Chat>(&step.action)) out = bodies->run_chat(run, step, *chat, depth);
    else if (const auto* mcp = std::get_if<workflow::action::Mcp>(&step.action)) out = bodies->run_mcp(run, step, mcp->def);
    run.set_step_scope(nullptr, nullptr);
    run.variables() = scope.get<std::map<std::string, Json>>();
    std::lock_guard lock(mutex);
    outcomes.push_back({step.id, out.has_value(), out ? *out : out.error().to_string()});
    return out;
  }

  StepOutcome only(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& o : outcomes) {
      if (o.step_id == id) return o;
    }
    return {id, false, "<step did not run>"};
  }
};

// One folder, one store, one executor per test.
struct WorkflowRuns {
  velkor::testing::TempDir dir;
  workflow::WorkflowStore store{dir / "plugin" / "workflows"};
  workflow::EventBus bus;
  BodiesDispatcher steps;
  workflow::Executor executor{steps, workflow::ExecutorOptions{
                                         nullptr,
                                         [](const workflow::Workflow&, const std::vector<ToolDefinition>&) {
                                           return workflow::ValidationReport{};
                                         }}};

  // Handed to every run when set.
  std::shared_ptr<workflow::StepTrace> trace;
  std::shared_ptr<workflow::DebugHooks> debug;

  explicit WorkflowRuns(workflow::ExternalStepBodies& bodies) { steps.bodies = &bodies; }

  // Saves a workflow of these top-level steps and runs it to its end.
  Result<std::string> run(const std::string& id, std::vector<workflow::Step> list, workflow::ToolRunner tools = {},
                          std::optional<std::vector<ToolDefinition>> definitions = std::nullopt,
                          workflow::HudSink hud = {}) {
    workflow::Workflow wf;
    wf.id = id;
    wf.name = "Flow " + id;
    wf.steps = std::move(list);
    if (auto saved = store.save(wf); !saved) return fail(saved.error());
    workflow::RunRequest r;
    r.workflow_id = id;
    r.store = &store;
    r.events = &bus;
    r.tools = tools ? std::move(tools)
                    : workflow::ToolRunner([](const std::string& name, const Json&, std::stop_token)
                                               -> std::expected<std::string, std::string> { return "ran " + name; });
    r.hud = std::move(hud);
    r.tool_definitions = std::move(definitions);
    r.fresh = true;
    r.trace = trace;
    r.debug = debug;
    return executor.execute_v2(std::move(r));
  }
};

// Traced runs through the real step dispatcher, with the chat and MCP bodies under test: what a run
// leaves behind (its stored record, its trace files, its events) can be read back whole.
struct TracedRuns {
  explicit TracedRuns(workflow::ExternalStepBodies& bodies) : dispatcher(workflow::DispatchOptions{.external = &bodies}) {}

  velkor::testing::TempDir dir;
  workflow::WorkflowStore store{dir / "plugin" / "workflows"};
  workflow::EventBus bus;
  workflow::EventBus::Subscription sub = bus.subscribe();
  workflow::StepDispatcher dispatcher;
  workflow::Executor executor{dispatcher, workflow::ExecutorOptions{
                                              nullptr,
                                              [](const workflow::Workflow&, const std::vector<ToolDefinition>&) {
                                                return workflow::ValidationReport{};
                                              }}};

  // Saves a workflow of these steps and runs it to its end, traced or (as when its trace cannot be made)
  // not; then every file under the folder (workflow files with their run history, trace folders) and
  // every event published, as (where, text).
  std::vector<std::pair<std::string, std::string>> run_and_collect(const std::string& id, std::vector<workflow::Step> steps,
                                                                   workflow::ToolRunner tools,
                                                                   std::optional<std::vector<ToolDefinition>> definitions,
                                                                   bool traced) {
    workflow::Workflow wf;
    wf.id = id;
    wf.name = "Flow " + id;
    wf.steps = std::move(steps);
    std::vector<std::pair<std::string, std::string>> out;
    if (auto saved = store.save(wf); !saved) return {{"save", saved.error().to_string()}};
    workflow::RunRequest r;
    r.workflow_id = id;
    r.run_id = traced ? "7c1e4b2a-9d3f-4a5b-8c6d-0e1f2a3b4c5d" : "";
    r.store = &store;
    r.events = &bus;
    r.tools = std::move(tools);
    r.tool_definitions = std::move(definitions);
    r.fresh = true;
    std::shared_ptr<workflow::TraceRecorder> trace;
    if (traced) {
      auto created = workflow::TraceRecorder::create({}, store.root(), wf, r.run_id, false);
      if (!created) return {{"trace", created.error()}};
      trace = *created;
      r.trace = trace;
    }
    const auto outcome = executor.execute_v2(std::move(r));
    if (trace) trace->conclude(outcome, nullptr, false);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      auto bytes = read_file_bytes(entry.path());
      out.emplace_back(entry.path().string(), bytes ? *bytes : "<unreadable>");
    }
    for (;;) {
      auto received = sub.recv(std::chrono::milliseconds(0));
      if (!received.event) break;
      out.emplace_back("event", dump_compact(workflow::to_value(*received.event)));
    }
    return out;
  }
};

}  // namespace velkor::wfengine::chat_testing
