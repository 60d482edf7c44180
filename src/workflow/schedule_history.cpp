/*
 * Keeps the history of scheduled runs in one JSON file, newest first. A finished or updated run is
 * turned into a ScheduleRunRecord that carries its own workflow title and step names, so it can be
 * shown without the workflow. The ScheduleHistory methods that change the file all follow one
 * path: take the mutex, then the lock shared between processes, load the whole list, alter it in
 * memory and write it back. Filters and page settings are read from JSON by read_history_query,
 * and the same filter test decides what remove deletes.
 */
#include "workflow/schedule_history.hpp"

#include "workflow/run_records.hpp"

#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_read_detail.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace {

// Words are matched exactly. An unknown word matches no record, so a filter with a mistyped status
// selects nothing and cannot delete anything through remove.
bool status_word_matches(std::string_view word, const RunStatus& status) {
  using K = RunStatus::Kind;
  if (word == "running") return status.kind == K::Running;
  if (word == "success") return status.kind == K::Success;
  if (word == "error") return status.kind == K::Error;
  if (word == "cancelled") return status.kind == K::Cancelled;
  if (word == "paused") return status.kind == K::Paused;
  return false;
}

}  // namespace

// Walks the step tree depth first and adds to `names` without clearing it. Names are keyed by the
// bare step id, not by the path used in step records, so when an id occurs twice the one visited
// last wins.
void collect_step_names(const std::vector<Step>& steps, std::map<std::string, std::string>& names) {
  for (const auto& step : steps) {
    names[step.id] = step.name;
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          // Only these four kinds of action contain steps here; any other kind contributes just
          // its own name. A new action with nested steps needs a branch, or their names will be
          // missing from the history.
          if constexpr (std::is_same_v<A, action::Seq>) collect_step_names(a.steps, names);
          else if constexpr (std::is_same_v<A, action::Loop>) collect_step_names(a.def.body, names);
          else if constexpr (std::is_same_v<A, action::If>) {
            collect_step_names(a.def.then_steps, names);
            collect_step_names(a.def.else_steps, names);
          } else if constexpr (std::is_same_v<A, action::Wait>) collect_step_names(a.auto_steps, names);
        },
        step.action);
  }
}

// Leaves step_names empty, as a run record holds no step names; schedule_run_from_workflow fills
// them from the workflow.
ScheduleRunRecord schedule_run_from_run(std::string workflow_id, std::string workflow_title, const RunRecord& run) {
  ScheduleRunRecord r;
  r.run_id = run.run_id;
  r.workflow_id = std::move(workflow_id);
  r.workflow_title = std::move(workflow_title);
  r.started_at = run.started_at;
  r.finished_at = run.finished_at;
  r.status = run.status;
  r.error = run.error;
  r.steps = run.steps;
  return r;
}

ScheduleRunRecord schedule_run_from_workflow(const Workflow& workflow, const RunRecord& run) {
  ScheduleRunRecord r = schedule_run_from_run(workflow.id, workflow.name, run);
  collect_step_names(workflow.steps, r.step_names);
  return r;
}

// Unset fields match everything, so an empty filter matches each record. Both time bounds apply to
// the start and are inclusive: with from 10:00 and to 11:00, a run started at 11:00 matches, even
// if it finished at 11:30.
bool history_filter_matches(const ScheduleHistoryFilter& f, const ScheduleRunRecord& r) {
  if (f.workflow_id && r.workflow_id != *f.workflow_id) return false;
  if (f.status && !status_word_matches(*f.status, r.status)) return false;
  if (f.from && r.started_at < *f.from) return false;
  if (f.to && r.started_at > *f.to) return false;
  return true;
}

Result<ScheduleHistoryQuery> read_history_query(const Json& value) {
  const auto invalid = [](const Json& v, const char* expected) {
    return fail(VelkorError::json("invalid type: " + detail::Node::from_json(v).found() + ", expected " + expected));
  };
  if (!value.is_object()) return invalid(value, "struct WfScheduleHistoryFilter");
  ScheduleHistoryQuery q;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // A null counts as not given and leaves the default in place, for every key.
    if (v.is_null()) continue;
    if (key == "workflow_id" || key == "status") {
      // Only the type is checked here; the status word itself is first looked at when records are
      // matched.
      if (!v.is_string()) return invalid(v, "a string");
      (key == "status" ? q.filter.status : q.filter.workflow_id) = v.get<std::string>();
    } else if (key == "from" || key == "to") {
      if (!v.is_string()) return invalid(v, "an RFC 3339 formatted date and time string");
      auto t = parse_timestamp(v.get_ref<const std::string&>());
      if (!t) return fail(VelkorError::json(t.error()));
      (key == "from" ? q.filter.from : q.filter.to) = *t;
    } else if (key == "page" || key == "page_size") {
      // Refuses -1 and 1.5 before the conversion to an unsigned integer could turn them into some
      // other number.
      if (!v.is_number_unsigned()) return invalid(v, "usize");
      (key == "page" ? q.page : q.page_size) = v.get<std::uint64_t>();
    }
  }
  return q;
}

