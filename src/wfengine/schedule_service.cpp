/*
 * Binds workflows to the scheduler, runs them when their schedule fires, and brings the bindings
 * back after a start. Setting and restoring both go through bind, which gives the scheduler a
 * callback into fire and then updates the schedule copy in the workflow document. A firing takes
 * the execution lease, checks inputs and steps, writes a started history record, calls the
 * installed run function and closes that record under the same id. Restoring works on its own
 * thread, from start_restore until wait_restored joins it. The scheduler and store are held by
 * reference and must outlive the service.
 */
#include "wfengine/schedule_service.hpp"

#include <exception>
#include <utility>

#include "core/automation_gate.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"
#include "wfengine/engine.hpp"
#include "workflow/events.hpp"
#include "workflow/human_step.hpp"
#include "workflow/inputs.hpp"
#include "workflow/schedule_binding.hpp"
#include "workflow/schedule_history.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {

using workflow::RunRecord;
using workflow::RunStatus;
using workflow::Timestamp;
using workflow::Workflow;

// A null clock falls back to the system clock, so clock_ can be used unchecked. events_, gate_ and
// run_ may be empty and are tested where they are used.
ScheduleService::ScheduleService(workflow::SchedulerEngine& scheduler, workflow::WorkflowStore& store,
                                 ScheduledRunFn run, Options options)
    : scheduler_(scheduler),
      store_(store),
      run_(std::move(run)),
      gate_(std::move(options.gate)),
      events_(options.events),
      clock_(options.clock != nullptr ? options.clock : &system_clock()) {}

ScheduleService::ScheduleService(workflow::SchedulerEngine& scheduler, workflow::WorkflowStore& store,
                                 ScheduledRunFn run)
    : ScheduleService(scheduler, store, std::move(run), Options{}) {}

// The restore thread is joined first, since it could otherwise still bind schedules after the
// stop. The callbacks held by the scheduler capture `this`, so it is stopped before the members
// are destroyed.
ScheduleService::~ScheduleService() {
  wait_restored();
  scheduler_.stop();
}

void ScheduleService::start_restore() {
  // Assigning to a std::thread that is still joinable ends the program, so a second call before
  // the join does nothing.
  if (restore_thread_.joinable()) return;
  restore_thread_ = std::thread([this] { restore(); });
}

void ScheduleService::wait_restored() {
  // Returns at once if no restore was started or it was already joined, so the destructor can call
  // it after an explicit wait.
  if (restore_thread_.joinable()) restore_thread_.join();
}

Timestamp ScheduleService::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now());
}

void ScheduleService::announce(std::string status) {
  if (events_ != nullptr) events_->emit(workflow::event::StatusChange{std::move(status)});
}

// A history write that fails is logged and not returned, so it does not stop the firing that
// reports it.
void ScheduleService::record(workflow::ScheduleRunRecord record) {
  if (auto written = scheduler_.history().record(std::move(record)); !written)
    VLOG_WARN("[Scheduler] Failed to write schedule history: {}", written.error().to_string());
}

Status ScheduleService::set_schedule(const std::string& workflow_id, workflow::ScheduleConfig config,
                                     const Json& inputs, std::optional<Timestamp> anchor,
                                     const std::set<std::string>& held) {
  return bind(workflow_id, std::move(config), inputs, anchor, held, CopyChange::Edit);
}

