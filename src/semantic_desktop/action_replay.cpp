/*
 * Runs a saved step in two layers: semantic_action_tool reads the arguments and binds the
 * application to a scope, and execute_persistent_action_with_options locates, stores, resolves,
 * executes and judges. Arguments are parsed before the target service is asked, so one that does
 * not parse ends the call before an application is looked for. Once execute_candidate has
 * succeeded, every later error is encoded with a dispatch state, which tells the caller how far
 * the action got. An expectation decides the result when there is one; otherwise settle_unexpected
 * applies the completion policy.
 */
#include "semantic_desktop/action_replay.hpp"

#include "core/texts.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_automation/record_readers.hpp"
#include "semantic_desktop/candidate_execution.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/execution_input.hpp"
#include "semantic_desktop/verification.hpp"
#include "tools/registry.hpp"
#include "utils/utf8.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::DesktopActionError;
using da::DispatchState;
using da::Verification;

// Relies on the numeric order of RiskClass: a class that sorts at or below BoundedWrite passes, so
// inserting or reordering enumerators changes what may be reported without verification.
bool limited_risk(da::RiskClass risk) { return risk <= da::RiskClass::BoundedWrite; }

// Success without an expectation: a verified effect, or a sent action of limited risk the policy accepts.
std::expected<Json, std::string> settle_unexpected(Json outcome, const ActionCandidate& candidate,
                                                   CompletionPolicy policy) {
  const Verification verification = da::verification_of(outcome);
  if (verification == Verification::Achieved) return outcome;
  // The key is tested before at(), which throws on a missing one; an outcome without a dispatch
  // state counts as not sent.
  const bool sent = outcome.contains("dispatch_state") && outcome.at("dispatch_state") == "sent";
  // Auto accepts only an Unknown verification, Dispatched whatever is left after Achieved. A sent
  // BoundedWrite action with Unknown therefore succeeds under either policy, while one with
  // another unachieved result succeeds only under Dispatched.
  const bool accepted = policy == CompletionPolicy::Dispatched ||
                        (policy == CompletionPolicy::Auto && verification == Verification::Unknown);
  if (sent && limited_risk(candidate.local_risk) && accepted) {
    outcome["status"] = kDispatchedUnverified;
    outcome["note"] = kDispatchedUnverifiedNote;
    return outcome;
  }
  // Without a recorded "sent" the error says Unknown rather than claiming that nothing was
  // dispatched, because the action had already been tried.
  return std::unexpected(DesktopActionError::encode(sent ? DispatchState::Sent : DispatchState::Unknown,
                                                    std::string(kNeedsObservation) +
                                                        std::string(da::display_name(verification))));
}

}  // namespace

// Absent keys, or arguments that are no object, leave the defaults; a key that is present but
// unreadable is an error, not a silent fallback to Auto.
std::expected<ActionOptions, std::string> ActionOptions::parse(const Json& arguments) {
  ActionOptions options;
  if (arguments.is_object() && arguments.contains("completion_policy")) {
    auto policy = da::read_enum_value<CompletionPolicy>(arguments.at("completion_policy"));
    if (!policy) return std::unexpected(render(TextCode::SemCompletionPolicyInvalid, {policy.error()}));
    options.completion_policy = *policy;
  }
  if (arguments.is_object() && arguments.contains("expectation")) {
    auto expectation = da::read_desktop_expectation(arguments.at("expectation"));
    if (!expectation) return std::unexpected(render(TextCode::SemExpectationInvalid, {expectation.error()}));
    // Reading checks the form and validate the content; its message is passed on as it is, without
    // the wrapper text used above.
    if (auto valid = da::validate(*expectation); !valid) return std::unexpected(std::move(valid.error()));
    options.expectation = std::move(*expectation);
  }
  return options;
}

