#pragma once
// The live agents: the leader runtime (modes "leader" and "custom") and the workflow-design agent
// ("workflow"), under their own lock. Application owns them (the shelf, built before the run service,
// and the run service both work on their slots); the run service takes an agent for a run and puts it
// back when the run ends; the others reach the agents only through the two narrow interfaces this
// implements: the shelf's agent slots (read, replace or drop a conversation) and AgentAccess (one call on
// an agent).
// Also here: the hooks through which the run service tells the shelf what happened.

#include <functional>
#include <memory>
#include <optional>

#include "app/agent_access.hpp"
#include "app/pending_services.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/agent_slots.hpp"
#include "utils/locked.hpp"

namespace velkor::app::run {

class RunService;
struct KeptConversations;

// The two slots. Each agent exists exactly while its slot is filled or a run holds it.
struct HeldAgents {
  std::optional<LeaderRuntime> leader_runtime;
  std::optional<WorkflowAgent> workflow_agent;
};

class LiveAgents final : public AgentAccess, public shelf::AgentSlots {
 public:

  Reach with_leader(const std::function<void(runtime::Runtime&)>& body) override;
  Reach with_workflow(const std::function<void(runtime::WorkflowAgent&)>& body) override;
  bool with_agents(const std::function<void(shelf::AgentView&)>& body) override;

  // How many refine prompts the leader's conversation has raised; none while no leader is in its slot.
  std::optional<std::uint32_t> leader_refine_prompts();

 private:
  // The run service takes the agents out of their slots for its runs and puts them back; the exit writes
  // the kept conversations under the same hold.
  friend class RunService;
  friend void write_kept_conversations(const KeptConversations& from);

  Locked<HeldAgents>& held() { return held_; }

  Locked<HeldAgents> held_;
};

// The shelf's view over slots the caller has locked.
class HeldAgentsView final : public shelf::AgentView {
 public:
  explicit HeldAgentsView(HeldAgents& held) : held_(held) {}
  const session::Session* session(shelf::AgentKind agent) const override;
  bool replace_session(shelf::AgentKind agent, session::Session session) override;
  void drop(shelf::AgentKind agent) override;
  void set_workflow_enhanced(bool on) override;
  void set_leader_mode(std::string_view mode) override;

 private:
  HeldAgents& held_;
};

// What the run service tells the shelf: a conversation born, a run ended (mirror it), the active
// conversation filed away before another takes its place, and the mode stored with a conversation.
ShelfHooks run_service_hooks(std::shared_ptr<shelf::Shelf> shelf);

}  // namespace velkor::app::run
