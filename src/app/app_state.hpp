#pragma once
// The one managed state of the application: its services (services.hpp) and the handles the commands
// share (workflow engine, run signals, execution lease), the settings read at start-up, and
// one lock per piece of mutable command state. The window shell keeps exactly one for the life of the process and hands a
// reference to every command; commands clone the shared handles into the tasks they start. No operation
// takes two of these locks at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/relation.hpp"
#include "agent_tools/process_tools.hpp"
#include "core/automation_gate.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "app/llama_config.hpp"
#include "app/mobile_channel.hpp"
#include "app/pending_services.hpp"
#include "app/model_connection.hpp"
#include "app/run_stamps.hpp"
#include "app/services.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::runtime {
class WorkflowEngine;
}
namespace velkor::mobile {
class MobileServer;
}
namespace velkor::wfengine {
class ChatAgentStore;
class WorkflowEngine;
class RunTasks;
}  // namespace velkor::wfengine

namespace velkor::app {

class ProgramSchedules;
namespace shelf {
class Shelf;
}
namespace interaction {
class RefineRunnerSlot;
}
namespace run {
class LiveAgents;
}

// The desktop frontend's theme as plugin pages should mirror it.
struct ThemeSnapshot {
  std::string base = "dark";
  std::map<std::string, std::string> overrides;  // CSS custom-property name -> value
  bool operator==(const ThemeSnapshot&) const = default;
};

class AppState {
 public:
  // Builds the state over the application's services (Services::for_application); never fails. `clock`
  // stamps the run times.
  explicit AppState(const Clock& clock = system_clock());
  // Builds the state over the given services; the model configuration is read through services.config.
  explicit AppState(Services services, const Clock& clock = system_clock());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Stamps the start of a run (ms since the Unix epoch).
  void record_process_start();
  // Whole seconds since the latest run started / ended; -1 when never. A stamp in the future counts as 0.
  std::int64_t elapsed_since_process_start() const;
  std::int64_t elapsed_since_completion() const;
  // The two stamps below with the state's clock.
  RunStamps stamps() { return RunStamps{process_started_at_ms, completed_at_ms, clock_}; }

  Services services;
  Locked<ModelConnection> model_connection;
  // The leader runtime and the workflow-design agent; the run service takes them for its runs, the others
  // reach them through its narrow interfaces (AgentAccess, the shelf's agent slots).
  std::shared_ptr<run::LiveAgents> agents;
  Locked<SessionState> session;
  Locked<ExecutionState> execution;
  // The configuration file searched first (services.config's override).
  std::filesystem::path config_override_path;
  std::filesystem::path tool_permissions_path;
  std::shared_ptr<Locked<ToolPermissions>> tool_permissions;
  // Handed to the tool registry; cleared when a run starts.
  CancelFlag cancel_flag;
  // Set by pause and graceful stop; cleared when a run starts.
  std::shared_ptr<std::atomic<bool>> pause_flag;
  // The agent mode of the next run: "leader", "workflow" or "custom".
  std::shared_ptr<RwLocked<std::string>> current_mode;
  // Session id -> whether the workflow enhanced mode is on for it.
  Locked<std::map<std::string, bool>> workflow_enhanced_modes;
  // The enhanced mode the next workflow run applies to its agent.
  std::atomic<bool> workflow_enhanced_effective{false};
  SharedSignals signals;
  // Numbers every agent event of the application; never reset.
  std::shared_ptr<std::atomic<std::uint64_t>> event_seq;
  // Handed to each run together with event_seq.
  std::shared_ptr<std::atomic<bool>> run_flag;
  // The workflow engine (thread-safe itself), the agents' view of it, the threads of the runs the window
  // starts, and the slot the registries' workflow tools read their backend from.
  std::shared_ptr<wfengine::WorkflowEngine> workflow_engine;
  std::shared_ptr<runtime::WorkflowEngine> workflow_port;
  std::shared_ptr<wfengine::RunTasks> workflow_runs;
  std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend;
  // The registry the slot's backend runs workflow tools with; the backend holds it weakly (its workflow
  // tools hold the slot), so the state owns it.
  std::shared_ptr<const ToolRegistry> workflow_backend_tools;
  // The saved chat agents (their commands and the workflows' chat steps share one cache).
  std::shared_ptr<wfengine::ChatAgentStore> chat_agents;
  // The workflow schedules; they fire through the engine, so they go before it.
  std::shared_ptr<ProgramSchedules> schedules;
  std::shared_ptr<AutomationGate> automation_gate;
  SpeechState speech;
  // Filled while the phone server runs (null otherwise).
  Locked<MobileSender> mobile_sender;
  // The phone access token (mobile_server.json's at start, "" on a fresh installation), shared with every
  // running phone server so a new token counts from the next request on.
  std::shared_ptr<RwLocked<std::string>> mobile_token;
  // The running phone server; empty while it is stopped.
  std::shared_ptr<Locked<std::unique_ptr<mobile::MobileServer>>> mobile_server;
  std::shared_ptr<RwLocked<std::optional<agent::RelationConfig>>> relation;
  Locked<ThemeSnapshot> theme;
  // Plugin apps with a chat / a workflow run under way.
  Locked<std::set<std::string>> plugin_chats;
  Locked<std::set<std::string>> plugin_workflows;
  Locked<ShelfState> shelf;
  // The conversation shelf (shelf/shelf.hpp): mirrors, the in-memory shelf and the conversation list.
  std::shared_ptr<shelf::Shelf> conversation_shelf;
  // The session refine's agent runner, installed by the run service while it exists.
  std::shared_ptr<interaction::RefineRunnerSlot> refine_runner;
  // Hand-off wake-ups put off while a run was busy, replayed when the leader's turn ends.
  Locked<std::vector<std::string>> deferred_wakes;
  // ms since the Unix epoch; 0 = never.
  std::atomic<std::uint64_t> process_started_at_ms{0};
  std::atomic<std::uint64_t> completed_at_ms{0};

 private:
  struct Parts;
  static Parts build(const Services& services);
  AppState(Services&& services, Parts parts, const Clock& clock);

  const Clock* clock_;
};

}  // namespace velkor::app
