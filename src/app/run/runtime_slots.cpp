#include "app/run/runtime_slots.hpp"

#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "app/shelf/shelf.hpp"

namespace velkor::shell::run {

const session::Session* RuntimeContextView::session(shelf::AgentKind agent) const {
  if (agent == shelf::AgentKind::Workflow) {
    if (!context_.workflow_agent || !context_.workflow_agent->agent) return nullptr;
    return &context_.workflow_agent->agent->session();
  }
  if (!context_.leader_runtime || !context_.leader_runtime->runtime) return nullptr;
  return &context_.leader_runtime->runtime->session();
}

bool RuntimeContextView::replace_session(shelf::AgentKind agent, session::Session session) {
  if (agent == shelf::AgentKind::Workflow) {
    if (!context_.workflow_agent || !context_.workflow_agent->agent) return false;
    context_.workflow_agent->agent->session() = std::move(session);
    context_.workflow_agent->agent->drop_prompt_prefix_cache();
    return true;
  }
  if (!context_.leader_runtime || !context_.leader_runtime->runtime) return false;
  context_.leader_runtime->runtime->set_session(std::move(session));
  return true;
}

void RuntimeContextView::drop(shelf::AgentKind agent) {
  if (agent == shelf::AgentKind::Leader) context_.leader_runtime.reset();
  if (agent == shelf::AgentKind::Workflow) context_.workflow_agent.reset();
}

void RuntimeContextView::set_workflow_enhanced(bool on) {
  if (context_.workflow_agent && context_.workflow_agent->agent) context_.workflow_agent->agent->set_enhanced_mode(on);
}

bool RuntimeAgentSlots::with_agents(const std::function<void(shelf::AgentView&)>& body) {
  auto guard = runtime_.lock_checked();
  if (!guard) return false;
  RuntimeContextView view(**guard);
  body(view);
  return true;
}

ShelfHooks run_service_hooks(std::shared_ptr<shelf::Shelf> shelf) {
  ShelfHooks hooks;
  hooks.stored_mode = [shelf](const std::string& id) -> std::optional<std::string> {
    if (auto stored = shelf->read_mirror(id)) return std::move(stored->first);
    return std::nullopt;
  };
  hooks.archive_active = [shelf](RuntimeContext& context, std::string_view label) {
    RuntimeContextView view(context);
    shelf->archive_active(view, label);
  };
  hooks.register_session_birth = [shelf](const session::Session& session) { shelf->register_session_birth(session); };
  hooks.flush_active_mirror = [shelf] { shelf->flush_active_mirror(); };
  hooks.persist_and_mirror = [shelf](std::string_view label, const session::Session& session) {
    shelf->persist_and_mirror(label, session);
  };
  hooks.take_handed_conversation = [shelf]() -> std::optional<std::string> {
    auto guard = shelf->pending().lock_checked();
    if (!guard) return std::nullopt;
    return std::exchange((*guard)->backup, std::nullopt);
  };
  hooks.handed_conversation = [shelf]() -> std::optional<std::string> {
    auto guard = shelf->pending().lock_checked();
    if (!guard) return std::nullopt;
    return (*guard)->backup;
  };
  return hooks;
}

}  // namespace velkor::shell::run
