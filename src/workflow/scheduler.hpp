#pragma once
// The scheduler: one binding per workflow, one timer thread per enabled binding, the bindings kept in
// schedules.json and the scheduled runs in schedule_runs.json, both in the folder the engine is given (the
// application passes its data folder). A timer computes its next fire time only after its run has ended,
// so the runs of one binding never overlap.
//
// The schedules file is replaced atomically, and a change is persisted before it takes effect: a set
// whose file cannot be written leaves the previous binding and its timer as they were. A file that
// cannot be parsed is kept aside (".unreadable", or ".unreadable.N" beside earlier ones) instead of being
// overwritten.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/schedule_binding.hpp"
#include "workflow/schedule_history.hpp"
#include "workflow/types.hpp"

namespace velkor {
class Clock;
}

namespace velkor::workflow {

inline constexpr std::string_view kSchedulesFile = "schedules.json";
// Which fire time of each schedule a copy of the program has taken on, shared by every copy in one home.
inline constexpr std::string_view kScheduleClaimsFile = "schedule_claims.json";

// Called on the binding's timer thread with the workflow id and the plain inputs; the timer waits for it.
using ScheduleRunFn = std::function<void(const std::string& workflow_id, const Json& inputs)>;

class SchedulerEngine {
 public:
  SchedulerEngine(std::filesystem::path dir, const Clock& clock, const vault::SecretVault& vault);
  SchedulerEngine(const SchedulerEngine&) = delete;
  SchedulerEngine& operator=(const SchedulerEngine&) = delete;
  // Stops every timer and waits for runs in progress.
  ~SchedulerEngine();

  // The bindings of the schedules file; empty when it is missing or cannot be parsed.
  std::map<std::string, ScheduleBinding> load_current() const;

  // Creates or replaces the workflow's binding. Interval bindings keep their grid when they stay enabled
  // with the same interval and time zone, unless `anchor` gives one; a new grid starts now. The inputs
  // named in `held` (the caller holds them secret) are sealed as the sensitive ones are.
  [[nodiscard]] Status set_schedule(const Workflow& workflow, ScheduleConfig config, const Json& inputs,
                                    std::optional<Timestamp> anchor, ScheduleRunFn run,
                                    const std::set<std::string>& held = {});
  // Removes the binding and stops its timer (a run in progress goes on).
  void remove_schedule(const std::string& workflow_id);

  std::vector<std::pair<std::string, ScheduleConfig>> list_schedules() const;
  std::optional<ScheduleConfig> get_schedule(const std::string& workflow_id) const;
  // Nothing when the workflow has no binding.
  [[nodiscard]] Result<std::optional<Json>> get_decoded_inputs(const std::string& workflow_id,
                                                               const std::vector<InputSpec>& specs) const;
  // The inputs of the workflow's binding that are kept sealed although the workflow does not mark them
  // sensitive (held_binding_inputs); none without a binding.
  std::set<std::string> get_held_inputs(const std::string& workflow_id, const std::vector<InputSpec>& specs) const;

  // A binding's inputs with the sensitive ones opened again, checked against the declarations.
  [[nodiscard]] Result<Json> decode_inputs(const ScheduleBinding& binding, const std::vector<InputSpec>& specs) const {
    return decode_binding_inputs(binding, specs, vault_);
  }

  // The grid an interval schedule set now with `config` would fire on: the current binding's when both stay
  // enabled with the same interval and time zone; nothing when the set would start a new grid.
  std::optional<Timestamp> kept_anchor(const std::string& workflow_id, const ScheduleConfig& config) const;

  // The next `count` fire times from now; an interval schedule's on the grid from `anchor` (none: from now).
  [[nodiscard]] Result<std::vector<Timestamp>> preview(const ScheduleConfig& config, std::size_t count,
                                                       std::optional<Timestamp> anchor = std::nullopt) const;

  // Sets again every binding of the schedules file whose workflow `find` knows, with its stored anchor
  // and inputs; the others stay in the file, without a timer. Returns how many were started.
  std::size_t restore(const std::function<std::optional<Workflow>(const std::string&)>& find, const ScheduleRunFn& run);

  // A binding kept in the schedules file without being live: no timer, not listed. Every write of the file
  // carries the retained bindings of workflows that have no live binding, so a binding that could not be
  // restored yet (its workflow file is damaged) or has not been restored yet is not lost by another write.
  // Setting or removing the workflow's schedule drops its retained binding.
  void retain(const std::string& workflow_id, ScheduleBinding binding);
  void drop_retained(const std::string& workflow_id);
  // Writes the live and retained bindings, and drops from the file those dropped since.
  [[nodiscard]] Status persist_current();

  ScheduleHistory& history() { return history_; }
  const std::filesystem::path& schedules_file() const { return schedules_file_; }

  // Stops every timer; waits for runs in progress.
  void stop();

 private:
  struct Timer;
  struct Entry {
    ScheduleBinding binding;
    std::shared_ptr<Timer> timer;  // none for a disabled binding or one whose workflow is unknown
  };

  Timestamp now() const;
  std::shared_ptr<Timer> start_timer(const std::string& workflow_id, const ScheduleBinding& binding, Json inputs,
                                     ScheduleRunFn run);
  // Another copy of the program in this home keeps its bindings in the same file: a write changes only the
  // bindings named here (none: removed) in the file as it is now, read and written under the lock between
  // copies. A missing or unreadable file starts from this engine's own bindings.
  [[nodiscard]] Status persist(const std::map<std::string, std::optional<ScheduleBinding>>& changes) const;
  // The live bindings, with the retained ones of workflows without a live binding.
  std::map<std::string, ScheduleBinding> snapshot() const;
  void retire(std::shared_ptr<Timer> timer);
  // Takes the workflow's run of the minute `at` falls in for this copy: false when this or another copy in
  // the same folder took it already (the claim is made under the lock between copies, so of two copies
  // whose timers fire together exactly one runs). A claims file that cannot be locked or read lets the
  // run go on, as it did before there were claims.
  bool claim_fire(const std::string& workflow_id, Timestamp at) const;

  std::filesystem::path dir_;
  std::filesystem::path schedules_file_;
  const Clock& clock_;
  const vault::SecretVault& vault_;
  ScheduleHistory history_;
  // Serialises changes with their file writes, so the file always ends with the latest state.
  std::mutex change_mutex_;
  mutable std::mutex entries_mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, ScheduleBinding> retained_;
  // Retained bindings dropped and not yet removed from the file.
  std::vector<std::string> dropped_;
  // Timers stopped while their run went on; joined by stop().
  std::vector<std::shared_ptr<Timer>> retired_;
};

}  // namespace velkor::workflow
