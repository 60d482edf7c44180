#pragma once
// A run's records and what later runs make of them: where a step stands in the run (its path), which
// steps an interrupted run completed, the history update at a checkpoint, the variables that may be
// stored, the run's secrets and their masking, and the failure object handed to agent callers.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"
#include "workflow/capture.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

// Where one execution of a step stands in its run: the enclosing steps, loop iterations and called
// workflows down to the step. Its text is what a step record's `step_id` holds, so that resuming skips
// exactly the executions that completed: a step id used in two places, or a loop body's step in its
// second iteration, is a different path. A top-level step's path text is its bare id; the root
// sequence's is the workflow id.
class StepPath {
 public:
  static StepPath root(std::string_view workflow_id);
  // The step `step_id` directly inside this one (a sequence's child, a branch's step, a call's root).
  StepPath child(std::string_view step_id) const;
  // Iteration `n` (from 0) of this loop; its body's steps are children of the iteration.
  StepPath iteration(std::uint64_t n) const;
  const std::string& text() const { return text_; }
  bool operator==(const StepPath&) const = default;

 private:
  StepPath(std::string text, bool is_root) : text_(std::move(text)), is_root_(is_root) {}
  std::string text_;
  bool is_root_ = false;
};

// What a run takes over from the newest record of an earlier one.
struct ResumePlan {
  std::set<std::string> completed;             // step paths that completed (Success or Skipped)
  std::vector<StepRunRecord> carried_records;  // their records, in stored order
  std::map<std::string, Json> snapshot;        // the variables to restore
  std::string resumed_run_id;                  // the run resumed; empty when the run starts afresh
  bool resumes() const { return !completed.empty(); }
};

// The status text of a run whose steps all ran to the end but one or more were skipped by their policy.
inline constexpr std::string_view kSomeStepsSkippedText = "some steps skipped";

// Resumes only from a newest record that failed or paused and completed something; `fresh` never does.
// A run that went to its end with skipped steps did not fail: the next run starts from the first step.
ResumePlan plan_resume(const std::vector<RunRecord>& history, bool fresh);

// Replaces the newest history entry when it is this run's record, else adds the record as the newest.
void sync_run_record(Workflow& wf, const RunRecord& run);

// The error of a run, and of its open steps, that was still marked running when the program that ran it
// ended (killed, crashed, powered off): nothing will ever finish it.
inline constexpr std::string_view kInterruptedRunText = "运行因程序退出而中断";
// Marks such a run: an error (so it may be resumed from its completed steps) finished at `now`, its
// running steps errors too. False when the run is not running.
bool mark_interrupted(RunRecord& run, Timestamp now);
bool mark_interrupted(ScheduleRunRecord& run, Timestamp now);
// Every running run of the workflow, and the workflow's own running status; false when none was.
bool mark_interrupted(Workflow& wf, Timestamp now);

// The variables without the sensitive inputs (also inside "inputs"), the run's secrets masked in every
// string that is left.
std::map<std::string, Json> strip_sensitive_from_snapshot(const std::map<std::string, Json>& vars,
                                                          const std::set<std::string>& sensitive,
                                                          const std::vector<std::string>& secrets);

// The texts to mask for the sensitive inputs that got a value, each value's secret_texts in declaration
// order. `resolved` is the object of resolved inputs.
std::vector<std::string> run_secrets_of(const std::vector<InputSpec>& specs, const Json& resolved);
std::set<std::string> sensitive_names(const std::vector<InputSpec>& specs);


inline constexpr std::string_view kResumeHint =
    "解决阻塞后调用 workflow_run 传同一 id 即可断点续连（自动跳过已完成步骤，从失败步骤继续）";
// {"failed":true,"error":...,"completed_steps":[...],"resume_hint":...} in compact text.
std::string failure_object(const RunRecord& run);

// ["a", "b"]: texts in their quoted form (validation errors in run errors, lists in the markdown export).
std::string quoted_list(const std::vector<std::string>& items);

// The first 200 characters of a step's output, as kept in its record.
inline constexpr std::size_t kOutputSummaryChars = 200;
std::string output_summary(std::string_view output);

}  // namespace velkor::workflow
