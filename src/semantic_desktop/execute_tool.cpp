#include "semantic_desktop/execute_tool.hpp"

#include <algorithm>

#include "desktop_automation/record_readers.hpp"
#include "semantic_desktop/arguments.hpp"
#include "semantic_desktop/candidate_execution.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/execution_input.hpp"
#include "semantic_desktop/workflow_step.hpp"

namespace velkor::semantic_desktop {

namespace da = desktop_automation;

tools::ToolOutcome semantic_execute_tool(const SemanticBackend& backend, const tools::ToolRegistry&,
                                         const Json& arguments, const CallerRun& caller) {
  auto token = required_string(arguments, "observation_token");
  if (!token) return fail_with(token.error());
  auto candidate_id = required_string(arguments, "candidate_id");
  if (!candidate_id) return fail_with(candidate_id.error());
  auto input = execution_input(arguments);
  if (!input) return fail_with(input.error());
  // Without a mode of its own the action goes out the way the observation was read.
  if (!arguments.contains("delivery_mode")) {
    if (const auto space = backend.current_space()) input->delivery_mode = space->scope.delivery_mode;
  }
  auto outcome = execute_cached_candidate(backend, caller, *token, *candidate_id, *input);
  if (!outcome) return answer_failed(std::move(outcome.error()));
  return succeed_with(*outcome);
}

std::expected<Json, std::string> execute_cached_candidate(const SemanticBackend& backend, const CallerRun& caller,
                                                          std::string_view token, std::string_view candidate_id,
                                                          const ExecutionInput& input) {
  const auto space = backend.current_space();
  if (!space) return std::unexpected(std::string(kNothingToExecute));
  if (auto valid = validate_space_token(*space, token, caller.owner, backend.handles().clock().now()); !valid)
    return std::unexpected(valid.error());
  const auto candidate = std::ranges::find(space->candidates, candidate_id, &ActionCandidate::id);
  if (candidate == space->candidates.end()) return std::unexpected(std::string(kCandidateNotLatest));

  auto outcome = execute_candidate(backend, caller, space->observation, *candidate, input);
  if (outcome) complete_outcome(backend, *space, *candidate, *outcome);
  return outcome;
}

void complete_outcome(const SemanticBackend& backend, const ActionSpace& space, const ActionCandidate& candidate,
                      Json& outcome) {
  outcome["workflow_step"] = workflow_step(space, candidate);
  if (space.goal_key && outcome.contains("verification")) {
    if (auto verdict = da::read_enum_value<da::Verification>(outcome.at("verification")))
      backend.record_enhanced_result(*space.goal_key, candidate, *verdict);
  }
}

}  // namespace velkor::semantic_desktop
