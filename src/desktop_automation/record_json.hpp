#pragma once
// The written JSON forms of the semantic records: members in declaration order, optional members left out
// or written as null as each record's form says, enumerations as their value names.

#include <string>

#include "desktop_automation/outcome.hpp"
#include "desktop_automation/types.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_automation {

template <typename E>
Json enum_json(E value) {
  return Json(std::string(enum_name(value)));
}

Json to_json_value(const SemanticContext& c);
Json to_json_value(const SemanticLocator& l);
Json to_json_value(const AppIdentity& a);
Json to_json_value(const WindowIdentity& w);
Json to_json_value(const Predicate& p);
Json to_json_value(const CandidateKind& k);  // {"type": name, then the variant's own members}
Json to_json_value(const ActionCandidate& c);
Json to_json_value(const ActionReceipt& r);
Json to_json_value(const DecisionUsage& u);
Json to_json_value(const DesktopActionError& e);

// Compact JSON text of the record (the desktop action error's text form after its prefix).
std::string write_compact(const DesktopActionError& e);

}  // namespace velkor::desktop_automation
