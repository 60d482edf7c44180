// The answers of the workflow and trace commands are written from their descriptions, which give the page
// their types: the JSON of each (key order, null against left out) is pinned, and so are a few of the types.

#include <gtest/gtest.h>

#include <string>

#include "workflow/answers.hpp"
#include "workflow/json_read.hpp"
#include "workflow/record_types.hpp"
#include "workflow/trace.hpp"

namespace velkor::workflow {
namespace {

// The text must be a time that parses, since the result is dereferenced without a test; the
// callers pass literals in UTC.
Timestamp timestamp_of(std::string_view text) { return *parse_timestamp(text); }

// Builds one filled value of each larger answer, then compares their written text, beside the
// default values of some, with the exact JSON expected.
TEST(WorkflowAnswers, EachRecordIsWrittenInItsDescribedForm) {
  ValidationReport report;
  report.passed = false;
  report.errors = {"bad"};
  // The first diagnostic has all seven fields, the second leaves three empty, and these are not
  // written alike: `step_id` and `field_path` become null, while an empty `subject` drops its key.
  report.diagnostics = {{"unknown_tool", "error", "tools", "s1", "/do/tool", "bad", "t"},
                        {"validation", "warning", "structure", {}, {}, "w", {}}};
  // Serves three rows: on its own, inside `inv` and in the list of `run`. The empty `finished_at`
  // of a call still running is written as null, not left out.
  trace::InvocationSummary call{7, 3, "flow", "s1", "Step", timestamp_of("2026-01-02T03:04:05Z"), {}, "running"};
  // The call's fields are written flat, ahead of `definition`, not nested under a key of their
  // own. The 5 stands in the place of `attempts`: it is no array, and the row expects `[]` for it.
  trace::InvocationTrace inv{call, Json{{"tool", "t"}}, {{"a", 1}}, {}, Json::object(), "out", {}, Json(5), {}};
  // `version`, `debug` and the two error fields are not set here, so the row for this run also
  // pins their defaults: 1, false, null and null.
  trace::RunTrace run;
  run.run_id = "r";
  run.workflow_id = "flow";
  run.revision = "abc";
  run.started_at = timestamp_of("2026-01-02T03:04:05Z");
  run.finished_at = timestamp_of("2026-01-02T03:04:06Z");
  run.status = "success";
  run.invocations = {call};
  run.source = Json{{"kind", "canvas"}};
  // `enabled` is not given, so the `true` in the expected text is the default of the
  // configuration.
  ScheduleState schedule{ScheduleConfig{.cron = "0 9 * * *", .timezone = "UTC"}, Json{{"n", 2}}, {"key"}, false,
                         "has a wait step"};

  // `written` is converted while the table is built; `json` is the whole expected text, without
  // spaces between its parts.
  struct Row {
    Json written;
    const char* json;
  };
  // Adjacent literals join into one string, so a row's text may be split anywhere. Default values
  // stand beside filled ones to show what emptiness looks like: a report keeps its empty
  // `warnings` and `errors` but loses `diagnostics` altogether.
  const Row rows[] = {
      {to_value(report),
       R"({"passed":false,"warnings":[],"errors":["bad"],"diagnostics":[)"
       R"({"code":"unknown_tool","severity":"error","category":"tools","step_id":"s1","field_path":"/do/tool","detail":"bad","subject":"t"},)"
       R"({"code":"validation","severity":"warning","category":"structure","step_id":null,"field_path":null,"detail":"w"}]})"},
      {to_value(ValidationReport{}), R"({"passed":true,"warnings":[],"errors":[]})"},
      {to_value(SaveAnswer{true, {}}), R"({"saved":true,"report":{"passed":true,"warnings":[],"errors":[]}})"},
      {to_value(GateStatus{true, "workflow", "window", "flow"}),
       R"({"locked":true,"reason":"workflow","owner":"window","workflow_id":"flow"})"},
      {to_value(GateStatus{false, "idle", {}, {}}), R"({"locked":false,"reason":"idle","owner":null,"workflow_id":null})"},
      {to_value(schedule),
       R"({"config":{"cron":"0 9 * * *","timezone":"UTC","enabled":true},"inputs":{"n":2},"sensitive_inputs":["key"],)"
       R"("eligible":false,"ineligible_reason":"has a wait step"})"},
      {to_value(ScheduleState{}),
       R"({"config":null,"inputs":{},"sensitive_inputs":[],"eligible":false,"ineligible_reason":null})"},
      {to_value(ScheduleHistoryPage{3, 1, 2, {}}), R"({"total":3,"page":1,"page_size":2,"runs":[]})"},
      {to_value(DebugRunStarted{"d1"}), R"({"run_id":"d1"})"},
      {to_value(WorkflowList{}), R"({"workflows":[],"scheduled":[]})"},
      {trace::to_value(call),
       R"({"id":7,"parent_id":3,"workflow_id":"flow","step_id":"s1","step_name":"Step",)"
       R"("started_at":"2026-01-02T03:04:05Z","finished_at":null,"status":"running"})"},
      {trace::to_value(inv),
       R"({"id":7,"parent_id":3,"workflow_id":"flow","step_id":"s1","step_name":"Step",)"
       R"("started_at":"2026-01-02T03:04:05Z","finished_at":null,"status":"running","definition":{"tool":"t"},)"
       R"("variables_before":{"a":1},"variables_after":{},"inputs":{},"output":"out","error":null,"attempts":[],)"
       R"("verification":null})"},
      {trace::to_value(run),
       R"({"version":1,"run_id":"r","workflow_id":"flow","debug":false,"revision":"abc",)"
       R"("started_at":"2026-01-02T03:04:05Z","finished_at":"2026-01-02T03:04:06Z","status":"success","invocations":[)"
       R"({"id":7,"parent_id":3,"workflow_id":"flow","step_id":"s1","step_name":"Step",)"
       R"("started_at":"2026-01-02T03:04:05Z","finished_at":null,"status":"running"}],)"
       R"("storage_error":null,"source":{"kind":"canvas"},"error":null})"},
  };
  // Text is compared, not parsed values, so a changed key order or a null in place of a missing
  // key fails the row.
  for (const auto& r : rows) EXPECT_EQ(dump_compact(r.written), r.json);
}

// What the page's types say of a few answers, as the writer gives them.
TEST(WorkflowAnswers, ThePageTypesFollowTheDescriptions) {
  const std::string ts = record_types_ts();
  // Three declarations, the first two split over two literals. Each runs to its newline, so a
  // member added at the end fails too. `diagnostics?` matches the key that is left out when empty,
  // `string | null` the keys that are written even without a value.
  for (const char* line : {
           "export interface WfGateStatus { locked: boolean; reason: string; owner: string | null; workflow_id: "
           "string | null }\n",
           "export interface WfValidationReport { passed: boolean; warnings: Array<string>; errors: Array<string>; "
           "diagnostics?: Array<WfValidationDiagnostic> }\n",
           "export type WfTraceInvocation = WfTraceInvocationSummary & WfTraceInvocationDetail;\n",
       }) {
    EXPECT_NE(ts.find(line), std::string::npos) << line;
  }
  // Only the start of the declaration is searched for, so it would be found whatever its members
  // were.
  EXPECT_EQ(ts.find("export interface WfGateStatusInput"), std::string::npos) << "nothing reads an answer";
}

}  // namespace
}  // namespace velkor::workflow
