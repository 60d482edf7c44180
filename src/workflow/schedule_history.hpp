#pragma once
// The history of runs started by schedules: schedule_runs.json ({"runs": [...]}, newest first) in the
// scheduler's data folder. Every operation is a whole read-modify-write under one lock; the file is
// replaced atomically, holds at most a bounded number of records, and a file that cannot be parsed is
// kept aside (renamed with ".unreadable", or ".unreadable.N" beside earlier ones) by the next writer
// rather than overwritten; listing never moves it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

inline constexpr std::size_t kScheduleHistoryMax = 500;
inline constexpr std::string_view kScheduleHistoryFile = "schedule_runs.json";

// Every step id of `steps` and their nested steps (sequence, loop body, both branches, a wait's automatic
// steps; not the steps of called workflows) mapped to its name; a later id replaces an earlier one.
void collect_step_names(const std::vector<Step>& steps, std::map<std::string, std::string>& names);

ScheduleRunRecord schedule_run_from_run(std::string workflow_id, std::string workflow_title, const RunRecord& run);
ScheduleRunRecord schedule_run_from_workflow(const Workflow& workflow, const RunRecord& run);

// Which records a deletion removes; an absent criterion holds for every record. `status` is one of
// "running", "success", "error", "cancelled", "paused"; any other word matches nothing.
struct ScheduleHistoryFilter {
  std::optional<std::string> workflow_id;
  std::optional<std::string> status;
  std::optional<Timestamp> from;  // started at or after
  std::optional<Timestamp> to;    // started at or before
};
bool history_filter_matches(const ScheduleHistoryFilter& filter, const ScheduleRunRecord& record);

// The history commands' argument object: the filter, with the page and page size the list command uses.
struct ScheduleHistoryQuery {
  ScheduleHistoryFilter filter;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
};
// Members are optional and may be null; others are ignored. "from" and "to" are RFC 3339 date-times with
// an offset; a text that is none fails with the date parser's message.
[[nodiscard]] Result<ScheduleHistoryQuery> read_history_query(const Json& value);

// What a read does with a file that does not parse. Only a reader about to replace the file moves it
// aside; a listing leaves it where it is.
enum class UnparsedHistory { Leave, KeepAside };
// The records of the file: empty when it is missing or unreadable, and empty with a warning when it does
// not parse (then kept aside with keep_unreadable_aside when `unparsed` says so).
std::vector<ScheduleRunRecord> load_schedule_runs_from(const std::filesystem::path& file,
                                                       UnparsedHistory unparsed = UnparsedHistory::Leave);
[[nodiscard]] Status write_schedule_runs(const std::filesystem::path& file, const std::vector<ScheduleRunRecord>& runs);

class ScheduleHistory {
 public:
  explicit ScheduleHistory(std::filesystem::path file, std::size_t max_records = kScheduleHistoryMax)
      : file_(std::move(file)), max_records_(max_records) {}

  // Puts the record first, replacing one with the same run id; the oldest beyond the bound are dropped.
  [[nodiscard]] Status record(ScheduleRunRecord record);
  std::vector<ScheduleRunRecord> list();
  // The number of records removed; the file is not written when nothing matched.
  [[nodiscard]] Result<std::size_t> remove(const ScheduleHistoryFilter& filter);

  // Marks the records still marked running as interrupted (see mark_interrupted); for a start-up with no
  // other copy of the program present. The number marked; the file is not written when there was none.
  [[nodiscard]] Result<std::size_t> mark_interrupted(Timestamp now);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::size_t max_records_;
  std::mutex mutex_;
};

}  // namespace velkor::workflow
