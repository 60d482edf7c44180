/*
 * Keeps up to two conversations in memory behind one lock; with_agents lends them to a callback
 * through a short-lived View, while install and poison take the lock themselves.
 */
#include "app/shelf/agent_slots.hpp"

namespace velkor::app::shelf {

class MemoryAgentSlots::View final : public AgentView {
 public:
  explicit View(Agents& agents) : agents_(agents) {}

  // The pointer aims into the slot itself, so it must not outlive the callback or a drop of that
  // agent.
  const session::Session* session(AgentKind agent) const override {
    const auto& slot = agent == AgentKind::Workflow ? agents_.workflow : agents_.leader;
    return slot ? &*slot : nullptr;
  }
  bool replace_session(AgentKind agent, session::Session session) override {
    auto& slot = slot_of(agent);
    if (!slot) return false;
    slot = std::move(session);
    return true;
  }
  void drop(AgentKind agent) override { slot_of(agent).reset(); }
  void set_workflow_enhanced(bool on) override {
    if (agents_.workflow) agents_.workflow_enhanced = on;
  }
  void set_leader_mode(std::string_view) override {}

 private:
  std::optional<session::Session>& slot_of(AgentKind agent) {
    return agent == AgentKind::Workflow ? agents_.workflow : agents_.leader;
  }
  Agents& agents_;
};

bool MemoryAgentSlots::with_agents(const std::function<void(AgentView&)>& body) {
  auto guard = agents_.lock_checked();
  if (!guard) return false;
  // The guard is declared before the view, so the lock is held for the whole of `body`.
  View view(**guard);
  body(view);
  return true;
}

// Fills the slot whether it is empty or taken, whereas replace_session refuses an empty one.
void MemoryAgentSlots::install(AgentKind agent, session::Session session) {
  auto guard = agents_.lock();
  (agent == AgentKind::Workflow ? guard->workflow : guard->leader) = std::move(session);
}

void MemoryAgentSlots::poison() { agents_.lock().poison(); }

}  // namespace velkor::app::shelf
