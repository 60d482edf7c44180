/*
 * Gives each answer struct its to_value by pairing it with its record. The overloads sit in the
 * structs' own namespace because the Written template's to_json finds them there by
 * argument-dependent lookup.
 */
#include "workflow/answers.hpp"

#include "workflow/answer_records.hpp"

namespace velkor::workflow {

Json to_value(const GateStatus& g) { return detail::write_record<detail::kGateRec>(g); }
Json to_value(const SaveAnswer& a) { return detail::write_record<detail::kSaveRec>(a); }
Json to_value(const WorkflowList& l) { return detail::write_record<detail::kWorkflowListRec>(l); }
Json to_value(const ScheduleState& s) { return detail::write_record<detail::kScheduleStateRec>(s); }
Json to_value(const ScheduleHistoryPage& p) { return detail::write_record<detail::kHistoryPageRec>(p); }
Json to_value(const DebugRunStarted& d) { return detail::write_record<detail::kDebugRunRec>(d); }

}  // namespace velkor::workflow
