#pragma once
// The descriptions of what the user's answers to a running agent give back to the pages: the details of a
// pending approval (get_pending_details) and the outcome of a tool run by hand (execute_tool). Written and
// typed for the pages from here. Include from .cpp files (and the page type generator).

#include <string>

#include "agent/pending_requests.hpp"
#include "core/json_fields.hpp"

namespace velkor::app::interaction {

// A tool run by hand, as the page receives it: the tool's text output, and the tool's own words of its
// failure (both empty when absent). A record of the page's protocol, not an error value: the command's own
// refusals travel as its error.
struct ManualToolRun {
  bool success = false;
  std::string output;
  std::string failure_text;
};

namespace interaction_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kApprovalRec = record<agent::PendingApproval>(
    "PendingApprovalDetails", "", field<Text>("action_id", &agent::PendingApproval::action_id),
    field<Text>("title", &agent::PendingApproval::title),
    field<Text>("content", &agent::PendingApproval::content),
    field<Text>("kind", &agent::PendingApproval::kind),
    field<AnyJson>("metadata", &agent::PendingApproval::metadata));

inline constexpr auto kToolRunRec =
    record<ManualToolRun>("ManualToolRun", "", field<Flag>("success", &ManualToolRun::success),
                          field<Text>("output", &ManualToolRun::output), field<Text>("error", &ManualToolRun::failure_text));

}  // namespace interaction_fields

}  // namespace velkor::app::interaction
