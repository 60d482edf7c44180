/*
 * Finds one candidate by id in the stored action space and answers it together with the workflow
 * step built from it. The checks run in a fixed order: both arguments, the presence of a space,
 * its token, and last the id, so an id is never looked up in a space the caller's token does not
 * match.
 */
#include "semantic_desktop/candidate_tool.hpp"

#include <algorithm>

#include "desktop_automation/record_json.hpp"
#include "semantic_desktop/arguments.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/workflow_step.hpp"

namespace velkor::semantic_desktop {

tools::ToolOutcome semantic_candidate_tool(const SemanticBackend& backend, const tools::ToolRegistry&,
                                           const Json& arguments, const CallerRun& caller) {
  auto token = required_string(arguments, "observation_token");
  if (!token) return fail_with(token.error());
  auto candidate_id = required_string(arguments, "candidate_id");
  if (!candidate_id) return fail_with(candidate_id.error());

  const auto space = backend.current_space();
  if (!space) return fail_with(std::string(kNoLatestObservation));
  if (auto valid = validate_space_token(*space, *token, caller.owner, backend.handles().clock().now()); !valid)
    return fail_with(valid.error());
  // Ids are searched within this one space, so the token check above has to come first.
  const auto candidate = std::ranges::find(space->candidates, *candidate_id, &ActionCandidate::id);
  if (candidate == space->candidates.end()) return fail_with(std::string(kCandidateNotInObservation));

  Json answer = Json::object();
  answer["observation_token"] = *token;
  answer["candidate"] = desktop_automation::to_json_value(*candidate);
  answer["workflow_step"] = workflow_step(*space, *candidate);
  return succeed_with(answer);
}

}  // namespace velkor::semantic_desktop
