#pragma once
// The agents the run service keeps in the state's runtime context, as the shelf sees them: the leader
// runtime serves "leader" and "custom", the workflow-design agent "workflow".

#include <memory>

#include "app/app_state.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/agent_slots.hpp"

namespace velkor::shell::shelf {

// A view over a runtime context the caller has locked.
class RuntimeContextView final : public AgentView {
 public:
  explicit RuntimeContextView(RuntimeContext& context) : context_(context) {}
  const session::Session* session(AgentKind agent) const override;
  bool replace_session(AgentKind agent, session::Session session) override;
  void drop(AgentKind agent) override;
  void set_workflow_enhanced(bool on) override;

 private:
  RuntimeContext& context_;
};

class RuntimeAgentSlots final : public AgentSlots {
 public:
  explicit RuntimeAgentSlots(Locked<RuntimeContext>& runtime) : runtime_(runtime) {}
  bool with_agents(const std::function<void(AgentView&)>& body) override;

 private:
  Locked<RuntimeContext>& runtime_;
};

class Shelf;

// What the run service tells the shelf: a conversation born, a run ended (mirror it), the active
// conversation filed away before another takes its place, and the mode stored with a conversation.
run::ShelfHooks run_service_hooks(std::shared_ptr<Shelf> shelf);

}  // namespace velkor::shell::shelf
