#pragma once
// The window's schedule commands: wf_schedule_get, wf_schedule_set, wf_schedule_remove and
// wf_schedule_preview for one workflow's schedule, and wf_schedule_history_list, wf_schedule_history_get
// and wf_schedule_history_delete for the history of scheduled runs. Values of sensitive inputs never
// travel to the window: wf_schedule_get names them only, and wf_schedule_set keeps a stored one that the
// window names in preserveSensitive. The same holds for an input the schedule keeps sealed although the
// workflow does not mark it sensitive (the user's sensitive answer handed to schedule_cron).

#include <map>
#include <set>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::wfengine {

class ScheduleService;

// The stored inputs split for the window: the values of the plain ones, and the names (sorted by byte
// order) of the sensitive ones that hold a value. `held`: the inputs the binding keeps sealed although
// the workflow does not mark them sensitive, withheld as the sensitive ones are.
struct SanitizedInputs {
  Json inputs = Json::object();
  std::vector<std::string> sensitive_names;
};
SanitizedInputs sanitized_schedule_inputs(const std::vector<workflow::InputSpec>& specs, const Json& stored,
                                          const std::set<std::string>& held = {});

// Puts into `received` the stored value of every name of `preserve` that `received` does not hold; each
// name must be a declared sensitive input, or one of `held`, with a stored or a new value.
[[nodiscard]] std::expected<void, std::string> merge_preserved_sensitive(
    const std::vector<workflow::InputSpec>& specs, const Json& stored, const std::vector<std::string>& preserve,
    Json& received, const std::set<std::string>& held = {});

void register_schedule_commands(CommandRegistry& registry, ScheduleService& service);

}  // namespace velkor::wfengine
