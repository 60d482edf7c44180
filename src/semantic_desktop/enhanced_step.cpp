/*
 * Runs one enhanced step toward a goal: it continues the goal's history, observes an action space,
 * lets the configured decision service pick a candidate and executes that pick at most once. When
 * the choice, a value or the confirmation of completion must come from the primary model, the
 * answer is an object whose status says so; refused arguments, unreadable settings and picks
 * outside the space are errors. The history and its no-progress count live in the backend's shared
 * state, so they carry over from one step to the next.
 */
#include "semantic_desktop/enhanced_step.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "config/model_registry.hpp"
#include "desktop_automation/dravik.hpp"
#include "desktop_automation/record_json.hpp"
#include "desktop_automation/sovel.hpp"
#include "semantic_desktop/arguments.hpp"
#include "semantic_desktop/candidate_execution.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/execute_tool.hpp"
#include "semantic_desktop/goal_keys.hpp"
#include "semantic_desktop/pages.hpp"
#include "semantic_desktop/scope.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;

Json decision_object(const da::Decision& decision, std::string_view provider) {
  Json j = Json::object();
  j["provider"] = provider;
  j["model"] = decision.model ? Json(*decision.model) : Json(nullptr);
  // JSON has no NaN or infinity, so a confidence that is not finite is written as null.
  j["confidence"] = decision.confidence && std::isfinite(*decision.confidence) ? Json(*decision.confidence) : Json(nullptr);
  j["usage"] = decision.usage ? da::to_json_value(*decision.usage) : Json(nullptr);
  return j;
}

// Hands the choice back as a successful answer, not an error, and includes the observed space for
// the primary model to choose from.
Json fallback(const SemanticBackend& backend, const ActionSpace& space, std::string_view reason) {
  Json j = Json::object();
  j["status"] = "needs_primary_decision";
  j["reason"] = reason;
  j["action_space"] = action_space_json(space, backend.handles().clock().now());
  return j;
}

// Range values count as well, so picking any of these three kinds ends in a request for input
// instead of an action.
bool wants_text(const da::CandidateKind& kind) {
  return std::holds_alternative<da::kind::SetValue>(kind) || std::holds_alternative<da::kind::SetSecret>(kind) ||
         std::holds_alternative<da::kind::SetRangeValue>(kind);
}

// The configured decision service, built for this one step, with its name and its fall-back switch.
struct ChosenService {
  std::unique_ptr<da::DecisionProvider> provider;
  // Set from string literals only, so the view stays valid for as long as the service is used.
  std::string_view name;
  bool fallback = true;
};

// Has three results: an error when the client cannot be built, an empty optional when no backend
// is configured, and otherwise the service. A client that cannot be built is an error even with
// the fall-back switch on, because that switch is consulted only after a failed choice.
std::expected<std::optional<ChosenService>, std::string> decision_service(const config::ModelRegistry& registry,
                                                                          const Clock* clock) {
  const auto backend = registry.decision_backend();
  if (!backend) return std::optional<ChosenService>();
  const da::TransportOptions transport{.clock = clock};
  if (*backend == config::DecisionBackend::Dravik) {
    auto client = da::DravikClient::from_config(registry.dravik, transport);
    if (!client) return std::unexpected(client.error().display());
    return ChosenService{std::make_unique<da::DravikClient>(std::move(*client)), "dravik",
                         registry.dravik.fallback_to_primary_model};
  }
  auto client = da::SovelClient::from_config(da::SovelClientSettings::from(registry.sovel), transport);
  if (!client) return std::unexpected(client.error().display());
  return ChosenService{std::make_unique<da::SovelClient>(std::move(*client)), "sovel",
                       registry.sovel.fallback_to_primary_model};
}

}  // namespace

