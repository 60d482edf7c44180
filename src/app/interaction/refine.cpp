#include "app/interaction/refine.hpp"

#include <fmt/format.h>

#include "agent/refine.hpp"
#include "core/automation_gate.hpp"
#include "llm/providers/provider.hpp"
#include "app/interaction/refine_filter.hpp"
#include "app/shelf/shelf.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::interaction {

const std::string_view kRefineInstruction = text_pattern(TextCode::RefineInstruction);

namespace {

// Set once the stage is held: on every way out the flag is cleared, the automation lease is let go (if the
// turn has not let go of it already), then the stage lease ends. The stage last: a hand-off wake-up put off
// during the refine starts its round as the stage comes back, and that round needs the lease.
class RefineGuard {
 public:
  RefineGuard(RefineTurns& turns, AutomationLease lease, StageLease stage)
      : turns_(turns), lease_(std::move(lease)), stage_(std::move(stage)) {}
  RefineGuard(const RefineGuard&) = delete;
  RefineGuard& operator=(const RefineGuard&) = delete;
  ~RefineGuard() {
    turns_.end();
    lease_.reset();
    stage_.end();
  }
  void let_go_lease() { lease_.reset(); }

 private:
  RefineTurns& turns_;
  std::optional<AutomationLease> lease_;
  StageLease stage_;
};

void emit(const std::shared_ptr<agent::EventEmitter>& sink, const agent::VelkorEvent& event) {
  if (sink) sink->emit(event);
}

}  // namespace

std::chrono::seconds refine_time_limit(const std::optional<RefineConnection>& connection, std::chrono::seconds fallback) {
  if (!connection || !llm::is_local_endpoint(connection->base_url, connection->provider_kind)) return fallback;
  return std::chrono::seconds(
      llm::effective_timeout_secs(connection->base_url, connection->provider_kind, connection->timeout_secs) + 60);
}

std::expected<std::string, CodedError> SessionRefine::run() const {
  const RefineDeps& deps = deps_;
  if (!turns_->begin()) {
    return std::unexpected(coded(TextCode::RefineInProgress));
  }
  auto granted = acquire_execution_body_with_owner(deps.gate, "refine");
  if (!granted) {
    turns_->end();
    return std::unexpected(coded(TextCode::Detail, granted.error()));
  }
  std::optional<StageLease> stage = deps.claim_stage ? deps.claim_stage() : std::nullopt;
  if (!stage) {
    turns_->end();
    return std::unexpected(coded(TextCode::RefineFinalizing));
  }
  // The lease is held for the run only: the summary is stored after it has been given back.
  RefineGuard guard(*turns_, std::move(granted->first), std::move(*stage));
  if (deps.clear_run_flags) deps.clear_run_flags();

  shelf::Shelf& shelf = *deps.shelf;
  const auto events = deps.events ? deps.events : shelf.event_sink();
  const auto run_events = deps.run_events ? deps.run_events : shelf.event_sink();
  std::string mode = shelf.deps().mode ? shelf.deps().mode().value_or("") : "";
  if (mode.empty()) mode = "leader";
  const bool workflow = mode == "workflow";
  const shelf::AgentKind kind = workflow ? shelf::AgentKind::Workflow : shelf::AgentKind::Leader;
  std::optional<std::pair<std::string, std::size_t>> noted;  // session id, message count
  if (!shelf.deps().agents->with_agents([&](shelf::AgentView& agents) {
        if (const auto* s = agents.session(kind)) noted.emplace(s->id, s->messages.size());
      })) {
    return std::unexpected(coded(TextCode::PoisonedLock));
  }
  VLOG_INFO("[REFINE] mode={} is_workflow={} agent_ready={}", mode, workflow, noted.has_value());
  const RefineRunner runner = deps.runner ? deps.runner : deps.runner_slot ? deps.runner_slot->get() : RefineRunner();
  if (!noted || !runner) {
    return std::unexpected(coded(workflow ? TextCode::RefineNoWorkflowSession : TextCode::RefineNoSession));
  }
  emit(events, agent::events::RefineExecuting{});

  // The refine turn runs with no tools, so nothing in it asks for the lease by owner.
  const std::chrono::seconds fallback = workflow ? deps.workflow_limit : deps.leader_limit;
  auto reply = runner(kind, kRefineInstruction, std::make_shared<RefineStreamFilter>(run_events),
                      refine_time_limit(deps.connection ? deps.connection(kind) : std::nullopt, fallback));
  guard.let_go_lease();
  if (!reply) {
    const std::string reason = reply.error().text();
    emit(events, agent::events::RefineFailed{.message = render(TextCode::RefineFailedKept, {reason})});
    return std::unexpected(coded(TextCode::RefineFailed, reason));
  }
  const std::string summary(trim_white_space(reply->text));
  if (summary.empty() || !reply->success) {
    emit(events, agent::events::RefineFailed{.message = render(TextCode::RefineNoSummaryKept)});
    return std::unexpected(coded(TextCode::RefineNoSummary));
  }

  bool stored = false;
  if (!shelf.deps().agents->with_agents([&](shelf::AgentView& agents) {
        const auto* current = agents.session(kind);
        if (current == nullptr) return;
        session::Session distilled = *current;
        // The condensed history holds no question of the user's to take a title from: the conversation
        // keeps the one it has.
        const std::optional<std::string> title = shelf.keep_title(distilled);
        // The entry's failure is logged where it happens; the conversation is refined all the same.
        if (const auto& db = shelf.deps().database) {
          (void)agent::save_refine_entry(*db, distilled.id, distilled.current_turn_id(), summary, "user_session_refine",
                                         workflow ? memory::AgentType::Workagent : memory::AgentType::Leader);
        }
        if (distilled.refined) {
          distilled.accumulate_distill(summary);
        } else {
          distilled.replace_with_distill(summary);
        }
        agents.replace_session(kind, distilled);
        // Filed under the mode it goes on in: the leader runtime's conversation of the custom mode stays
        // that mode's, which the mode's next message continues.
        shelf.persist_and_mirror(shelf::normalize_mode(mode), distilled, title.value_or(""));
        stored = true;
      })) {
    return std::unexpected(coded(TextCode::PoisonedLock));
  }
  if (!stored) return std::unexpected(coded(workflow ? TextCode::NoWorkflowAgent : TextCode::NoAgent));

  const std::string confirmation = render(TextCode::RefineDone, {std::to_string(noted->second)});
  emit(events, agent::events::SessionRefined{.summary = summary, .message_count = noted->second, .session_id = noted->first});
  emit(events, agent::events::DirectResponse{.message = confirmation});
  return confirmation;
}

}  // namespace velkor::app::interaction