// The shared path of edit and restore. `change` decides whether an unchanged document is written
// again and whether its updated_at moves; the checks and the scheduler call are the same for both.
Status ScheduleService::bind(const std::string& workflow_id, workflow::ScheduleConfig config, const Json& inputs,
                             std::optional<Timestamp> anchor, const std::set<std::string>& held, CopyChange change) {
  auto wf = store_.get(workflow_id);
  if (!wf) return fail(VelkorError::agent("Workflow not found: " + workflow_id));
  // Refused before the scheduler is touched, so an earlier binding of this workflow stays as it
  // was.
  if (auto blocker = workflow::human_blocker_with_calls(store_, wf->steps, wf->id))
    return fail(VelkorError::agent(workflow::schedule_save_refusal(*blocker)));

  // `held` is captured by value because the callback outlives this call and the caller's set.
  auto on_fire = [this, held](const std::string& id, const Json& fired_inputs) {
    VLOG_INFO("[Scheduler] Cron fired for workflow: {}", id);
    fire(id, fired_inputs, held);
  };
  // The scheduler goes first, so a config it rejects does not reach the workflow document.
  // `config` is passed unmoved because it is compared and stored below.
  if (auto set = scheduler_.set_schedule(*wf, config, inputs, anchor, std::move(on_fire), held); !set) return set;

  // Read again: the binding's first run may already have stored its record meanwhile.
  Workflow doc = store_.get(workflow_id).value_or(std::move(*wf));
  // After a restart the document usually holds this very schedule, so nothing is written; the
  // event is still sent because the binding is live again.
  if (change == CopyChange::Restore && doc.schedule == config) {
    announce("schedule_set");
    return {};
  }
  doc.schedule = std::move(config);
  // A restore that has to correct the document's copy is not an edit by the user, so updated_at
  // stays.
  if (change == CopyChange::Edit) doc.updated_at = now();
  if (auto saved = store_.save(doc); !saved) return saved;
  announce("schedule_set");
  return {};
}

std::vector<std::string> ScheduleService::bound_schedules() const {
  std::vector<std::string> out;
  for (auto& [id, config] : scheduler_.list_schedules()) out.push_back(std::move(id));
  return out;
}

// Clears the document's copy first, then the live binding. The binding is removed even when the
// workflow is gone or its save failed, so the schedule stops firing in either case.
void ScheduleService::remove_schedule(const std::string& workflow_id) {
  if (auto wf = store_.get(workflow_id)) {
    wf->schedule.reset();
    if (auto saved = store_.save(*wf); !saved)
      VLOG_WARN("[Scheduler] Failed to clear the schedule of workflow '{}': {}", workflow_id,
                saved.error().to_string());
  }
  scheduler_.remove_schedule(workflow_id);
  announce("schedule_removed");
}