std::vector<ScheduleRunRecord> load_schedule_runs_from(const std::filesystem::path& file, UnparsedHistory unparsed) {
  auto text = read_regular_file_bytes(file);
  // Having no file yet is the normal state before the first record, so it gives an empty list
  // without a warning.
  if (!text) return {};
  // Read straight from the file's text, so the message places the fault in the file itself.
  auto runs = read_schedule_history(*text);
  if (runs) return std::move(*runs);
  const std::string why = runs.error().to_string();
  // A caller that only reads can leave the file where it is. One that goes on to write must ask
  // for KeepAside, because its new list would replace the unparsed text.
  if (unparsed == UnparsedHistory::Leave) {
    VLOG_WARN("[scheduler] Failed to parse schedule history: {}", why);
    return {};
  }
  // Kept for the user to look at or repair, beside any copy kept before; the next record starts a fresh file.
  if (auto aside = keep_unreadable_aside(file)) {
    VLOG_WARN("[scheduler] Failed to parse schedule history: {}; kept as {}", why, aside->string());
  } else {
    VLOG_WARN("[scheduler] Failed to parse schedule history: {}; could not keep it aside: {}", why, aside.error());
  }
  return {};
}

Status write_schedule_runs(const std::filesystem::path& file, const std::vector<ScheduleRunRecord>& runs) {
  // The directory has to exist before the file can be written into it, and a failure here is
  // returned without touching the file.
  if (auto made = create_data_dirs(file.parent_path()); !made) return made;
  Json doc = Json::object();
  doc["runs"] = to_value(runs);
  return write_file_atomic(file, dump_pretty(doc));
}

Status ScheduleHistory::record(ScheduleRunRecord record) {
  std::lock_guard lock(mutex_);
  // Another copy of the program records its runs into the same file.
  const SharedFileLock copies = SharedFileLock::acquire_or_log(file_);
  // Loaded only once both locks are held: a list read earlier could miss a run stored meanwhile by
  // another process, and writing it back would drop that run.
  auto runs = load_schedule_runs_from(file_, UnparsedHistory::KeepAside);
  // A run may be recorded more than once, for instance as running and later as finished. Its
  // earlier entry goes away, and the new one moves to the front.
  std::erase_if(runs, [&](const ScheduleRunRecord& r) { return r.run_id == record.run_id; });
  runs.insert(runs.begin(), std::move(record));
  // Cuts from the back, where the oldest entries are: with a limit of 3, adding r4 to r3, r2, r1
  // leaves r4, r3, r2.
  if (runs.size() > max_records_) runs.resize(max_records_);
  return write_schedule_runs(file_, runs);
}

Result<std::size_t> ScheduleHistory::mark_interrupted(Timestamp now) {
  std::lock_guard lock(mutex_);
  const SharedFileLock copies = SharedFileLock::acquire_or_log(file_);
  auto runs = load_schedule_runs_from(file_, UnparsedHistory::KeepAside);
  std::size_t marked = 0;
  // The namespace qualifier is required, because inside this class the plain name finds the member
  // function and hides the free one.
  for (auto& run : runs) marked += workflow::mark_interrupted(run, now) ? 1 : 0;
  // With nothing marked the file is not rewritten.
  if (marked == 0) return std::size_t{0};
  if (auto written = write_schedule_runs(file_, runs); !written) return fail(written.error());
  return marked;
}

std::vector<ScheduleRunRecord> ScheduleHistory::list() {
  std::lock_guard lock(mutex_);
  // Takes the mutex but not the file lock, so writers must replace the file whole and never edit
  // it in place.
  return load_schedule_runs_from(file_);
}

Result<std::size_t> ScheduleHistory::remove(const ScheduleHistoryFilter& filter) {
  std::lock_guard lock(mutex_);
  const SharedFileLock copies = SharedFileLock::acquire_or_log(file_);
  auto runs = load_schedule_runs_from(file_, UnparsedHistory::KeepAside);
  // The count is what the caller gets back, but only after the shortened list was written; if the
  // write fails, the error is returned instead.
  const std::size_t removed =
      std::erase_if(runs, [&](const ScheduleRunRecord& r) { return history_filter_matches(filter, r); });
  if (removed == 0) return std::size_t{0};
  if (auto written = write_schedule_runs(file_, runs); !written) return fail(written.error());
  return removed;
}

}  // namespace velkor::workflow
