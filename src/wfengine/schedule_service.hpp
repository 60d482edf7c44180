#pragma once
// The engine's side of schedules: setting and removing a workflow's schedule (with the checks a new
// schedule must pass and the workflow's own copy of its settings), firing a binding (the execution lease,
// the schedule history record, the run through the engine), and restoring the schedules file at start-up.
//
// The run itself belongs to the engine, reached through the ScheduledRunFn given at construction. The
// scheduler and the store must outlive the service; its destructor waits for a restore under way and stops
// the scheduler's timers (runs in progress end first), since every timer it set calls back into it.
//
// Wiring at start-up, in this order: build the service with the engine's scheduled run entry; register
// the commands and the schedule_cron callback; then start_restore(), which the setup does not wait for.

#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/copy_presence.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/caller_secrets.hpp"
#include "workflow/types.hpp"

namespace velkor {
class AutomationGate;
class Clock;
}  // namespace velkor

namespace velkor::workflow {
class EventBus;
class SchedulerEngine;
class WorkflowStore;
}  // namespace velkor::workflow

namespace velkor::wfengine {

class ScheduleRemoval;

// One firing handed to the engine's scheduled run entry.
struct ScheduledRun {
  std::string workflow_id;
  Json inputs = Json::object();  // plain values, exactly as the binding holds them
  std::string schedule_id;       // the binding's key (a workflow has at most one schedule)
  std::string history_run_id;    // the id of this firing's record in the schedule history
  // The owner key of the execution lease taken for this firing ("execution-body:schedule_run:" + workflow
  // id + ":" + a fresh UUID); the run entry hands it to every tool call of the run, so the run's own tools
  // re-enter the lease.
  std::string execution_owner;
  // What the run keeps secret of `inputs` besides the inputs the workflow marks sensitive: those the caller
  // that set the schedule held secret.
  workflow::CallerSecrets secrets;
};

// Runs the workflow with the run source "schedule"; the run driver's result text or the run's error.
using ScheduledRunFn = std::function<Result<std::string>(ScheduledRun)>;

inline constexpr std::string_view kScheduleOwnerPrefix = "schedule_run:";
// The final history record of a run that reported success but left no run record.
inline constexpr std::string_view kNoRunRecordText = "定时运行未生成执行记录";

class ScheduleService {
 public:
  struct Options {
    std::shared_ptr<AutomationGate> gate;  // none: firings take no lease (tests, tools without a desktop)
    workflow::EventBus* events = nullptr;  // none: schedule changes are announced to nobody
    const Clock* clock = nullptr;          // none: the system clock
  };

  ScheduleService(workflow::SchedulerEngine& scheduler, workflow::WorkflowStore& store, ScheduledRunFn run,
                  Options options);
  ScheduleService(workflow::SchedulerEngine& scheduler, workflow::WorkflowStore& store, ScheduledRunFn run);
  ~ScheduleService();
  ScheduleService(const ScheduleService&) = delete;
  ScheduleService& operator=(const ScheduleService&) = delete;

  // Creates or replaces the workflow's schedule: refused for an unknown workflow and for one that (or a
  // workflow it calls) waits for a person; then the scheduler checks timing and inputs and writes its
  // file; then the workflow's own `schedule` is updated and saved, and "schedule_set" is announced. The
  // inputs named in `held` (the caller holds them secret: the user's sensitive answers) are stored sealed
  // and kept by each firing's run as sensitive inputs are.
  [[nodiscard]] Status set_schedule(const std::string& workflow_id, workflow::ScheduleConfig config,
                                    const Json& inputs,
                                    std::optional<workflow::Timestamp> anchor = std::nullopt,
                                    const std::set<std::string>& held = {});
  // Removes the binding (if any) and the workflow's own `schedule` (if the workflow exists); announces
  // "schedule_removed" in every case. A failed write is logged, never reported.
  void remove_schedule(const std::string& workflow_id);

  // One firing of the workflow's binding, on the binding's timer thread; returns when the run has ended,
  // was skipped or refused. Every outcome past the lease and the workflow lookup leaves one history record.
  // `held`: the inputs its run keeps secret besides the sensitive ones.
  void fire(const std::string& workflow_id, const Json& inputs, const std::set<std::string>& held = {});

  // Reconciles the schedules file with the store once at start-up: bindings of workflows that exist are
  // set again (every check included) on their stored anchor; those of missing workflows are dropped; those
  // whose workflow file is damaged stay in the file, without a timer, until a later start.
  void restore();
  // restore() on the service's own thread, so start-up goes on meanwhile; the restored schedules' timers
  // carry the service, so it is set up (run entry included) before this is called. Once per service.
  void start_restore();
  // Waits until a started restore has ended.
  void wait_restored();

  // The workflows with a binding, by id.
  std::vector<std::string> bound_schedules() const;

  workflow::SchedulerEngine& scheduler() { return scheduler_; }
  workflow::WorkflowStore& store() { return store_; }
  const Clock& clock() const { return *clock_; }

 private:
  // What setting a schedule does to the workflow's own copy of it: a change asked for by the user or the
  // model is an edit of the workflow, stamped with its time; the restore at a start only brings the copy in
  // line with the binding it set again, and leaves the time of the last edit (and an agreeing copy) alone.
  enum class CopyChange { Edit, Restore };
  [[nodiscard]] Status bind(const std::string& workflow_id, workflow::ScheduleConfig config, const Json& inputs,
                            std::optional<workflow::Timestamp> anchor, const std::set<std::string>& held,
                            CopyChange change);
  workflow::Timestamp now() const;
  void announce(std::string status);
  void record(workflow::ScheduleRunRecord record);

  workflow::SchedulerEngine& scheduler_;
  workflow::WorkflowStore& store_;
  ScheduledRunFn run_;
  std::shared_ptr<AutomationGate> gate_;
  workflow::EventBus* events_;
  const Clock* clock_;
  // This copy's presence beside the schedule history, taken by the restore.
  CopyPresence presence_;
  std::thread restore_thread_;
};

// What the engine holds of the service (installed with WorkflowEngine::set_schedule_removal); the service is
// held weakly so the two never keep each other alive.
std::shared_ptr<ScheduleRemoval> engine_side(std::weak_ptr<ScheduleService> service);

}  // namespace velkor::wfengine
