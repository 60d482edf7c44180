/*
 * Answers the tools that list targets, bind one and observe it. An observe call takes one of three
 * paths: continuing an incomplete tree, paging through the stored space, or making a new read. The
 * first two depend on the space the backend currently holds and check it against the caller and
 * the clock before using it. Binding clears that space, so cursors and tokens from before a bind
 * attempt stop working.
 */
#include "semantic_desktop/target_tools.hpp"

#include <limits>

#include "semantic_desktop/arguments.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/pages.hpp"
#include "semantic_desktop/scope.hpp"
#include "tools/registry.hpp"

namespace velkor::semantic_desktop {
namespace {

tools::ToolOutcome answer(const TargetResult<Json>& outcome) {
  if (!outcome) return answer_failed(outcome.error());
  return succeed_with(*outcome);
}

std::uint64_t advanced(std::uint64_t offset, std::size_t nodes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The test subtracts from the maximum because the plain sum could wrap round to a small offset
  // and read the start of the tree again. An offset of 200 with 200 nodes gives 400; one within
  // 200 of the maximum is held there.
  return offset > kMax - nodes ? kMax : offset + nodes;
}

tools::ToolOutcome continue_tree(const SemanticBackend& backend, const Json& arguments, const CallerRun& caller,
                                 const std::string& tree_cursor) {
  auto space = backend.current_space();
  if (!space) return fail_with(std::string(kStaleForContinuation));
  // The space's own token is passed, as this path gets none from the caller separately; the one
  // inside the cursor is covered by the comparison below.
  if (auto valid = validate_space_token(*space, space->token, caller.owner, backend.handles().clock().now()); !valid) {
    return fail_with(valid.error());
  }
  const auto expected = next_tree_cursor(*space);
  // The cursor is never parsed. It must equal the one the current space would hand out, so a
  // cursor from another token or offset fails, as does one for a read that offers no continuation.
  if (!expected || *expected != tree_cursor) return fail_with(std::string(kInvalidTreeCursor));
  // The copied scope keeps its subtree and delivery mode, and only the offset moves on. It must
  // advance by the same sum that next_tree_cursor put into the cursor.
  auto scope = space->scope;
  scope.scope_offset = advanced(scope.scope_offset, space->observation.nodes.size());
  auto read = backend.observe_scoped(caller, std::nullopt, std::move(scope), space->launch_ref,
                                     optional_string(arguments, "goal").value_or(""));
  if (!read) return fail_with(read.error());
  return succeed_with(action_space_json(*read, backend.handles().clock().now()));
}

tools::ToolOutcome page_space(const SemanticBackend& backend, const Json& arguments, const CallerRun& caller,
                              const std::string& token) {
  auto space = backend.current_space();
  if (!space) return fail_with(std::string(kStaleForPaging));
  // One reading of the clock serves both the validity check and the remaining life shown on the
  // page, so the two can't disagree.
  const auto now = backend.handles().clock().now();
  if (auto valid = validate_space_token(*space, token, caller.owner, now); !valid) return fail_with(valid.error());
  const auto cursor = optional_cursor(arguments, "cursor").value_or(0);
  // An absent view, or any name other than "regions", gives the candidate page.
  const bool regions = optional_string(arguments, "view") == "regions";
  const auto limit = regions ? space->observation.nodes.size() : space->candidates.size();
  // The limit follows the chosen view, and a cursor equal to it still passes: with 20 candidates,
  // 20 is accepted and 21 refused. That also keeps cursor 0 valid for an empty list.
  if (cursor > limit) return answer_failed(std::string(kInvalidCandidateCursor));
  return succeed_with(regions ? region_page(*space, cursor) : action_space_page(*space, cursor, now));
}

}  // namespace

tools::ToolOutcome targets_list_tool(const SemanticBackend&, const tools::ToolRegistry& registry,
                                     const Json& arguments, const CallerRun& caller) {
  auto service = registry.target_service();
  if (!service) return fail_with(service.error());
  const auto query = optional_string(arguments, "query").value_or("");
  const auto cursor = optional_cursor(arguments, "cursor").value_or(0);
  // The query and cursor default to an empty string and 0, so a call without arguments asks for
  // the list from its start.
  return answer(TargetService(**service).list(caller.owner, query, cursor));
}

tools::ToolOutcome target_bind_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                    const Json& arguments, const CallerRun& caller) {
  auto service = registry.target_service();
  if (!service) return fail_with(service.error());
  const auto app_ref = required_string(arguments, "app_ref");
  if (!app_ref) return fail_with(app_ref.error());
  const auto window_ref = optional_string(arguments, "window_ref");
  const auto mode = delivery_mode(arguments);
  if (!mode) return fail_with(mode.error());
  // The outcome is held and not returned at once, so that the clearing below also runs after a
  // failed bind. Calls refused earlier, for a bad "app_ref" or mode, never reach the bind and keep
  // the current space.
  auto outcome = TargetService(**service).bind_with_delivery(caller.owner, *app_ref, window_ref, *mode);
  // No observation of an earlier target outlives a bind attempt, whatever its outcome.
  backend.clear_space();
  return answer(outcome);
}

tools::ToolOutcome semantic_observe_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                         const Json& arguments, const CallerRun& caller) {
  // The order decides when several arguments are given: a "tree_cursor" wins over an
  // "observation_token", and either one wins over the target and scope arguments, which are then
  // not read.
  if (auto tree_cursor = optional_string(arguments, "tree_cursor")) {
    return continue_tree(backend, arguments, caller, *tree_cursor);
  }
  if (auto token = optional_string(arguments, "observation_token")) return page_space(backend, arguments, caller, *token);
  const auto goal = optional_string(arguments, "goal").value_or("");
  // The scope is settled before the backend is asked to observe, so a bad mode, token or scope
  // name is refused without a read.
  auto scope = semantic_scope(registry, arguments, caller);
  if (!scope) return fail_with(scope.error());
  auto read = backend.observe_scoped(caller, std::nullopt, std::move(scope->scope), std::move(scope->launch_ref), goal);
  if (!read) return answer_failed(read.error());
  return succeed_with(action_space_json(*read, backend.handles().clock().now()));
}

}  // namespace velkor::semantic_desktop
