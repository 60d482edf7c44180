#pragma once
// What the components other than the run service may do with the live agents, which the run service owns
// (run/live_agents.hpp): reach the leader runtime or the workflow-design agent for the length of one call,
// under the agents' lock. Nobody else takes an agent away or puts one in; a reference never outlives the
// call.

#include <cstdint>
#include <functional>

namespace velkor::runtime {
class Runtime;
class WorkflowAgent;
}  // namespace velkor::runtime

namespace velkor::app {

class AgentAccess {
 public:
  // Done: the body ran. Absent: no such agent (a run may hold it, or none was built). Poisoned: a holder
  // failed inside the lock; the body did not run.
  enum class Reach : std::uint8_t { Done, Absent, Poisoned };

  virtual ~AgentAccess() = default;
  virtual Reach with_leader(const std::function<void(runtime::Runtime&)>& body) = 0;
  virtual Reach with_workflow(const std::function<void(runtime::WorkflowAgent&)>& body) = 0;
};

}  // namespace velkor::app
