#pragma once
// One workflow's schedule as the scheduler keeps it in schedules.json: the schedule settings inline, the
// inputs handed to every scheduled run (sensitive ones sealed by the secret vault, and so are those the
// caller held secret although the workflow does not mark them sensitive), and the anchor of an interval
// grid. Key order when written: cron, timezone, enabled, label, interval_minutes, inputs,
// anchor_at; the last two left out when empty.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/caller_secrets.hpp"
#include "workflow/json_read.hpp"
#include "workflow/types.hpp"

namespace velkor::vault {
class SecretVault;
}

namespace velkor::workflow {

struct ScheduleBinding {
  ScheduleConfig config;
  Json inputs = Json::object();  // stored form
  std::optional<Timestamp> anchor_at;
  bool operator==(const ScheduleBinding&) const = default;
};

// The position of a schedule-settings key among the fields of ScheduleConfig ("cron" 0, "timezone" 1,
// "enabled" 2, "label" 3, "interval_minutes" 4), matched exactly; nothing for any other key, which the
// settings reader skips.
std::optional<std::size_t> schedule_config_field(std::string_view key);

// Checks the inputs against the declarations and seals each sensitive one, and each one named in `held`
// (what the caller holds secret whatever the workflow declares), as its compact JSON text.
[[nodiscard]] Result<ScheduleBinding> make_schedule_binding(ScheduleConfig config, const std::vector<InputSpec>& specs,
                                                            const Json& inputs, const vault::SecretVault& vault,
                                                            const std::set<std::string>& held = {});
// The inputs the workflow does not mark sensitive that the binding keeps sealed: a caller held them secret.
std::set<std::string> held_binding_inputs(const ScheduleBinding& binding, const std::vector<InputSpec>& specs);
// The inputs with the sensitive ones opened again, checked against the declarations. A held input opens
// when the vault opens it into JSON; one it cannot open stays the text it is, as a value given in the
// sealed form always did.
[[nodiscard]] Result<Json> decode_binding_inputs(const ScheduleBinding& binding, const std::vector<InputSpec>& specs,
                                                 const vault::SecretVault& vault);
// What a scheduled run keeps secret of its plain `inputs` for those named in `held`: as the run keeps a
// sensitive input, the value out of its stored variables, its secret_texts masked.
CallerSecrets held_run_secrets(const std::set<std::string>& held, const Json& inputs);

Json to_value(const ScheduleBinding& binding);
// `inputs` and `anchor_at` are the binding's own; every other entry is offered to the settings reader
// through schedule_config_field. An absent "timezone" means the machine's local zone.
[[nodiscard]] ReadResult<ScheduleBinding> read_schedule_binding(const Json& value);

// schedules.json: {"schedules": {workflow id: binding}}.
[[nodiscard]] ReadResult<std::map<std::string, ScheduleBinding>> read_persisted_schedules(std::string_view text);
std::string write_persisted_schedules(const std::map<std::string, ScheduleBinding>& bindings);

}  // namespace velkor::workflow
