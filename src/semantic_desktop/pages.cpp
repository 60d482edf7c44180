#include "semantic_desktop/pages.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "desktop_automation/record_json.hpp"
#include "utils/utf8.hpp"

namespace velkor::semantic_desktop {
namespace {

using desktop_automation::ActionCandidate;
using desktop_automation::enum_json;
using desktop_automation::to_json_value;

bool is_control(const ActionCandidate& candidate) {
  return std::holds_alternative<desktop_automation::kind::Done>(candidate.kind) ||
         std::holds_alternative<desktop_automation::kind::AskUser>(candidate.kind) ||
         std::holds_alternative<desktop_automation::kind::CannotProceed>(candidate.kind);
}

Json observation_facts(const desktop_automation::Observation& observation) {
  Json facts = Json::object();
  facts["revision"] = observation.revision;
  facts["app"] = to_json_value(observation.app);
  facts["window"] = to_json_value(observation.window);
  facts["element_count"] = observation.nodes.size();
  facts["captured_at_ms"] = observation.source_stamp;
  facts["truncated"] = observation.incomplete;
  return facts;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json candidate_summary(const ActionCandidate& candidate) {
  Json summary = Json::object();
  summary["id"] = candidate.id;
  summary["kind"] = to_json_value(candidate.kind);
  summary["description"] = std::string(take_chars(candidate.public_description, kSummaryDescriptionChars));
  summary["risk"] = enum_json(candidate.local_risk);
  summary["target"] = optional_text(candidate.target);
  return summary;
}

std::uint64_t expires_in_ms(const ActionSpace& space, Clock::Steady::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLife - (now - space.created_at));
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

std::optional<std::string> next_tree_cursor(const ActionSpace& space) {
  const auto nodes = space.observation.nodes.size();
  if (!space.observation.incomplete || nodes < kTreeContinuationNodes) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t offset = space.scope.scope_offset > kMax - nodes ? kMax : space.scope.scope_offset + nodes;
  return space.token + ":tree:" + std::to_string(offset);
}

Json action_space_page(const ActionSpace& space, std::uint64_t cursor, Clock::Steady::time_point now) {
  Json page = Json::object();
  page["observation_token"] = space.token;
  page["tree_incomplete"] = space.observation.incomplete;
  page["next_tree_cursor"] = optional_text(next_tree_cursor(space));
  page["expires_in_ms"] = expires_in_ms(space, now);
  page["observation"] = observation_facts(space.observation);
  page["candidate_count"] = space.candidates.size();
  page["cursor"] = cursor;
  page["next_cursor"] = nullptr;
  page["candidates"] = Json::array();
  Json controls = Json::array();
  for (const ActionCandidate& candidate : space.candidates) {
    if (is_control(candidate)) controls.push_back(candidate_summary(candidate));
  }
  page["control_candidates"] = std::move(controls);
  page["details_tool"] = "desktop_semantic_candidate";
  page["region_count"] = space.observation.nodes.size();
  Json params = Json::object();
  params["observation_token"] = space.token;
  params["view"] = "regions";
  params["cursor"] = 0;
  Json query = Json::object();
  query["tool"] = "desktop_semantic_observe";
  query["params"] = std::move(params);
  page["regions_query"] = std::move(query);

  const std::uint64_t count = space.candidates.size();
  const std::uint64_t start = std::min(cursor, count);
  std::uint64_t next = start + kPageCandidates;
  Json& shown = page["candidates"];
  for (std::uint64_t i = 0; i < kPageCandidates; ++i) {
    const std::uint64_t index = start + i;
    if (index >= count) {
      next = index;
      break;
    }
    shown.push_back(candidate_summary(space.candidates[index]));
    // Measured again after each entry: the page as written so far, with no next cursor yet. The first
    // candidate of a page stays even when it alone passes the budget, so every page moves forward.
    if (index > cursor && char_count(dump_compact(page)) > kPageCharacterBudget) {
      shown.erase(shown.size() - 1);
      next = index;
      break;
    }
  }
  if (next < count) page["next_cursor"] = next;
  page["remaining_count"] = next < count ? count - next : 0;
  return page;
}

Json action_space_json(const ActionSpace& space, Clock::Steady::time_point now) {
  return action_space_page(space, 0, now);
}

Json region_page(const ActionSpace& space, std::uint64_t cursor) {
  const auto& nodes = space.observation.nodes;
  const std::uint64_t count = nodes.size();
  Json page = Json::object();
  page["observation_token"] = space.token;
  page["view"] = "regions";
  page["region_count"] = count;
  page["cursor"] = cursor;
  page["next_cursor"] = cursor < count && count - cursor > kPageRegions ? Json(cursor + kPageRegions) : Json(nullptr);
  Json regions = Json::array();
  for (std::uint64_t index = cursor; index < count && index - cursor < kPageRegions; ++index) {
    const auto& node = nodes[index];
    Json entry = Json::object();
    entry["subtree_id"] = node.id;
    entry["role"] = enum_json(node.role);
    entry["name"] = node.accessible_name ? Json(std::string(take_chars(*node.accessible_name, kRegionNameChars)))
                                         : Json(nullptr);
    regions.push_back(std::move(entry));
  }
  page["regions"] = std::move(regions);
  page["hint"] = kRegionHint;
  return page;
}

}  // namespace velkor::semantic_desktop
