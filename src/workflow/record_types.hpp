#pragma once
// The page's TypeScript types of the workflow records, written from the same descriptions the readers and
// the writer follow (json_records.hpp): for each record `X` as the program writes it and `XInput` as it
// reads it. Header-only, for the build-time type generator; nothing in the program includes it.

#include <string>
#include <string_view>

#include "workflow/answer_records.hpp"
#include "workflow/json_records.hpp"

namespace velkor::workflow {

namespace detail {

using TsWorkflowRecords =
    records::TsInterfaces<kWorkflowRec, kStepRec, kScheduleRec, kInputRec, kRunRec, kStepRunRec, kSummaryRec,
                          kScheduleRunRec, kChatRec, kForEachRec, kLoopRec, kIfRec, kAssertRec, kScriptRec, kMcpRec>;

// The answers of the workflow and trace commands, as the program writes them (nothing reads them).
using TsAnswerRecords =
    records::TsInterfaces<kDiagnosticRec, kReportRec, kTraceSummaryRec, kTraceDetailRec, kTraceRunRec, kGateRec,
                          kSaveRec, kWorkflowListRec, kScheduleStateRec, kHistoryPageRec, kDebugRunRec>;

}  // namespace detail

// Whether `name` is a described record, whose types record_types_ts writes.
inline bool is_described_record(std::string_view name) {
  return detail::TsWorkflowRecords::has(name) || detail::TsAnswerRecords::has(name) ||
         name == detail::kTraceInvocationName;
}

// The interfaces, and the kinds of a step's action (`do` holds one of them or, as a custom action, any value).
// They refer to JsonRecord, which the including file defines.
inline std::string record_types_ts() {
  using detail::ActionKinds;
  using detail::TsSide;
  return "/** The workflow records: `X` as the program writes it, `XInput` as it reads it. */\n" +
         detail::TsWorkflowRecords::text(false) + "export type WorkflowActionKind =\n  | " +
         ActionKinds::ts(TsSide::Out) + ";\nexport type WorkflowActionKindInput =\n  | " +
         ActionKinds::ts(TsSide::In) + ";\n" +
         "/** The answers of the workflow and trace commands. */\n" + detail::TsAnswerRecords::text(true) +
         "export type " + std::string(detail::kTraceInvocationName) + " = " +
         detail::ts_name<detail::kTraceSummaryRec>(TsSide::Out) + " & " +
         detail::ts_name<detail::kTraceDetailRec>(TsSide::Out) + ";\n";
}

}  // namespace velkor::workflow