// Runs on the scheduler's callback. Returns before the started record leave either no history
// entry (lease refused, workflow gone) or one finished failure (bad inputs); past that record,
// each path reaches the closing one at the end.
void ScheduleService::fire(const std::string& workflow_id, const Json& inputs, const std::set<std::string>& held) {
  // A key of this firing's own: an earlier firing of the same workflow still running (its schedule set again
  // meanwhile) holds the lease under another, so this one is refused instead of re-entering it.
  const std::string label = std::string(kScheduleOwnerPrefix) + workflow_id;
  // Used as it is when no gate is installed; with a gate, the owner granted along with the lease
  // replaces it.
  std::string owner = execution_body_owner(label);
  std::optional<AutomationLease> lease;
  if (gate_) {
    auto granted = acquire_execution_body_with_owner(gate_, label);
    if (!granted) {
      VLOG_WARN("[Scheduler] 本次定时执行跳过（资源被占用）workflow={} : {}", workflow_id, granted.error());
      // A refused firing is skipped, not queued: it leaves a log line and no history record.
      return;
    }
    // The lease lives in an optional so that it can be released before the closing bookkeeping;
    // the early returns below release it through its destructor.
    lease.emplace(std::move(granted->first));
    owner = std::move(granted->second);
  }

  const auto wf = store_.get(workflow_id);
  if (!wf) {
    VLOG_ERROR("[Scheduler] Workflow {} no longer exists", workflow_id);
    return;
  }

  // Builds the record of a run that left none of its own. The error goes into both the status and
  // the error field, and the step list stays empty.
  const auto failed_run = [](std::string run_id, Timestamp started, Timestamp ended, std::string error) {
    return RunRecord{.run_id = std::move(run_id), .started_at = started, .finished_at = ended,
                     .status = RunStatus::error(error), .steps = {}, .error = error, .variables_snapshot = {}};
  };

  // Stored inputs may no longer fit the workflow's declarations, which can change after the
  // schedule was set. Such a firing gets one record with equal start and finish times, and the run
  // function is not called.
  if (auto checked = workflow::resolve_declared_only(wf->inputs, inputs, held); !checked) {
    const std::string error = checked.error().to_string();
    VLOG_ERROR("[Scheduler] Input validation failed for {}: {}", workflow_id, error);
    const Timestamp at = now();
    record(workflow::schedule_run_from_workflow(*wf, failed_run(new_uuid_v4(), at, at, error)));
    return;
  }

  // Remembers the newest run so that the one made by this firing can be told from it afterwards.
  std::optional<std::string> previous_run;
  if (!wf->run_history.empty()) previous_run = wf->run_history.front().run_id;

  // Names this firing in the schedule history from start to end, whatever id the workflow run gets
  // for itself.
  const std::string history_id = new_uuid_v4();
  const Timestamp started = now();
  record(workflow::schedule_run_from_workflow(
      *wf, RunRecord{.run_id = history_id, .started_at = started, .finished_at = std::nullopt,
                     .status = RunStatus{}, .steps = {}, .error = std::nullopt, .variables_snapshot = {}}));

  // Checked again at every firing: a person-dependent step may have been added since the schedule was set,
  // here or in a workflow this one calls.
  Result<std::string> outcome = fail(VelkorError::agent("no scheduled run entry installed"));
  if (auto blocker = workflow::human_blocker_with_calls(store_, wf->steps, wf->id)) {
    outcome = fail(VelkorError::agent(workflow::schedule_run_refusal(*blocker)));
  } else if (run_) {
    // Exceptions become a failed outcome, so the lease is still released here and the started
    // record still gets its closing one.
    try {
      outcome = run_(ScheduledRun{.workflow_id = workflow_id, .inputs = inputs.is_object() ? inputs : Json::object(),
                                  .schedule_id = workflow_id, .history_run_id = history_id,
                                  .execution_owner = owner,
                                  .secrets = workflow::held_run_secrets(held, inputs)});
    } catch (const std::exception& e) {
      outcome = fail(VelkorError::agent(std::string("scheduled run failed: ") + e.what()));
    } catch (...) {
      outcome = fail(VelkorError::agent("scheduled run failed"));
    }
  }
  // The run is over, so the lease is given back before the history is read and written.
  lease.reset();
  if (!outcome) VLOG_ERROR("[Scheduler] Cron-triggered workflow {} failed: {}", workflow_id, outcome.error().to_string());

  // The run function returns text, not a record, so the record is looked up in the workflow's
  // history. If the front was "a" before and is "b" now, "b" is taken; if it is still "a", this
  // firing left none. With an empty history before, previous_run is empty and differs from any id.
  std::optional<RunRecord> run;
  if (auto after = store_.get(workflow_id); after && !after->run_history.empty() &&
                                            after->run_history.front().run_id != previous_run)
    run = after->run_history.front();
  if (!run) {
    // Covers a refused or failed start as well as a run that reported success but left no record;
    // the latter is recorded as a failure with kNoRunRecordText.
    run = failed_run(history_id, started, now(),
                     outcome ? std::string(kNoRunRecordText) : outcome.error().to_string());
  }
  auto final_record = workflow::schedule_run_from_workflow(*wf, *run);
  // The workflow run has its own id; putting history_id back ties this record to the one written
  // at the start.
  final_record.run_id = history_id;
  record(std::move(final_record));
}

