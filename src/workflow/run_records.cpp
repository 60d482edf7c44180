/*
 * Turns the step records of a run into what later runs and callers need. The text of a step path
 * names one execution inside a run, and plan_resume collects those texts from the newest record
 * together with its variable snapshot, so that a new run can skip what completed. sync_run_record
 * keeps that newest record at the front of the history, and the mark_interrupted overloads turn
 * runs left in the running state into errors, which plan_resume accepts. The other functions find
 * the sensitive inputs and shape texts for records and callers.
 */
#include "workflow/run_records.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velkor::workflow {

namespace {

// "/" separates steps and "#" marks an iteration, so both are escaped inside ids.
std::string escape_segment(std::string_view id) {
  // The backslash is escaped as well, since an id may end in one: the id "a/b" gives a\/b, while
  // step "b" under the id "a\" gives a\\/b, so the two paths stay different.
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '\\' || c == '/' || c == '#') out += '\\';
    out += c;
  }
  return out;
}

bool completes(const StepRunStatus& s) {
  return s.kind == StepRunStatus::Kind::Success || s.kind == StepRunStatus::Kind::Skipped;
}

}  // namespace

StepPath StepPath::root(std::string_view workflow_id) { return StepPath(escape_segment(workflow_id), true); }

// The workflow id is dropped below the root, so a top-level step "each" has the path each. Its
// iteration 2 is each#2, and step "get" in that iteration is each#2/get; these separators are
// added unescaped.
StepPath StepPath::child(std::string_view step_id) const {
  if (is_root_) return StepPath(escape_segment(step_id), false);
  return StepPath(text_ + "/" + escape_segment(step_id), false);
}

StepPath StepPath::iteration(std::uint64_t n) const { return StepPath(fmt::format("{}#{}", text_, n), false); }

ResumePlan plan_resume(const std::vector<RunRecord>& history, bool fresh) {
  ResumePlan plan;
  if (fresh || history.empty()) return plan;
  const RunRecord& newest = history.front();
  // Only the newest record counts: when it succeeded, was cancelled or is still running, an older
  // failed one is not considered.
  if (newest.status.kind != RunStatus::Kind::Error && newest.status.kind != RunStatus::Kind::Paused) return plan;
  // Its whole root sequence completed: resuming it would skip every step and end at once as it did.
  if (newest.status.kind == RunStatus::Kind::Error && !newest.error && newest.status.message == kSomeStepsSkippedText)
    return plan;
  for (const auto& step : newest.steps) {
    if (!completes(step.status)) continue;
    // Path and record are taken together, so each step to be skipped also has a record to carry
    // over. Failed and unfinished steps are in neither.
    plan.completed.insert(step.step_id);
    plan.carried_records.push_back(step);
  }
  if (plan.completed.empty()) return ResumePlan{};
  plan.snapshot = newest.variables_snapshot;
  plan.resumed_run_id = newest.run_id;
  return plan;
}

void sync_run_record(Workflow& wf, const RunRecord& run) {
  // Saving the same run repeatedly overwrites one entry as long as that run is at the front.
  if (!wf.run_history.empty() && wf.run_history.front().run_id == run.run_id) {
    wf.run_history.front() = run;
  } else {
    wf.push_run(run);
  }
}

namespace {

template <typename Run>
bool mark_run_interrupted(Run& run, Timestamp now) {
  // A run that already ended is left as it is, so marking twice changes nothing and the second
  // call returns false.
  if (run.status.kind != RunStatus::Kind::Running) return false;
  run.status = RunStatus::error(std::string(kInterruptedRunText));
  run.error = std::string(kInterruptedRunText);
  if (!run.finished_at) run.finished_at = now;
  for (auto& step : run.steps) {
    if (step.status.kind != StepRunStatus::Kind::Running) continue;
    step.status = StepRunStatus::error(std::string(kInterruptedRunText));
    if (!step.finished_at) step.finished_at = now;
  }
  return true;
}

}  // namespace

bool mark_interrupted(RunRecord& run, Timestamp now) { return mark_run_interrupted(run, now); }
bool mark_interrupted(ScheduleRunRecord& run, Timestamp now) { return mark_run_interrupted(run, now); }

bool mark_interrupted(Workflow& wf, Timestamp now) {
  bool changed = false;
  // The call stands before the ||; the other way round, the first marked run would short-circuit
  // the marking of those after it.
  for (auto& run : wf.run_history) changed = mark_interrupted(run, now) || changed;
  if (wf.status == WorkflowStatus::Running) {
    wf.status = WorkflowStatus::Error;
    changed = true;
  }
  return changed;
}

std::map<std::string, Json> strip_sensitive_from_snapshot(const std::map<std::string, Json>& vars,
                                                          const std::set<std::string>& sensitive,
                                                          const std::vector<std::string>& secrets) {
  // The Json wrapper selects the overload that takes a Json value; passing `vars` itself would
  // call this function again without end.
  return strip_sensitive_from_snapshot(Json(vars), sensitive, secrets);
}

std::set<std::string> sensitive_names(const std::vector<InputSpec>& specs) {
  std::set<std::string> out;
  for (const auto& s : specs) {
    if (s.sensitive) out.insert(s.name);
  }
  return out;
}

std::vector<std::string> run_secrets_of(const std::vector<InputSpec>& specs, const Json& resolved) {
  std::vector<std::string> out;
  if (!resolved.is_object()) return out;
  for (const auto& s : specs) {
    if (!s.sensitive) continue;
    auto it = resolved.find(s.name);
    if (it == resolved.end()) continue;
    for (auto& text : secret_texts(*it)) out.push_back(std::move(text));
  }
  return out;
}

std::string failure_object(const RunRecord& run) {
  Json completed = Json::array();
  for (const auto& step : run.steps) {
    // Skipped steps are not listed, although plan_resume counts them as completed: a Success, b
    // Skipped and c Error give ["a"].
    if (step.status.kind == StepRunStatus::Kind::Success) completed.push_back(step.step_id);
  }
  const std::string error = run.error.value_or("execution failed");
  // Doubled braces are literal ones for fmt. Each value goes through dump_compact, so quotes or
  // line breaks in an error cannot break the JSON.
  return fmt::format(R"({{"failed":true,"error":{},"completed_steps":{},"resume_hint":{}}})",
                     dump_compact(Json(error)), dump_compact(completed), dump_compact(Json(std::string(kResumeHint))));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

std::string output_summary(std::string_view output) { return std::string(take_chars(output, kOutputSummaryChars)); }

}  // namespace velkor::workflow
