/*
 * Gives the shelf a view of the agents kept in the runtime context, and gives the run service
 * callbacks into the shelf. Only the Leader kind has a slot here: for another kind a read gives
 * null, a replacement reports false and a drop does nothing. with_agents holds the context lock
 * while its body runs and skips the body when the lock cannot be had, so a view must not be kept
 * beyond the call.
 */
#include "src/shelf/runtime_slots.hpp"

#include "runtime/runtime.hpp"
#include "src/shelf/shelf.hpp"

namespace velkor::shell::shelf {

const session::Session* RuntimeContextView::session(AgentKind agent) const {
  if (agent != AgentKind::Leader || !context_.leader_runtime || !context_.leader_runtime->runtime) return nullptr;
  return &context_.leader_runtime->runtime->session();
}

bool RuntimeContextView::replace_session(AgentKind agent, session::Session session) {
  if (agent != AgentKind::Leader || !context_.leader_runtime || !context_.leader_runtime->runtime) return false;
  context_.leader_runtime->runtime->set_session(std::move(session));
  return true;
}

void RuntimeContextView::drop(AgentKind agent) {
  if (agent == AgentKind::Leader) context_.leader_runtime.reset();
}

void RuntimeContextView::set_workflow_enhanced(bool) {}

bool RuntimeAgentSlots::with_agents(const std::function<void(AgentView&)>& body) {
  auto guard = runtime_.lock_checked();
  if (!guard) return false;
  RuntimeContextView view(**guard);
  body(view);
  return true;
}

run::ShelfHooks run_service_hooks(std::shared_ptr<Shelf> shelf) {
  run::ShelfHooks hooks;
  hooks.stored_mode = [shelf](const std::string& id) -> std::optional<std::string> {
    if (auto stored = shelf->read_mirror(id)) return std::move(stored->first);
    return std::nullopt;
  };
  // The caller hands in its own context, so the view is built on it directly and this hook takes
  // no lock.
  hooks.archive_active = [shelf](RuntimeContext& context, std::string_view label) {
    RuntimeContextView view(context);
    shelf->archive_active(view, label);
  };
  hooks.register_session_birth = [shelf](const session::Session& session) { shelf->register_session_birth(session); };
  hooks.flush_active_mirror = [shelf] { shelf->flush_active_mirror(); };
  return hooks;
}

}  // namespace velkor::shell::shelf
