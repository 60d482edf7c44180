#pragma once
// The workflow side of the application: the engine (thread-safe itself), the agents' view of it, the
// threads of the runs the window starts, the slot the registries' workflow tools read their backend
// from with the registry that backend runs tools with, the saved chat agents and the schedules.

#include <functional>
#include <memory>
#include <vector>

#include "app/tool_profiles.hpp"
#include "core/signals.hpp"
#include "utils/locked.hpp"

namespace velkor::runtime {
class WorkflowEngine;
}
namespace velkor::tools {
class ToolRegistry;
}
namespace velkor::agent_tools {
struct WorkflowToolBackend;
// As agent_tools/process_tools.hpp names it.
using WorkflowBackendSlot = RwLocked<std::shared_ptr<const WorkflowToolBackend>>;
}  // namespace velkor::agent_tools
namespace velkor::wfengine {
class ChatAgentStore;
class WorkflowEngine;
class RunTasks;
}  // namespace velkor::wfengine

namespace velkor::app {

struct Services;
class Automation;
class EventHub;
class ProgramSchedules;

class Workflows {
 public:
  // Builds the engine over `services`' folders and configuration, its chat steps gated by `automation`'s
  // switches, its busy check on `signals`. `registry` is the application's tool registry before it is
  // shared: the schedules add their tool to it, and the backend runs workflow tools with a copy taken
  // after that; `backend` is the slot its workflow tools read (filled here). The runs from the window,
  // the schedules and the plugins show their progress on the HUD through `events`.
  Workflows(const Services& services, const Automation& automation, const SharedSignals& signals,
            tools::ToolRegistry& registry, std::shared_ptr<agent_tools::WorkflowBackendSlot> backend,
            const EventHub& events);
  Workflows(const Workflows&) = delete;
  Workflows& operator=(const Workflows&) = delete;
  ~Workflows();

  const std::shared_ptr<wfengine::WorkflowEngine>& engine() const { return engine_; }
  const std::shared_ptr<runtime::WorkflowEngine>& port() const { return port_; }
  const std::shared_ptr<wfengine::RunTasks>& runs() const { return runs_; }
  // What composes the tool areas of an agent's profile over `services`, their workflow tools reaching this
  // engine (the tools hold the engine's slot, not the caller).
  std::function<std::vector<AreaTools>()> tool_areas(const Services& services) const;
  // The slot those workflow tools read, as a reader sees it.
  std::shared_ptr<const agent_tools::WorkflowBackendSlot> backend() const { return backend_; }
  // The backend holds it weakly (its workflow tools hold the slot), so this side owns it.
  const std::shared_ptr<const tools::ToolRegistry>& backend_tools() const { return backend_tools_; }
  // The saved chat agents (their commands and the workflows' chat steps share one cache).
  const std::shared_ptr<wfengine::ChatAgentStore>& chat_agents() const { return chat_agents_; }
  const std::shared_ptr<ProgramSchedules>& schedules() const { return schedules_; }

  // A workflow run still going is cancelled and waited for.
  void stop();

 private:
  std::shared_ptr<wfengine::WorkflowEngine> engine_;
  std::shared_ptr<runtime::WorkflowEngine> port_;
  std::shared_ptr<wfengine::RunTasks> runs_;
  std::shared_ptr<agent_tools::WorkflowBackendSlot> backend_;
  std::shared_ptr<const tools::ToolRegistry> backend_tools_;
  std::shared_ptr<wfengine::ChatAgentStore> chat_agents_;
  // They fire through the engine, so they go before it.
  std::shared_ptr<ProgramSchedules> schedules_;
};

}  // namespace velkor::app
