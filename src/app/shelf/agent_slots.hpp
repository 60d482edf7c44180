#pragma once
// What the shelf needs of the two agents that hold the active conversations: the leader runtime (modes
// "leader" and "custom") and the workflow agent (mode "workflow"). The run area owns the agents and
// implements this over its live agents (run/live_agents.hpp); MemoryAgentSlots holds bare conversations for a program or a
// test without agents. The shelf reads an agent's conversation and may replace it, but never runs an agent.

#include <functional>
#include <optional>
#include <string_view>

#include "session/session.hpp"
#include "utils/locked.hpp"

namespace velkor::app::shelf {

enum class AgentKind : std::uint8_t { Leader, Workflow };

// The workflow agent serves "workflow"; the leader runtime every other mode text.
constexpr AgentKind agent_for_mode(std::string_view mode) {
  return mode == "workflow" ? AgentKind::Workflow : AgentKind::Leader;
}

class AgentView {
 public:
  virtual ~AgentView() = default;
  // The agent's conversation; null when the agent does not exist.
  virtual const session::Session* session(AgentKind agent) const = 0;
  // Hands the agent another conversation and drops its cached prompt prefix; false when the agent does not
  // exist.
  virtual bool replace_session(AgentKind agent, session::Session session) = 0;
  // Drops the agent; the next run builds a fresh one.
  virtual void drop(AgentKind agent) = 0;
  // Switches the workflow agent's enhanced (semantic desktop) tools; nothing without a workflow agent.
  virtual void set_workflow_enhanced(bool on) = 0;
  // Puts the leader runtime in `mode` ("leader" or "custom", the custom agent's card with it); nothing
  // without a leader runtime.
  virtual void set_leader_mode(std::string_view mode) = 0;
};

class AgentSlots {
 public:
  virtual ~AgentSlots() = default;
  // Runs `body` with the agents locked; false (body not run) when the lock is poisoned.
  virtual bool with_agents(const std::function<void(AgentView&)>& body) = 0;
};

// Two optional conversations behind one lock, standing in for agents that exist exactly while they hold one.
class MemoryAgentSlots final : public AgentSlots {
 public:
  bool with_agents(const std::function<void(AgentView&)>& body) override;
  // Creates the agent (with this conversation) when it does not exist.
  void install(AgentKind agent, session::Session session);
  // Marks the lock poisoned, as a holder that failed inside it would.
  void poison();

 private:
  struct Agents {
    std::optional<session::Session> leader;
    std::optional<session::Session> workflow;
    bool workflow_enhanced = false;
  };
  class View;
  Locked<Agents> agents_;
};

}  // namespace velkor::app::shelf
