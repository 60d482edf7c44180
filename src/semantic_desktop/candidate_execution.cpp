#include "semantic_desktop/candidate_execution.hpp"

#include <algorithm>

#include "agent/desktop_approval.hpp"
#include "desktop_automation/local_policy.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_automation/record_json.hpp"
#include "semantic_desktop/execution_input.hpp"
#include "semantic_desktop/readback.hpp"
#include "utils/overloaded.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
namespace approval = agent::desktop_approval;
using da::DispatchState;
using da::Verification;

DispatchState dispatch_state(const ActionReceipt& receipt) { return receipt.dispatched; }

Json input_map(const ExecutionInput& input) {
  Json j = Json::object();
  j["value"] = input.value ? Json(*input.value) : Json(nullptr);
  j["checked"] = input.checked ? Json(*input.checked) : Json(nullptr);
  j["direction"] = input.direction ? da::enum_json(*input.direction) : Json(nullptr);
  j["amount"] = input.amount ? da::enum_json(*input.amount) : Json(nullptr);
  j["delivery_mode"] = da::enum_json(input.delivery_mode);
  return j;
}

// The one approval of a critical action; nothing but "approved" lets the action go on.
std::expected<void, std::string> ask_approval(const SemanticBackend& backend, const CallerRun& caller,
                                              const Observation& observation, const ActionCandidate& candidate,
                                              const ExecutionInput& input, const std::string& reason) {
  const auto& signals = backend.run_signals();
  if (!signals) return std::unexpected(da::DesktopActionError::refused(kNoApprovalEntry));
  Json context = Json::object();
  context["app"] = observation.app.id;
  context["window"] = observation.window.id;
  context["candidate"] = da::to_json_value(candidate);
  const auto binding = approval::ApprovalBinding::create(caller.owner, std::move(context), input_map(input));
  std::string description = observation.app.display_name + " · " + observation.window.title + "\n" + reason;
  auto approved = approval::authorize(binding, *signals, std::move(description),
                                      approval::ApprovalCall{.current_owner = [owner = caller.owner] { return owner; },
                                                             .stop = caller.stop,
                                                             .clock = &backend.handles().clock()});
  if (!approved) return std::unexpected(da::DesktopActionError::refused(approved.error()));
  return {};
}

// The scope of the stored space when it is a read of the same application and window, else the whole
// window; the input's delivery mode either way.
ObservationScope read_scope(const SemanticBackend& backend, const Observation& observation, da::DeliveryMode mode) {
  ObservationScope scope;
  if (const auto space = backend.current_space();
      space && space->observation.app.id == observation.app.id && space->observation.window.id == observation.window.id) {
    scope = space->scope;
  }
  scope.delivery_mode = mode;
  return scope;
}

void reset_no_progress(const SemanticBackend& backend) { backend.handles().enhanced_state().lock()->no_progress_count = 0; }

}  // namespace

namespace outcome {

Json completion_check(const ActionCandidate& candidate, const Json& decision) {
  Json j = Json::object();
  j["status"] = "needs_primary_completion_check";
  j["reason"] = kCompletionCheckReason;
  j["candidate_id"] = candidate.id;
  j["decision"] = decision;
  return j;
}

Json needs_user_input(const ActionCandidate& candidate, const Json& decision) {
  Json j = Json::object();
  j["status"] = "needs_user_input";
  j["candidate_id"] = candidate.id;
  j["decision"] = decision;
  return j;
}

Json cannot_proceed(const ActionCandidate& candidate, const Json& decision) {
  Json j = Json::object();
  j["status"] = "cannot_proceed";
  j["candidate_id"] = candidate.id;
  j["decision"] = decision;
  return j;
}

Json already_satisfied(const ActionCandidate& candidate) {
  Json j = Json::object();
  j["status"] = "already_satisfied";
  j["candidate_id"] = candidate.id;
  j["dispatch_state"] = da::enum_json(DispatchState::NotSent);
  j["effect"] = da::enum_json(da::ActionEffect::Confirmed);
  j["verification"] = da::enum_json(Verification::Achieved);
  j["business_goal_confirmed"] = false;
  j["retry_action"] = false;
  return j;
}

Json unconfirmed_dispatch(const ActionCandidate& candidate, std::string reason, const Json& decision) {
  Json j = Json::object();
  j["status"] = "needs_observation";
  j["candidate_id"] = candidate.id;
  j["verification"] = da::enum_json(Verification::Unknown);
  j["dispatch_state"] = da::enum_json(DispatchState::Unknown);
  j["effect"] = da::enum_json(da::ActionEffect::Unverifiable);
  j["reason"] = std::move(reason);
  j["retry_action"] = false;
  j["decision"] = decision;
  return j;
}

Json unread_result(const ActionCandidate& candidate, const ActionReceipt& receipt, std::string reason,
                   const Json& decision) {
  Json j = Json::object();
  j["status"] = "needs_observation";
  j["candidate_id"] = candidate.id;
  j["receipt"] = da::to_json_value(receipt);
  j["verification"] = da::enum_json(Verification::Unknown);
  j["dispatch_state"] = da::enum_json(dispatch_state(receipt));
  j["effect"] = da::enum_json(da::ActionEffect::Unverifiable);
  j["reason"] = std::move(reason);
  j["retry_action"] = false;
  j["decision"] = decision;
  return j;
}

Json verified(const ActionCandidate& candidate, const ActionReceipt& receipt, Verification verdict,
              const Observation& before, const Observation& after, const Json& decision) {
  const bool executed = verdict == Verification::Achieved || verdict == Verification::Progress;
  const da::ActionEffect effect = verdict == Verification::Achieved  ? da::ActionEffect::Confirmed
                                  : verdict == Verification::NoChange ? da::ActionEffect::SuspectedNoop
                                                                      : da::ActionEffect::Unverifiable;
  Json j = Json::object();
  j["status"] = executed ? "executed" : "needs_observation";
  j["candidate_id"] = candidate.id;
  j["description"] = candidate.public_description;
  j["receipt"] = da::to_json_value(receipt);
  j["verification"] = da::enum_json(verdict);
  j["dispatch_state"] = da::enum_json(dispatch_state(receipt));
  j["effect"] = da::enum_json(effect);
  j["before_revision"] = before.revision;
  j["after_revision"] = after.revision;
  j["after_window"] = da::to_json_value(after.window);
  j["after_app"] = da::to_json_value(after.app);
  j["business_goal_confirmed"] = false;
  j["retry_action"] = false;
  j["decision"] = decision;
  return j;
}

}  // namespace outcome

