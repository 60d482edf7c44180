/*
 * Gives the shelf and other callers access to the two agent slots, and wires the run service's
 * hooks to the shelf. LiveAgents takes the lock and then calls the given body, either on one agent
 * or on a HeldAgentsView over both slots. The view does no locking itself, so whoever creates it
 * must hold the lock for as long as it is used.
 */
#include "app/run/live_agents.hpp"

#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "app/shelf/shelf.hpp"

namespace velkor::app::run {

// The pointer leads into the agent in the slot: it must not be kept after the slot is dropped or
// the lock released. Null means there is no agent to read.
const session::Session* HeldAgentsView::session(shelf::AgentKind agent) const {
  if (agent == shelf::AgentKind::Workflow) {
    if (!held_.workflow_agent || !held_.workflow_agent->agent) return nullptr;
    return &held_.workflow_agent->agent->session();
  }
  if (!held_.leader_runtime || !held_.leader_runtime->runtime) return nullptr;
  return &held_.leader_runtime->runtime->session();
}

bool HeldAgentsView::replace_session(shelf::AgentKind agent, session::Session session) {
  if (agent == shelf::AgentKind::Workflow) {
    if (!held_.workflow_agent || !held_.workflow_agent->agent) return false;
    held_.workflow_agent->agent->session() = std::move(session);
    // The session was assigned in place, so the cached prompt prefix, which was built for the old
    // conversation, has to be dropped by hand.
    held_.workflow_agent->agent->drop_prompt_prefix_cache();
    return true;
  }
  if (!held_.leader_runtime || !held_.leader_runtime->runtime) return false;
  held_.leader_runtime->runtime->set_session(std::move(session));
  return true;
}

void HeldAgentsView::drop(shelf::AgentKind agent) {
  if (agent == shelf::AgentKind::Leader) held_.leader_runtime.reset();
  if (agent == shelf::AgentKind::Workflow) held_.workflow_agent.reset();
}

void HeldAgentsView::set_workflow_enhanced(bool on) {
  if (held_.workflow_agent && held_.workflow_agent->agent) held_.workflow_agent->agent->set_enhanced_mode(on);
}

void HeldAgentsView::set_leader_mode(std::string_view mode) {
  if (!held_.leader_runtime || !held_.leader_runtime->runtime) return;
  // Unknown mode names are ignored, and so is the workflow mode, which belongs to the other slot's
  // agent.
  if (auto parsed = runtime::parse_mode(mode); parsed && *parsed != runtime::Mode::Workflow) {
    held_.leader_runtime->runtime->set_mode(*parsed);
  }
}

// `body` runs under the lock, so the agent cannot be taken out of its slot meanwhile; the
// reference must not outlive the call.
AgentAccess::Reach LiveAgents::with_leader(const std::function<void(runtime::Runtime&)>& body) {
  auto guard = held_.lock_checked();
  if (!guard) return Reach::Poisoned;
  auto& leader = (*guard)->leader_runtime;
  if (!leader || !leader->runtime) return Reach::Absent;
  body(*leader->runtime);
  return Reach::Done;
}

AgentAccess::Reach LiveAgents::with_workflow(const std::function<void(runtime::WorkflowAgent&)>& body) {
  auto guard = held_.lock_checked();
  if (!guard) return Reach::Poisoned;
  auto& workflow = (*guard)->workflow_agent;
  if (!workflow || !workflow->agent) return Reach::Absent;
  body(*workflow->agent);
  return Reach::Done;
}

// False means only that the lock was poisoned. With empty slots `body` still runs, and the view
// answers null or false.
bool LiveAgents::with_agents(const std::function<void(shelf::AgentView&)>& body) {
  auto guard = held_.lock_checked();
  if (!guard) return false;
  HeldAgentsView view(**guard);
  body(view);
  return true;
}

// The count is kept in the slot beside the runtime, so it is read without touching the runtime. A
// poisoned lock also gives none.
std::optional<std::uint32_t> LiveAgents::leader_refine_prompts() {
  auto held = held_.lock_checked();
  if (!held || !(*held)->leader_runtime) return std::nullopt;
  return (*held)->leader_runtime->refine_prompts;
}

// Each hook holds its own shared pointer, so the shelf lives at least as long as the hooks.
ShelfHooks run_service_hooks(std::shared_ptr<shelf::Shelf> shelf) {
  ShelfHooks hooks;
  hooks.stored_mode = [shelf](const std::string& id) -> std::optional<std::string> {
    if (auto stored = shelf->read_mirror(id)) return std::move(stored->first);
    return std::nullopt;
  };
  // The caller passes slots it has already locked, so the view is built directly on them instead
  // of through with_agents, which would lock again.
  hooks.archive_active = [shelf](HeldAgents& held, std::string_view label) {
    HeldAgentsView view(held);
    shelf->archive_active(view, label);
  };
  hooks.register_session_birth = [shelf](const session::Session& session) { shelf->register_session_birth(session); };
  hooks.flush_active_mirror = [shelf] { shelf->flush_active_mirror(); };
  hooks.persist_and_mirror = [shelf](std::string_view label, const session::Session& session) {
    shelf->persist_and_mirror(label, session);
  };
  hooks.take_handed_conversation = [shelf] { return shelf->take_handed_conversation(); };
  hooks.handed_conversation = [shelf] { return shelf->handed_conversation(); };
  hooks.hand_over = [shelf](const std::string& id, std::string_view mode) { return shelf->hand_over(id, mode); };
  return hooks;
}

}  // namespace velkor::app::run
