#pragma once
// The agents the run service keeps in the runtime context, as the shelf sees them (the shelf's agent-slot
// interface): the leader runtime serves "leader" and "custom", the workflow-design agent "workflow"; and
// the hooks through which the run service tells the shelf what happened.

#include <memory>

#include "app/run/run_service.hpp"
#include "app/runtime_context.hpp"
#include "app/shelf/agent_slots.hpp"
#include "utils/locked.hpp"

namespace velkor::shell::run {

// A view over a runtime context the caller has locked.
class RuntimeContextView final : public shelf::AgentView {
 public:
  explicit RuntimeContextView(RuntimeContext& context) : context_(context) {}
  const session::Session* session(shelf::AgentKind agent) const override;
  bool replace_session(shelf::AgentKind agent, session::Session session) override;
  void drop(shelf::AgentKind agent) override;
  void set_workflow_enhanced(bool on) override;

 private:
  RuntimeContext& context_;
};

class RuntimeAgentSlots final : public shelf::AgentSlots {
 public:
  explicit RuntimeAgentSlots(Locked<RuntimeContext>& runtime) : runtime_(runtime) {}
  bool with_agents(const std::function<void(shelf::AgentView&)>& body) override;

 private:
  Locked<RuntimeContext>& runtime_;
};


// What the run service tells the shelf: a conversation born, a run ended (mirror it), the active
// conversation filed away before another takes its place, and the mode stored with a conversation.
ShelfHooks run_service_hooks(std::shared_ptr<shelf::Shelf> shelf);

}  // namespace velkor::shell::run
