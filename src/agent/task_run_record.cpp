#include "agent/task_run_record.hpp"

namespace velkor::agent {
namespace {

template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string_view run_state_name(RunState s) {
  switch (s) {
    case RunState::Running: return "running";
    case RunState::Completed: return "completed";
    case RunState::Failed: return "failed";
    case RunState::Interrupted: return "interrupted";
  }
  return "running";
}

void to_json(Json& j, const RunOrigin& origin) {
  j = Json::object();
  j["plan_path"] = origin.plan_path;
  j["task_no"] = or_null(origin.task_no);
}

void to_json(Json& j, RunState state) { j = std::string(run_state_name(state)); }

void to_json(Json& j, const TaskRun& run) {
  j = Json::object();
  j["run_id"] = run.run_id;
  j["title"] = run.title;
  j["task"] = run.task;
  j["goal_type"] = run.goal_type;
  j["origin"] = or_null(run.origin);
  j["attempt"] = run.attempt;
  j["state"] = run.state;
  j["started_at"] = run.started_at;
  j["settled_at"] = or_null(run.settled_at);
  j["duration_ms"] = or_null(run.duration_ms);
  j["ok"] = or_null(run.ok);
  j["summary"] = or_null(run.summary);
}

}  // namespace velkor::agent
