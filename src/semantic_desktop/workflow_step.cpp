/*
 * Turns a recorded candidate into a replayable tool call, and compares a wanted locator with a
 * node's locator field by field.
 */
#include "semantic_desktop/workflow_step.hpp"

#include "desktop_automation/record_json.hpp"
#include "semantic_desktop/definitions.hpp"

namespace velkor::semantic_desktop {

namespace da = desktop_automation;

Json workflow_step(const ActionSpace& space, const da::ActionCandidate& candidate) {
  const auto recorded = space.locators.find(candidate.id);
  // The action is dereferenced below, so a locator without one is turned away here.
  if (recorded == space.locators.end() || !recorded->second.supported_action) return nullptr;
  const SemanticLocator& locator = recorded->second;

  Json params = Json::object();
  params["locator"] = da::to_json_value(locator);
  params["action"] = da::enum_json(*locator.supported_action);
  params["delivery_mode"] = da::enum_json(da::DeliveryMode::Auto);
  if (space.launch_ref) params["launch_ref"] = *space.launch_ref;
  // Only these two kinds add parameters of their own; for the others, locator and action say
  // everything.
  if (const auto* set = std::get_if<da::kind::SetChecked>(&candidate.kind)) {
    params["checked"] = set->checked;
  } else if (const auto* scroll = std::get_if<da::kind::Scroll>(&candidate.kind)) {
    params["direction"] = da::enum_json(scroll->direction);
    params["amount"] = da::enum_json(scroll->amount);
  }
  Json step = Json::object();
  step["tool"] = std::string(kSemanticActionTool);
  step["params"] = std::move(params);
  return step;
}

bool locator_matches(const SemanticLocator& wanted, const SemanticLocator& node) {
  if (wanted.app_id != node.app_id) return false;
  // An unset wanted field accepts anything, but a set one also rejects a node that lacks it.
  if (wanted.role && wanted.role != node.role) return false;
  if (wanted.automation_id && wanted.automation_id != node.automation_id) return false;
  if (wanted.accessible_name && wanted.accessible_name != node.accessible_name) return false;
  // The chain must be equal as a whole: wanting A, B does not match a node whose chain is only B.
  return wanted.ancestor_chain.empty() || wanted.ancestor_chain == node.ancestor_chain;
}

}  // namespace velkor::semantic_desktop
