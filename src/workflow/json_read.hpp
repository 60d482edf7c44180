#pragma once
// Readers of every workflow record from JSON text (workflow.json, index.json, schedule_runs.json) and
// from an in-memory JSON value (command arguments). They accept a record as an object or as an array of
// its field values, skip unknown keys, refuse a repeated known key, and stop at the first error with a
// fixed message; from text the message ends with " at line L column C". The text readers work in one
// pass over the text; only the values kept as JSON and each step's `do` value are held as trees.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

// The deepest nesting of objects and arrays the text readers take in one document; one more level fails
// with "recursion limit exceeded".
inline constexpr std::size_t kReadNestingLimit = 127;

struct ReadError {
  std::string message;   // the cause alone
  std::size_t line = 0;  // 0: read from a value, no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The cause, followed by " at line L column C" when there is a position.
  std::string to_string() const;
  // As the program-wide error of the JSON kind.
  VelkorError to_error() const { return VelkorError::json(to_string()); }
  bool operator==(const ReadError&) const = default;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// ---- from JSON text (the whole text is the record; only white space may follow) -------------------
[[nodiscard]] ReadResult<Workflow> read_workflow(std::string_view text);
[[nodiscard]] ReadResult<RunRecord> read_run_record(std::string_view text);
[[nodiscard]] ReadResult<StepRunRecord> read_step_run_record(std::string_view text);
[[nodiscard]] ReadResult<InputSpec> read_input_spec(std::string_view text);
[[nodiscard]] ReadResult<ScheduleConfig> read_schedule(std::string_view text);
[[nodiscard]] ReadResult<ScheduleRunRecord> read_schedule_run(std::string_view text);
[[nodiscard]] ReadResult<WorkflowSummary> read_summary(std::string_view text);
// index.json: a top-level array of summary rows.
[[nodiscard]] ReadResult<std::vector<WorkflowSummary>> read_index(std::string_view text);
// A list of schedule-run records (the "runs" of schedule_runs.json, given as its own text).
[[nodiscard]] ReadResult<std::vector<ScheduleRunRecord>> read_schedule_runs(std::string_view text);
// schedule_runs.json whole: the object whose one key "runs" holds the records, in the file's order.
[[nodiscard]] ReadResult<std::vector<ScheduleRunRecord>> read_schedule_history(std::string_view text);
[[nodiscard]] ReadResult<WorkflowStatus> read_workflow_status(std::string_view text);
[[nodiscard]] ReadResult<RunStatus> read_run_status(std::string_view text);
[[nodiscard]] ReadResult<StepRunStatus> read_step_run_status(std::string_view text);
[[nodiscard]] ReadResult<OnError> read_on_error(std::string_view text);
[[nodiscard]] ReadResult<InputKind> read_input_kind(std::string_view text);
// null gives an absent status.
[[nodiscard]] ReadResult<std::optional<RunStatus>> read_optional_run_status(std::string_view text);

// ---- from an in-memory JSON value (errors carry no position) --------------------------------------
[[nodiscard]] ReadResult<Workflow> read_workflow(const Json& value);
[[nodiscard]] ReadResult<Step> read_step(const Json& value);
[[nodiscard]] ReadResult<std::vector<Step>> read_steps(const Json& value);
[[nodiscard]] ReadResult<InputSpec> read_input_spec(const Json& value);
[[nodiscard]] ReadResult<std::vector<InputSpec>> read_input_specs(const Json& value);
[[nodiscard]] ReadResult<ScheduleConfig> read_schedule(const Json& value);
[[nodiscard]] ReadResult<RunRecord> read_run_record(const Json& value);
[[nodiscard]] ReadResult<StepRunRecord> read_step_run_record(const Json& value);
[[nodiscard]] ReadResult<WorkflowStatus> read_workflow_status(const Json& value);
[[nodiscard]] ReadResult<RunStatus> read_run_status(const Json& value);
[[nodiscard]] ReadResult<StepRunStatus> read_step_run_status(const Json& value);
[[nodiscard]] ReadResult<OnError> read_on_error(const Json& value);
[[nodiscard]] ReadResult<InputKind> read_input_kind(const Json& value);

// A step's action: the first of the thirteen kinds that reads, else a custom action holding the value.
// Never fails for a JSON value. A custom action whose value names a kind but did not read as it carries
// that kind's error in `unread`.
[[nodiscard]] Action read_action(const Json& value);
// "data did not match any variant of untagged enum Condition" when no operator reads.
[[nodiscard]] ReadResult<Condition> read_condition(const Json& value);
// "data did not match any variant of untagged enum VarRef" when neither form reads.
[[nodiscard]] ReadResult<VarRef> read_var_ref(const Json& value);
[[nodiscard]] ReadResult<std::vector<VarRef>> read_var_refs(const Json& value);

// RFC 3339 with an offset (also a space or "t" for "T", "z" or "UTC" for "Z", an offset without colon,
// any number of fraction digits), held in UTC. Errors are the date-time parser's messages.
[[nodiscard]] std::expected<Timestamp, std::string> parse_timestamp(std::string_view text);

}  // namespace velkor::workflow
