#pragma once
// The records the workflow commands answer with, where the answer is a record of its own rather than one
// of the workflow records (json_write.hpp), a report (report.hpp) or a trace (trace.hpp). Each is written
// from its description (answer_records.hpp), from which the page's type of the answer comes too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"
#include "workflow/report.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

// Whether a run or another task holds the execution now (wf_gate_status).
struct GateStatus {
  bool locked = false;
  std::string reason;  // "workflow", "agent" or "idle"
  std::optional<std::string> owner;
  std::optional<std::string> workflow_id;
};

// wf_save: whether the workflow was saved, and the checks' report either way.
struct SaveAnswer {
  bool saved = false;
  ValidationReport report;
};

// wf_list: the workflows, and those whose schedule is bound (a workflow's own copy of its schedule may
// name one the scheduler does not hold).
struct WorkflowList {
  std::vector<Workflow> workflows;
  std::vector<std::string> scheduled;
};

// wf_schedule_get: the schedule in force (or the one the workflow names), its stored inputs without the
// sensitive ones (which are only named), and whether the workflow may run unattended.
struct ScheduleState {
  std::optional<ScheduleConfig> config;
  Json inputs = Json::object();
  std::vector<std::string> sensitive_inputs;
  bool eligible = false;
  std::optional<std::string> ineligible_reason;
};

// wf_schedule_history_list: one page of the scheduled runs, newest first.
struct ScheduleHistoryPage {
  std::uint64_t total = 0;
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
  std::vector<ScheduleRunRecord> runs;
};

// wf_debug_run: the run that started.
struct DebugRunStarted {
  std::string run_id;
};

Json to_value(const GateStatus& g);
Json to_value(const SaveAnswer& a);
Json to_value(const WorkflowList& l);
Json to_value(const ScheduleState& s);
Json to_value(const ScheduleHistoryPage& p);
Json to_value(const DebugRunStarted& d);

}  // namespace velkor::workflow