// Runs on the restore thread, in three stages: settle interrupted runs, bind each persisted
// schedule again, then write the result. A problem with one schedule is logged and the loop goes
// on with the next.
void ScheduleService::restore() {
  // Runs a copy of the program was making when it ended stay "running" in the history for ever unless
  // the first copy to start again says they were interrupted; with another copy present they may be its.
  auto presence = CopyPresence::announce(scheduler_.history().file().string() + ".copies");
  // Without a presence it is unknown whether other copies are running, so no run is marked; the
  // schedules are restored all the same.
  if (!presence) {
    VLOG_WARN("[Scheduler] interrupted runs not checked: {}", presence.error().to_string());
  } else {
    if (presence->alone()) {
      if (auto marked = scheduler_.history().mark_interrupted(now()); !marked) {
        VLOG_WARN("[Scheduler] interrupted runs not marked: {}", marked.error().to_string());
      } else if (*marked > 0) {
        VLOG_INFO("[Scheduler] {} scheduled run(s) left running by an earlier start marked interrupted", *marked);
      }
    }
    presence->settle();
    // Kept in a member so that the presence lasts beyond this function.
    presence_ = std::move(*presence);
  }
  auto persisted = scheduler_.load_current();
  if (persisted.empty()) return;
  VLOG_INFO("[Scheduler] Restoring {} persisted schedule(s)", persisted.size());
  // Until each binding has been dealt with it stays in the file, so a stop in the middle loses none.
  for (const auto& [id, binding] : persisted) scheduler_.retain(id, binding);

  for (const auto& [id, binding] : persisted) {
    auto wf = store_.get(id);
    if (!wf) {
      // A workflow file that exists but does not load may be repaired, so its binding stays
      // retained and is written back at the end. With no such load error the workflow is taken as
      // gone and its binding is dropped.
      if (store_.validation_load_error(id)) {
        VLOG_ERROR("[Scheduler] Keeping schedule for '{}': workflow.json exists but is invalid; fix the file and "
                   "restart to restore",
                   id);
      } else {
        VLOG_WARN("[Scheduler] Removing orphan schedule for '{}'", id);
        scheduler_.drop_retained(id);
      }
      continue;
    }
    // Decoding needs the workflow's current input declarations, which is why the workflow is
    // loaded first.
    auto decoded = scheduler_.decode_inputs(binding, wf->inputs);
    if (!decoded) {
      VLOG_ERROR("[Scheduler] Removing schedule for '{}' after input decode failed: {}", id, decoded.error().to_string());
      scheduler_.drop_retained(id);
      continue;
    }
    // Passes the stored anchor, so an interval schedule continues on its old grid and does not
    // start a new one at launch. The held names come from the binding, as the workflow does not
    // declare them sensitive.
    if (auto set = bind(id, binding.config, *decoded, binding.anchor_at,
                        workflow::held_binding_inputs(binding, wf->inputs), CopyChange::Restore);
        !set) {
      VLOG_WARN("[Scheduler] Failed to restore schedule for '{}': {}", id, set.error().to_string());
      // A binding the scheduler took before the workflow's save failed stays live; any other is gone.
      scheduler_.drop_retained(id);
    }
  }
  // Written once after the loop, so the file reflects the bindings restored, kept and dropped
  // above.
  if (auto written = scheduler_.persist_current(); !written)
    VLOG_ERROR("[Scheduler] Failed to persist restored schedules: {}", written.error().to_string());
}

namespace {

// Lets the engine side remove and list schedules without owning the service. Once the service is
// gone, a removal does nothing and the list is empty.
class ServiceSide final : public ScheduleRemoval {
 public:
  explicit ServiceSide(std::weak_ptr<ScheduleService> service) : service_(std::move(service)) {}
  void remove_schedule(const std::string& workflow_id) override {
    // The locked pointer keeps the service alive until the call returns.
    if (auto service = service_.lock()) service->remove_schedule(workflow_id);
  }
  std::vector<std::string> bound_schedules() const override {
    auto service = service_.lock();
    return service ? service->bound_schedules() : std::vector<std::string>{};
  }

 private:
  std::weak_ptr<ScheduleService> service_;
};

}  // namespace

// Takes a weak pointer, so holding the returned object does not extend the service's life.
std::shared_ptr<ScheduleRemoval> engine_side(std::weak_ptr<ScheduleService> service) {
  return std::make_shared<ServiceSide>(std::move(service));
}

}  // namespace velkor::wfengine
