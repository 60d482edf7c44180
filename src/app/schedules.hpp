#pragma once
// The program's workflow schedules: the timers, the service that fires them through the workflow engine,
// and the confirmation the schedule_cron tool asks of the user, which reaches the window once it exists.

#include <memory>
#include <mutex>

#include "wfengine/schedule_tool.hpp"

namespace velkor {
class AutomationGate;
class DataFolder;
namespace tools {
class ToolRegistry;
}
namespace vault {
class SecretVault;
}
namespace workflow {
class SchedulerEngine;
}
namespace wfengine {
class ScheduleService;
class WorkflowEngine;
}  // namespace wfengine
}  // namespace velkor

namespace velkor::app {

// The confirmer the tool holds from the start; the window's prompt is put in once the window exists and
// taken out before it goes. Without one every schedule the model proposes is declined.
class ScheduleConfirmerSlot final : public wfengine::ScheduleConfirmer {
 public:
  void set(std::shared_ptr<wfengine::ScheduleConfirmer> inner);
  bool confirm(const wfengine::ScheduleProposal& proposal, const wfengine::ScheduleCall& call) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<wfengine::ScheduleConfirmer> inner_;
};

class ProgramSchedules {
 public:
  // Registers the schedule_cron tool on `registry` (copies taken later share it) and lets the engine
  // remove a deleted workflow's schedule. The engine must outlive this. The schedules live in `folder`'s
  // data directory, their sealed inputs under the key of its configuration folder.
  ProgramSchedules(std::shared_ptr<wfengine::WorkflowEngine> engine, std::shared_ptr<AutomationGate> gate,
                   tools::ToolRegistry& registry, const DataFolder& folder);
  ~ProgramSchedules();
  ProgramSchedules(const ProgramSchedules&) = delete;
  ProgramSchedules& operator=(const ProgramSchedules&) = delete;

  wfengine::ScheduleService& service() { return *service_; }
  ScheduleConfirmerSlot& confirmer() { return *confirmer_; }

 private:
  // Declared in the order they are needed: the service goes first, since it stops the scheduler's timers,
  // which use the vault.
  std::unique_ptr<vault::SecretVault> vault_;
  std::unique_ptr<workflow::SchedulerEngine> scheduler_;
  std::shared_ptr<wfengine::ScheduleService> service_;
  std::shared_ptr<ScheduleConfirmerSlot> confirmer_;
};

}  // namespace velkor::app