std::expected<Json, std::string> execute_candidate(const SemanticBackend& backend, const CallerRun& caller,
                                                   const Observation& observation, const ActionCandidate& candidate,
                                                   const ExecutionInput& input, const Json& decision) {
  // Kind first: mismatched arguments and the candidates that are no action end here.
  if (const auto* set = std::get_if<da::kind::SetChecked>(&candidate.kind); set && input.checked && *input.checked != set->checked)
    return std::unexpected(std::string(kCheckedMismatch));
  if (const auto* scroll = std::get_if<da::kind::Scroll>(&candidate.kind);
      scroll && ((input.direction && *input.direction != scroll->direction) ||
                 (input.amount && *input.amount != scroll->amount))) {
    return std::unexpected(std::string(kScrollMismatch));
  }
  if (std::holds_alternative<da::kind::Done>(candidate.kind)) {
    backend.clear_space();
    return outcome::completion_check(candidate, decision);
  }
  if (std::holds_alternative<da::kind::AskUser>(candidate.kind)) return outcome::needs_user_input(candidate, decision);
  if (std::holds_alternative<da::kind::CannotProceed>(candidate.kind)) return outcome::cannot_proceed(candidate, decision);

  // Policy and the one approval.
  const da::PolicyDecision verdict = da::LocalPolicy().evaluate(observation, candidate, grant_for(observation));
  if (const auto* ask = std::get_if<da::policy::RequireApproval>(&verdict)) {
    if (auto approved = ask_approval(backend, caller, observation, candidate, input, ask->summary); !approved)
      return std::unexpected(approved.error());
  } else if (const auto* deny = std::get_if<da::policy::Deny>(&verdict)) {
    return std::unexpected(std::string(kPolicyDenied) + deny->reason);
  }

  // A fresh read of the same application and window, and the target found again in it.
  const ObservationScope scope = read_scope(backend, observation, input.delivery_mode);
  const auto& handles = backend.handles();
  auto fresh = handles.source().observe(scope, caller.stop);
  if (!fresh) return std::unexpected(fresh.error().display());
  if (fresh->app.id != observation.app.id || fresh->window.id != observation.window.id) {
    backend.clear_space();
    return std::unexpected(std::string(kTargetWindowChanged));
  }
  auto rebound = rebind_verification_target(observation, *fresh, candidate);
  if (!rebound) return std::unexpected(rebound.error());

  if (const auto* set = std::get_if<da::kind::SetChecked>(&rebound->kind); set && rebound->target) {
    const auto node = std::ranges::find(fresh->nodes, *rebound->target, &UiNode::id);
    if (node != fresh->nodes.end() && node->checked == set->checked) {
      backend.clear_space();
      reset_no_progress(backend);
      return outcome::already_satisfied(*rebound);
    }
  }

  // The dispatch, on the node as the fresh read names it: ids change between reads, and the old one may
  // name another element there, or none.
  backend.clear_space();
  auto receipt = handles.executor().execute(*fresh, *rebound, input, caller.stop);
  if (!receipt) {
    const AutomationError& failure = receipt.error();
    if (failure.kind() == AutomationError::Kind::ExecutionFailed && da::DesktopActionError::decode(failure.text()))
      return std::unexpected(failure.text());
    return outcome::unconfirmed_dispatch(candidate, failure.display(), decision);
  }
  if (receipt->candidate_id != rebound->id)
    return std::unexpected(da::DesktopActionError::encode(DispatchState::Unknown, kReceiptMismatch));
  backend.clear_space();

  // Settle: read back up to six times, 125 ms apart, until the verdict is decided.
  Verification result = Verification::Unknown;
  Observation after;
  for (std::size_t check = 1;; ++check) {
    if (check > 1) handles.clock().sleep_for(kSettlePause, caller.stop);
    auto read = observe_after_action(handles.source(), scope, caller.stop);
    if (!read) return outcome::unread_result(candidate, *receipt, std::move(read.error()), decision);
    after = std::move(*read);
    result = verify_observation_with_value(*fresh, *rebound, after, input.value);
    const bool settled = result == Verification::Achieved || result == Verification::Progress ||
                         result == Verification::Unexpected;
    if (settled || check == kSettleChecks) break;
  }
  if (result == Verification::Achieved || result == Verification::Progress) reset_no_progress(backend);
  return outcome::verified(candidate, *receipt, result, *fresh, after, decision);
}

}  // namespace velkor::semantic_desktop
