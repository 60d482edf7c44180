/*
 * Builds JSON objects from the semantic records, one overload per record, with larger records
 * calling the overloads of their parts. An empty optional is either skipped through put_present or
 * written as null, a choice made member by member. Enumerations go out as their names, the form
 * the readers accept back. The desktop action error also gets a compact text form, the part that
 * follows its prefix.
 */
#include "desktop_automation/record_json.hpp"

#include "utils/overloaded.hpp"

namespace velkor::desktop_automation {
namespace {

template <typename T>
void put_present(Json& j, const char* name, const std::optional<T>& value) {
  // The test is on the optional, not on the value inside, so a present false, 0 or empty string is
  // still written.
  if (!value) return;
  if constexpr (std::is_enum_v<T>) {
    j[name] = enum_json(*value);
  } else {
    j[name] = *value;
  }
}

Json predicate_list(const std::vector<Predicate>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(to_json_value(p));
  return out;
}

}  // namespace

Json to_json_value(const SemanticContext& c) {
  Json j = Json::object();
  put_present(j, "role", c.role);
  put_present(j, "automation_id", c.automation_id);
  put_present(j, "accessible_name", c.accessible_name);
  return j;
}

Json to_json_value(const SemanticLocator& l) {
  Json j = Json::object();
  j["app_id"] = l.app_id;
  put_present(j, "window_id", l.window_id);
  put_present(j, "window_title", l.window_title);
  put_present(j, "role", l.role);
  put_present(j, "automation_id", l.automation_id);
  put_present(j, "accessible_name", l.accessible_name);
  // An empty chain is left out, which the locator reader allows because the field is optional
  // there.
  if (!l.ancestor_chain.empty()) {
    Json chain = Json::array();
    for (const auto& c : l.ancestor_chain) chain.push_back(to_json_value(c));
    j["ancestor_chain"] = std::move(chain);
  }
  put_present(j, "supported_action", l.supported_action);
  put_present(j, "ordinal_hint", l.ordinal_hint);
  return j;
}

Json to_json_value(const AppIdentity& a) { return Json{{"id", a.id}, {"display_name", a.display_name}}; }

Json to_json_value(const WindowIdentity& w) { return Json{{"id", w.id}, {"title", w.title}}; }

Json to_json_value(const Predicate& p) {
  Json args = Json::object();
  for (const auto& [k, v] : p.arguments) args[k] = v;  // std::map: byte order of the keys
  return Json{{"name", p.name}, {"arguments", std::move(args)}};
}

Json to_json_value(const CandidateKind& k) {
  Json j = Json::object();
  j["type"] = std::string(kind_name(k));
  // The catch-all at the end takes the kinds that write nothing beyond their type. A kind that
  // gains members needs its own lambda here, since the catch-all would still compile and drop
  // them.
  std::visit(Overloaded{[&](const kind::LaunchKnownApp& v) { j["app_id"] = v.app_id; },
                        [&](const kind::SetChecked& v) { j["checked"] = v.checked; },
                        [&](const kind::SetRangeValue& v) { j["slot_id"] = v.slot_id; },
                        [&](const kind::SetValue& v) { j["slot_id"] = v.slot_id; },
                        [&](const kind::SetSecret& v) { j["slot_id"] = v.slot_id; },
                        [&](const kind::PressKey& v) { j["key"] = enum_json(v.key); },
                        [&](const kind::Scroll& v) {
                          j["direction"] = enum_json(v.direction);
                          j["amount"] = enum_json(v.amount);
                        },
                        [&](const kind::Wait& v) { j["milliseconds"] = v.milliseconds; },
                        [](const auto&) {}},
             k);
  return j;
}

Json to_json_value(const ActionCandidate& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["observation_revision"] = c.observation_revision;
  // Written as null when there is no target, so the member is present either way; put_present
  // would leave it out.
  j["target"] = c.target ? Json(*c.target) : Json(nullptr);
  j["kind"] = to_json_value(c.kind);
  j["public_description"] = c.public_description;
  j["local_risk"] = enum_json(c.local_risk);
  j["preconditions"] = predicate_list(c.preconditions);
  j["expected_effects"] = predicate_list(c.expected_effects);
  return j;
}

Json to_json_value(const ActionReceipt& r) {
  Json j = Json::object();
  j["candidate_id"] = r.candidate_id;
  j["dispatched"] = enum_json(r.dispatched);
  put_present(j, "delivery_mode", r.delivery_mode);
  // Two rules meet in this record: delivery_mode disappears when empty, detail stays as null.
  j["detail"] = r.detail ? Json(*r.detail) : Json(nullptr);
  return j;
}

Json to_json_value(const DecisionUsage& u) {
  return Json{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}};
}

Json to_json_value(const DesktopActionError& e) {
  Json j = Json::object();
  // These names are the ones read_desktop_action_error looks up. Renaming one here alone breaks
  // decode(): a required one ends in a missing field error, and retry_allowed would be ignored as
  // an unknown member.
  j["dispatch_state"] = enum_json(e.dispatch_state);
  j["effect"] = enum_json(e.effect);
  j["message"] = e.message;
  put_present(j, "retry_allowed", e.retry_allowed);
  return j;
}

std::string write_compact(const DesktopActionError& e) { return dump_compact(to_json_value(e)); }

}  // namespace velkor::desktop_automation
