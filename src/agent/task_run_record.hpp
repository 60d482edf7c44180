#pragma once
// One dispatched sub-task run as the user interface lists it (the `task_runs` event) and as the task-run
// file stores it. The registry that opens and settles runs lives beside this record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::agent {

// The plan entry a run executes.
struct RunOrigin {
  std::optional<std::uint64_t> task_no;
  std::string plan_path;
  bool operator==(const RunOrigin&) const = default;
};

enum class RunState : std::uint8_t { Running, Completed, Failed, Interrupted };

// "running", "completed", "failed", "interrupted".
std::string_view run_state_name(RunState s);

struct TaskRun {
  std::string run_id;
  std::string title;
  std::string task;
  std::string goal_type;
  std::optional<RunOrigin> origin;
  std::uint32_t attempt = 1;
  RunState state = RunState::Running;
  std::uint64_t started_at = 0;  // ms since the Unix epoch
  std::optional<std::uint64_t> settled_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<bool> ok;
  std::optional<std::string> summary;
  bool operator==(const TaskRun&) const = default;
};

// {"plan_path", "task_no"}: the path first, the number null when absent.
void to_json(Json& j, const RunOrigin& origin);
void to_json(Json& j, RunState state);
// All twelve keys in field order; absent values are written as null.
void to_json(Json& j, const TaskRun& run);

}  // namespace velkor::agent