std::expected<Json, std::string> apply_enhanced_decision(da::Decision decision, const SemanticBackend& backend,
                                                         const CallerRun& caller, const ActionSpace& space,
                                                         std::string_view provider) {
  // The space is checked against its own token, so what is left to test is the caller's owner and
  // the time, which has moved on while the service was choosing.
  if (auto valid = validate_space_token(space, space.token, caller.owner, backend.handles().clock().now()); !valid)
    return std::unexpected(valid.error());
  const Json decided = decision_object(decision, provider);

  // Tested before the lookup, because this id stands for handing the decision back and need not
  // belong to a candidate.
  if (decision.candidate_id == kPrimaryDecisionId) {
    Json j = Json::object();
    j["status"] = "needs_primary_decision";
    j["reason"] = kHandBackReason;
    j["action_space"] = action_space_json(space, backend.handles().clock().now());
    j["decision"] = decided;
    return j;
  }
  // The service may answer an id that was not offered. That is an error whatever the fall-back
  // switch says, and nothing is executed.
  const auto candidate = std::ranges::find(space.candidates, decision.candidate_id, &ActionCandidate::id);
  if (candidate == space.candidates.end()) return std::unexpected(std::string(kOutsideCandidates));

  // The text of a value never comes from the decision service: the primary model supplies it with the
  // same token, which stays valid.
  if (wants_text(candidate->kind)) {
    Json j = Json::object();
    j["status"] = "needs_input_value";
    j["reason"] = kInputValueReason;
    j["observation_token"] = space.token;
    j["candidate_id"] = candidate->id;
    j["description"] = candidate->public_description;
    j["decision"] = decided;
    return j;
  }
  // A proposed end executes nothing. The stored space is dropped and the primary model is asked to
  // judge whether the goal is reached, so going on takes a new observation.
  if (std::holds_alternative<da::kind::Done>(candidate->kind)) {
    backend.clear_space();
    Json j = Json::object();
    j["status"] = "needs_primary_completion_check";
    j["reason"] = kProposedDoneReason;
    j["candidate_id"] = candidate->id;
    j["decision"] = decided;
    return j;
  }

  // Only the delivery mode is filled in; the kinds that need a value have already returned above.
  ExecutionInput input;
  input.delivery_mode = space.scope.delivery_mode;
  auto outcome = execute_candidate(backend, caller, space.observation, *candidate, input, decided);
  // An error skips the completion and is returned unchanged.
  if (outcome) complete_outcome(backend, space, *candidate, *outcome);
  return outcome;
}

tools::ToolOutcome agent_step_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                   const Json& arguments, const CallerRun& caller) {
  if (!registry.enhanced_mode()) return fail_with(std::string(kEnhancedModeOff));
  auto goal = required_string(arguments, "goal");
  if (!goal) return fail_with(std::move(goal.error()));
  auto scope = semantic_scope(registry, arguments, caller);
  if (!scope) return fail_with(std::move(scope.error()));
  auto answer = execute_dravik_step(backend, caller, std::move(scope->scope), std::move(scope->launch_ref), *goal);
  // Errors of the step may be encoded desktop action errors from the execution, so they go through
  // answer_failed rather than the fail_with used for refused arguments.
  if (!answer) return answer_failed(std::move(answer.error()));
  return succeed_with(*answer);
}

std::expected<Json, std::string> execute_dravik_step(const SemanticBackend& backend, const CallerRun& caller,
                                                     ObservationScope scope, std::optional<std::string> launch_ref,
                                                     const std::string& goal) {
  // Must precede the observation, which is made under the goal key returned here. For a continuing
  // owner that can be the key of an earlier wording of the goal.
  auto episode = backend.begin_enhanced_step(caller.owner, goal);
  auto space = backend.observe_scoped(caller, episode.goal_key, std::move(scope), std::move(launch_ref), goal);
  if (!space) return std::unexpected(std::move(space.error()));

  // The lock lasts for this statement only, so it is not held while the service is choosing. The
  // count is read after the episode has begun, so a restarted history reads as 0.
  const std::uint32_t without_progress = backend.handles().enhanced_state().lock()->no_progress_count;
  // The limit itself still passes: were it 2, counts 1 and 2 would go on and 3 would hand back.
  // The step ends here before the settings are loaded or the service is asked.
  if (without_progress > kMaxStepsWithoutProgress) return fallback(backend, *space, kNoProgressReason);

  auto settings = backend.handles().load_model_registry();
  if (!settings) return std::unexpected(std::string(kConfigUnreadable) + settings.error().to_string());
  // The history passed along was taken when the step began, so it ends with the previous recorded
  // result.
  da::DecisionInput input{.goal = goal,
                          .observation = space->observation,
                          .candidates = decision_candidates(*space),
                          .recent = std::move(episode.recent_actions)};
  auto service = decision_service(*settings, backend.handles().decision_clock());
  if (!service) return std::unexpected(std::move(service.error()));
  if (!*service) return fallback(backend, *space, kNoServiceReason);

  const ChosenService& chosen = **service;
  auto decision = chosen.provider->choose(std::move(input), caller.stop);
  if (!decision) {
    // With the fall-back switch off the failure reaches the caller as an error; with it on, it is
    // logged and the primary model gets the space that was already observed.
    if (!chosen.fallback) return std::unexpected(std::string(kDecisionFailed) + decision.error().display());
    VLOG_WARN("Enhanced semantic choice failed; falling back to primary model (provider={}, error={})", chosen.name,
              decision.error().display());
    return fallback(backend, *space, kServiceDownReason);
  }
  return apply_enhanced_decision(std::move(*decision), backend, caller, *space, chosen.name);
}

}  // namespace velkor::semantic_desktop
