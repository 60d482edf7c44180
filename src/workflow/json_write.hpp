#pragma once
// The one JSON shape of every workflow record, in three outputs that always agree on keys, key order,
// omissions and value forms: a JSON value (objects keep insertion order), compact text (command
// answers, event payloads) and pretty text with two-space indentation (files).

#include <string>
#include <vector>

#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

// RFC 3339 in UTC: no fraction when the nanoseconds are zero, else exactly 3, 6 or 9 digits, then "Z".
std::string format_timestamp(Timestamp t);

Json to_value(const Workflow& wf);
Json to_value(const Step& step);
Json to_value(const Action& action);
Json to_value(const OnError& policy);
Json to_value(const ChatOpts& opts);
Json to_value(const LoopDef& loop);
Json to_value(const ForEachDef& each);
Json to_value(const IfDef& branch);
Json to_value(const ScriptDef& script);
Json to_value(const AssertDef& check);
Json to_value(const McpDef& mcp);
Json to_value(const Condition& condition);
Json to_value(const VarRef& operand);
Json to_value(const ScheduleConfig& schedule);
// A sensitive input's default is never written: it would sit in clear in workflow.json.
Json to_value(const InputSpec& input);
Json to_value(InputKind kind);
Json to_value(WorkflowStatus status);
Json to_value(const RunStatus& status);
Json to_value(const StepRunStatus& status);
Json to_value(const RunRecord& run);
Json to_value(const StepRunRecord& step);
Json to_value(const ScheduleRunRecord& run);
Json to_value(const WorkflowSummary& row);

template <typename T>
Json to_value(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_value(item));
  return out;
}

template <typename T>
std::string to_compact(const T& record) {
  return dump_compact(to_value(record));
}

template <typename T>
std::string to_pretty(const T& record) {
  return dump_pretty(to_value(record));
}

}  // namespace velkor::workflow
