#include "app/schedules.hpp"

#include "tools/registry.hpp"
#include "utils/clock.hpp"
#include "utils/paths.hpp"
#include "vault/vault.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/scheduler.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app {

void ScheduleConfirmerSlot::set(std::shared_ptr<wfengine::ScheduleConfirmer> inner) {
  std::lock_guard lock(mutex_);
  inner_ = std::move(inner);
}

bool ScheduleConfirmerSlot::confirm(const wfengine::ScheduleProposal& proposal, const wfengine::ScheduleCall& call) {
  std::shared_ptr<wfengine::ScheduleConfirmer> inner;
  {
    std::lock_guard lock(mutex_);
    inner = inner_;
  }
  return inner != nullptr && inner->confirm(proposal, call);
}

ProgramSchedules::ProgramSchedules(std::shared_ptr<wfengine::WorkflowEngine> engine,
                                   std::shared_ptr<AutomationGate> gate, tools::ToolRegistry& registry,
                                   const DataFolder& folder)
    : vault_(std::make_unique<vault::SecretVault>(vault::key_path_in(folder.config()))),
      scheduler_(std::make_unique<workflow::SchedulerEngine>(folder.data(), system_clock(), *vault_)),
      confirmer_(std::make_shared<ScheduleConfirmerSlot>()) {
  auto app_tools = std::make_shared<const tools::ToolRegistry>(registry.clone());
  service_ = std::make_shared<wfengine::ScheduleService>(
      *scheduler_, engine->store(), wfengine::schedule_run_entry(engine, std::move(app_tools)),
      wfengine::ScheduleService::Options{.gate = std::move(gate), .events = &engine->events(), .clock = nullptr});
  engine->set_schedule_removal(wfengine::engine_side(service_));
  wfengine::register_schedule_tool(registry, service_, confirmer_);
}

ProgramSchedules::~ProgramSchedules() = default;

}  // namespace velkor::app
