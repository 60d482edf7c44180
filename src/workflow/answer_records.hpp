/*
 * Describes, field by field, how the answer structs become JSON objects. Each record pairs a JSON
 * name with a member pointer and a codec that writes the member's type, and records nest through
 * RecC, so a record has to be defined before the one that uses it as a template argument. The two
 * codecs defined here cover values whose shape is not fixed. The record names are repeated as the
 * Written names where the commands are registered, and both places have to agree for the type
 * named in the command list to be the one described here.
 */
#pragma once
// Internal to the writers of the workflow and trace commands' answers: the descriptions (json_records.hpp
// style) of the reports, the traces and the answer records (answers.hpp), from which their JSON is
// written and the page's types of the answers are generated (record_types.hpp).

#include <string>

#include "workflow/answers.hpp"
#include "workflow/json_records.hpp"
#include "workflow/report.hpp"
#include "workflow/trace.hpp"

namespace velkor::workflow::detail {

// A value copied as it stands: what a trace holds was read from JSON, so it has a JSON form.
struct RawJsonC {
  using V = Json;
  // The value passes through with nothing checked or converted, so null stays null and nested
  // values keep their shape. The page's type is therefore `unknown`, and its code has to narrow it
  // before use.
  static Json write(const V& v) { return v; }
  static std::string ts(TsSide) { return "unknown"; }
};

// A step's attempts: a list, or an empty one where something else was kept.
struct AttemptsC {
  using V = Json;
  // Keeps the promise of the page's type below: a reader can loop over the attempts without a
  // check. A stored null or an object such as {"n":1} is written as [].
  static Json write(const V& v) { return v.is_array() ? v : Json::array(); }
  static std::string ts(TsSide) { return "Array<unknown>"; }
};

using OptStrC = OptC<StrC>;

// The optional fields are not all treated alike: `subject` is given Need and IfSet, while
// `step_id` and `field_path` take the defaults of `field`.
inline constexpr auto kDiagnosticRec = record(
    "WfValidationDiagnostic", "", field<StrC>("code", &ValidationDiagnostic::code),
    field<StrC>("severity", &ValidationDiagnostic::severity), field<StrC>("category", &ValidationDiagnostic::category),
    field<OptStrC>("step_id", &ValidationDiagnostic::step_id),
    field<OptStrC>("field_path", &ValidationDiagnostic::field_path),
    field<StrC>("detail", &ValidationDiagnostic::detail),
    field<OptStrC>("subject", &ValidationDiagnostic::subject, Need, IfSet));

// `warnings` and `errors` are plain text lists, and `diagnostics` holds the structured records. It
// alone carries Put::IfNotEmpty, so code that reads the JSON must not count on the key being
// there.
inline constexpr auto kReportRec = record(
    "WfValidationReport", "", field<BoolC>("passed", &ValidationReport::passed),
    field<ListC<StrC>>("warnings", &ValidationReport::warnings), field<ListC<StrC>>("errors", &ValidationReport::errors),
    field<ListC<RecC<kDiagnosticRec>>>("diagnostics", &ValidationReport::diagnostics, Need, Put::IfNotEmpty));

// Serves two answers: the entries of a run's `invocations` list, and the first part of a single
// invocation's object. A field added here shows up in both.
inline constexpr auto kTraceSummaryRec = record(
    "WfTraceInvocationSummary", "", field<U64C>("id", &trace::InvocationSummary::id),
    field<OptC<U64C>>("parent_id", &trace::InvocationSummary::parent_id),
    field<StrC>("workflow_id", &trace::InvocationSummary::workflow_id),
    field<StrC>("step_id", &trace::InvocationSummary::step_id),
    field<StrC>("step_name", &trace::InvocationSummary::step_name),
    field<TimeC>("started_at", &trace::InvocationSummary::started_at),
    field<OptC<TimeC>>("finished_at", &trace::InvocationSummary::finished_at),
    field<StrC>("status", &trace::InvocationSummary::status));

// What an invocation's trace holds besides its summary, whose fields come first in the same object.
inline constexpr auto kTraceDetailRec = record(
    "WfTraceInvocationDetail", "", field<RawJsonC>("definition", &trace::InvocationTrace::definition),
    field<MapC<RawJsonC>>("variables_before", &trace::InvocationTrace::variables_before),
    field<MapC<RawJsonC>>("variables_after", &trace::InvocationTrace::variables_after),
    field<RawJsonC>("inputs", &trace::InvocationTrace::inputs), field<OptStrC>("output", &trace::InvocationTrace::output),
    field<OptStrC>("error", &trace::InvocationTrace::error),
    field<AttemptsC>("attempts", &trace::InvocationTrace::attempts),
    field<OptC<RawJsonC>>("verification", &trace::InvocationTrace::verification));
// The name of the joined type, summary and detail in one object. No single record carries it, so
// it stands here on its own.
inline constexpr std::string_view kTraceInvocationName = "WfTraceInvocation";

// `invocations` lists summaries only; the definitions, variables and outputs are in the detail
// record, which is read for one invocation at a time. `finished_at`, `storage_error`, `source` and
// `error` are optional.
inline constexpr auto kTraceRunRec = record(
    "WfTraceRun", "", field<U32C>("version", &trace::RunTrace::version), field<StrC>("run_id", &trace::RunTrace::run_id),
    field<StrC>("workflow_id", &trace::RunTrace::workflow_id), field<BoolC>("debug", &trace::RunTrace::debug),
    field<StrC>("revision", &trace::RunTrace::revision), field<TimeC>("started_at", &trace::RunTrace::started_at),
    field<OptC<TimeC>>("finished_at", &trace::RunTrace::finished_at), field<StrC>("status", &trace::RunTrace::status),
    field<ListC<RecC<kTraceSummaryRec>>>("invocations", &trace::RunTrace::invocations),
    field<OptStrC>("storage_error", &trace::RunTrace::storage_error),
    field<OptC<RawJsonC>>("source", &trace::RunTrace::source), field<OptStrC>("error", &trace::RunTrace::error));

// `owner` and `workflow_id` have values only while a workflow run holds the gate.
inline constexpr auto kGateRec = record(
    "WfGateStatus", "", field<BoolC>("locked", &GateStatus::locked), field<StrC>("reason", &GateStatus::reason),
    field<OptStrC>("owner", &GateStatus::owner), field<OptStrC>("workflow_id", &GateStatus::workflow_id));

// The report is nested under its own key, in the same form that wf_validate answers at top level.
inline constexpr auto kSaveRec = record("WfSaveAnswer", "", field<BoolC>("saved", &SaveAnswer::saved),
                                        field<RecC<kReportRec>>("report", &SaveAnswer::report));

inline constexpr auto kWorkflowListRec =
    record("WorkflowList", "", field<ListC<RecC<kWorkflowRec>>>("workflows", &WorkflowList::workflows),
           field<ListC<StrC>>("scheduled", &WorkflowList::scheduled));

// `inputs` is written raw because its keys depend on the workflow; it starts as an empty object,
// so the default is {} and not null. `sensitive_inputs` is a list of strings and has no place for
// values.
inline constexpr auto kScheduleStateRec = record(
    "WfScheduleState", "", field<OptC<RecC<kScheduleRec>>>("config", &ScheduleState::config),
    field<RawJsonC>("inputs", &ScheduleState::inputs),
    field<ListC<StrC>>("sensitive_inputs", &ScheduleState::sensitive_inputs),
    field<BoolC>("eligible", &ScheduleState::eligible),
    field<OptStrC>("ineligible_reason", &ScheduleState::ineligible_reason));

// `total` belongs to the whole history and `runs` to this page, so the length of `runs` cannot
// stand in for it.
inline constexpr auto kHistoryPageRec = record(
    "WfScheduleHistoryPage", "", field<U64C>("total", &ScheduleHistoryPage::total),
    field<U64C>("page", &ScheduleHistoryPage::page), field<U64C>("page_size", &ScheduleHistoryPage::page_size),
    field<ListC<RecC<kScheduleRunRec>>>("runs", &ScheduleHistoryPage::runs));

inline constexpr auto kDebugRunRec =
    record("WfDebugRunStarted", "", field<StrC>("run_id", &DebugRunStarted::run_id));

}  // namespace velkor::workflow::detail
