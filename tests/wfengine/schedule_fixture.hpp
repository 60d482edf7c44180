#pragma once
// What the schedule tests share: steps built in a line, and a service over real files in a temporary
// folder (workflow store, schedules.json, schedule_runs.json) on a fake clock, whose scheduled run entry
// plays the engine: it notes each run and, unless told otherwise, leaves a successful run record on the
// workflow as the run driver does.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "core/automation_gate.hpp"
#include "utils/cancel.hpp"
#include "vault/vault.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/events.hpp"
#include "workflow/json_read.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine::test {

using namespace velkor::workflow;
namespace fs = std::filesystem;

inline Timestamp instant(const char* rfc3339) { return parse_timestamp(rfc3339).value(); }
inline std::chrono::system_clock::time_point wall(const char* rfc3339) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant(rfc3339));
}

inline Step make_step(std::string name, Action action) {
  Step s;
  s.id = "id-" + name;
  s.name = std::move(name);
  s.action = std::move(action);
  return s;
}
inline Step tool_step(std::string name, std::string tool) {
  return make_step(std::move(name), action::Tool{std::move(tool), Json::object()});
}
inline Step wait_step(std::string name, std::string prompt, std::vector<Step> automatic = {}) {
  return make_step(std::move(name), action::Wait{std::move(prompt), std::move(automatic)});
}
inline Step call_step(std::string name, std::string workflow_id) {
  return make_step(std::move(name), action::Call{std::move(workflow_id), Json::object()});
}
inline Step seq_step(std::string name, std::vector<Step> steps) {
  return make_step(std::move(name), action::Seq{std::move(steps)});
}
inline Step sleep_step(std::string name) { return make_step(std::move(name), action::Sleep{1}); }

inline Workflow make_workflow(std::string id, std::vector<Step> steps, std::vector<InputSpec> inputs = {}) {
  Workflow wf;
  wf.id = id;
  wf.name = "Workflow " + id;
  wf.steps = std::move(steps);
  wf.inputs = std::move(inputs);
  return wf;
}

inline ScheduleConfig cron_config(std::string cron, std::string zone) {
  ScheduleConfig c;
  c.cron = std::move(cron);
  c.timezone = std::move(zone);
  return c;
}

// The engine's scheduled run entry, as the tests see it.
class FakeRunEntry {
 public:
  enum class Mode { LeaveRecord, LeaveNothing, Fail };

  explicit FakeRunEntry(const Clock& clock) : clock_(clock) {}
  ~FakeRunEntry() { release(); }

  // `store` is where a run leaves its record. Runs past the first `free_runs` wait until allowed or released.
  ScheduledRunFn fn(WorkflowStore*& store, std::size_t free_runs = SIZE_MAX) {
    return [this, &store, free_runs](ScheduledRun run) -> Result<std::string> {
      std::size_t index = 0;
      Mode mode;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(run);
        index = seen_.size();
        mode = mode_;
        owners_.push_back(run.execution_owner);
      }
      cv_.notify_all();
      {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return index <= free_runs + allowed_ || released_; });
      }
      if (mode == Mode::Fail) return fail(VelkorError::agent("当前有任务执行中，暂不可用！"));
      if (mode == Mode::LeaveRecord && store != nullptr) {
        auto wf = store->get(run.workflow_id);
        if (wf) {
          const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now());
          wf->push_run(RunRecord{.run_id = "engine-run-" + std::to_string(index), .started_at = at,
                                 .finished_at = at, .status = RunStatus{RunStatus::Kind::Success, {}}, .steps = {},
                                 .error = std::nullopt, .variables_snapshot = {}});
          (void)store->save(*wf);
        }
      }
      return std::string("done");
    };
  }
  void set_mode(Mode m) {
    std::lock_guard lock(mutex_);
    mode_ = m;
  }
  // Waits (bounded) until `n` runs have started; the runs seen so far.
  std::vector<ScheduledRun> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<ScheduledRun> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> owners() {
    std::lock_guard lock(mutex_);
    return owners_;
  }
  // Lets `n` more of the held runs go.
  void allow(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      allowed_ += n;
    }
    cv_.notify_all();
  }
  // Lets every run go from now on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Holds runs again; only while no run is under way.
  void rearm() {
    std::lock_guard lock(mutex_);
    released_ = false;
    allowed_ = 0;
  }

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ScheduledRun> seen_;
  std::vector<std::string> owners_;
  Mode mode_ = Mode::LeaveRecord;
  std::size_t allowed_ = 0;
  bool released_ = false;
};

class ScheduleFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start(std::size_t free_runs = SIZE_MAX) {
    runs.rearm();
    store = std::make_unique<WorkflowStore>(dir / "workflows", clock);
    store_ptr = store.get();
    scheduler = std::make_unique<SchedulerEngine>(dir / "data", clock, vault);
    service = std::make_shared<ScheduleService>(*scheduler, *store, runs.fn(store_ptr, free_runs),
                                                ScheduleService::Options{.gate = gate, .events = &events, .clock = &clock});
  }
  void stop() {
    runs.release();
    service.reset();
    scheduler.reset();
    store_ptr = nullptr;
    store.reset();
  }
  // A new service over the same folders, as after a program restart.
  void restart(std::size_t free_runs = SIZE_MAX) {
    stop();
    start(free_runs);
  }
  void save(const Workflow& wf) { ASSERT_TRUE(store->save(wf)); }
  std::vector<ScheduleRunRecord> history() { return scheduler->history().list(); }
  fs::path schedules_file() const { return dir / "data" / "schedules.json"; }

  testing::TempDir dir;
  testing::FakeClock clock{wall("2026-03-07T12:00:00Z")};
  vault::SecretVault vault{dir / "keys/vault.key"};
  std::shared_ptr<AutomationGate> gate;
  EventBus events;
  FakeRunEntry runs{clock};
  std::unique_ptr<WorkflowStore> store;
  WorkflowStore* store_ptr = nullptr;
  std::unique_ptr<SchedulerEngine> scheduler;
  std::shared_ptr<ScheduleService> service;
};

}  // namespace velkor::wfengine::test
