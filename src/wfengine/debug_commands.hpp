#pragma once
// The editor's debug-run commands: wf_debug_run starts a debug run and answers at once with its run id;
// wf_debug_control pauses, resumes or cancels it while it lasts.
//
// The engine joins them through DebugRunHost. The run holds the execution lease from the command until it
// ends, paused time included. Control reaches the run through the session table and the executor's run
// control only, never through the engine's lock, so a paused run can be resumed or cancelled even while
// some other command waits to write to the engine.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "core/model_types.hpp"
#include "workflow/debug_run.hpp"
#include "wfengine/busy_text.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::wfengine {


// What the debug commands need of the workflow engine and the application.
class DebugRunHost {
 public:
  virtual ~DebugRunHost() = default;
  // A run holds the engine's active-run slot, or the application's agent is not idle.
  virtual bool busy() = 0;
  // The single execution lease, held while the returned object lives; the gate's refusal text.
  [[nodiscard]] virtual std::expected<std::shared_ptr<void>, std::string> acquire_lease() = 0;
  // Brings the engine's tools and model client up to date before a run (failures are only logged).
  virtual void refresh_runtime() = 0;
  virtual const workflow::WorkflowStore& store() = 0;
  // The engine's tool schemas, when it holds a registry.
  virtual std::optional<std::vector<ToolDefinition>> tool_definitions() = 0;
  // The model configuration the checks read (null: none).
  virtual std::shared_ptr<const config::ConfigSource> config_source() { return nullptr; }
  // Where chat steps read their knowledge entries (empty: the checks look them up as written).
  virtual std::filesystem::path knowledge_root() { return {}; }
  // The executor's run control, reachable without the engine's lock.
  virtual workflow::RunControl& run_control() = 0;
  // The engine's run routine for the request (active-run slot, checks, the executor); the request
  // carries the frozen store, the inputs, the trace and the debug session. Events, tools and display
  // are the host's to fill in.
  [[nodiscard]] virtual Result<std::string> execute(workflow::RunRequest request) = 0;
  // Runs `job` on a thread the host owns and joins before it goes away.
  virtual void launch(std::function<void()> job) = 0;
};

void register_debug_commands(CommandRegistry& registry, std::shared_ptr<DebugRunHost> host,
                             std::shared_ptr<workflow::DebugSessions> sessions);

struct WindowRunDeps;
// The host of the window's debug runs: the engine's active-run slot and the application's execution stage
// for the busy check, the execution lease "wf_debug", the binding wf_run makes, the engine's run routine with
// the application's tools under the lease's owner, the window's run threads.
std::shared_ptr<DebugRunHost> window_debug_host(const WindowRunDeps& deps);

}  // namespace velkor::wfengine