tools::ToolOutcome semantic_action_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                        const Json& arguments, const CallerRun& caller) {
  auto locator = da::read_locator_argument(arguments);
  if (!locator) return fail_with(std::move(locator.error()));
  auto action = da::read_action_argument(arguments);
  if (!action) return fail_with(std::move(action.error()));
  auto input = execution_input(arguments);
  if (!input) return fail_with(std::move(input.error()));
  auto options = ActionOptions::parse(arguments);
  if (!options) return fail_with(std::move(options.error()));

  // The saved application found again (or started); without a target service the empty scope is read.
  ObservationScope scope;
  // Matters only without a target service: otherwise the whole scope is replaced below, and the
  // requested delivery mode goes into ensure_saved_scope.
  scope.delivery_mode = DeliveryMode::Foreground;
  if (auto service = registry.target_service(); service && *service) {
    std::optional<std::string> launch_ref;
    if (const auto it = arguments.find("launch_ref"); it != arguments.end() && it->is_string())
      launch_ref = it->get<std::string>();
    auto saved = TargetService(**service).ensure_saved_scope(caller.owner, *locator, launch_ref, input->delivery_mode);
    if (!saved) return fail_with(std::move(saved.error()));
    scope = std::move(*saved);
  }
  auto outcome = execute_persistent_action_with_options(backend, caller, verification_targets(registry), *locator,
                                                        *action, *input, scope, *options);
  if (!outcome) return answer_failed(std::move(outcome.error()));
  return succeed_with(*outcome);
}

std::expected<Json, std::string> execute_persistent_action_with_options(
    const SemanticBackend& backend, const CallerRun& caller, const std::optional<TargetService>& targets,
    const SemanticLocator& locator, NativeAction action, const ExecutionInput& input, const ObservationScope& scope,
    const ActionOptions& options) {
  if (trim_white_space(locator.app_id).empty()) return std::unexpected(std::string(kLocatorAppBlank));
  // An empty id or name counts as missing. A locator with automation_id "" and neither role nor
  // name is refused, while a role alone is enough.
  const bool has_id = locator.automation_id && !locator.automation_id->empty();
  const bool has_name = locator.accessible_name && !locator.accessible_name->empty();
  if (!locator.role && !has_id && !has_name) return std::unexpected(std::string(kLocatorTooVague));

  const auto& handles = backend.handles();
  auto located = handles.source().observe_locator(locator, scope, caller.stop);
  if (!located) return std::unexpected(located.error().display());
  // The replay's read becomes the one stored space: tokens of earlier observations stop working.
  auto space = backend.store_observation(caller.owner, located->observation, std::nullopt, located->scope,
                                         std::nullopt, "");
  // Storing also derives and validates the candidate list, so a read that offers no candidates
  // ends the replay here, before anything is dispatched.
  if (!space) return std::unexpected(std::move(space.error()));
  auto candidate = handles.adapter().resolve_locator(locator, action, space->observation, input);
  if (!candidate) return std::unexpected(candidate.error().display());

  // The candidate was resolved on this same observation, so both agree on the read. This is the
  // only dispatch; what follows only judges it.
  auto outcome = execute_candidate(backend, caller, space->observation, *candidate, input);
  if (!outcome) return outcome;
  if (!options.expectation) return settle_unexpected(std::move(*outcome), *candidate, options.completion_policy);

  // Taken before verification so that a failed check still reports how far the action got.
  const DispatchState dispatched = da::dispatch_state_of(*outcome);
  auto verified = verify_expected_state(targets, backend, caller, *options.expectation, located->scope);
  if (!verified) return std::unexpected(DesktopActionError::encode(dispatched, verified.error()));
  // A missing status counts as unmet, and the error carries the whole verification result for the
  // caller to read.
  if (verified->value("status", "") != "satisfied")
    return std::unexpected(DesktopActionError::encode(dispatched, std::string(kPostconditionUnmet) + dump_compact(*verified)));
  (*outcome)["postcondition"] = std::move(*verified);
  (*outcome)["effect"] = da::enum_name(da::ActionEffect::Confirmed);
  (*outcome)["verification"] = da::enum_name(Verification::Achieved);
  (*outcome)["status"] = "executed";
  // A satisfied expectation overrides what the execution reported: an outcome with verification
  // Unknown leaves here as Achieved.
  return outcome;
}

}  // namespace velkor::semantic_desktop
