// The frontend's commands over a background ledger.

#include "core/command_registry.hpp"
#include "tools/background_task_commands.hpp"

namespace velkor::tools {

// ---- frontend commands ------------------------------------------------------------------------------------

void register_background_task_commands(CommandRegistry& registry, BackgroundTaskRegistry& ledger) {
  registry.add("list_background_tasks", [&ledger](const Json&) -> CommandResult {
    const std::uint64_t now = now_ms();
    Json views = Json::array();
    for (const BackgroundTask& task : ledger.list()) views.push_back(task.view(now).to_json());
    return views;
  });
  registry.add("count_retained_background_tasks",
               [&ledger](const Json&) -> CommandResult { return Json(ledger.retained_count()); });
}


}  // namespace velkor::tools
