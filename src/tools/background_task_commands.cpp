// The frontend's commands over a background ledger.

#include "core/command_registry.hpp"
#include "tools/background_task_commands.hpp"

namespace velkor::tools {

namespace {

// A task as the frontend lists it, written by the view's own writer.
struct ListedTask {
  static constexpr std::string_view kCommandTypeName = "BackgroundTaskView";
  BackgroundTaskView view;
};
void to_json(Json& j, const ListedTask& task) { j = task.view.to_json(); }

}  // namespace

// ---- frontend commands ------------------------------------------------------------------------------------

void register_background_task_commands(CommandRegistry& registry, BackgroundTaskRegistry& ledger) {
  registry.add_typed<NoArgs>("list_background_tasks", [&ledger](NoArgs) {
    const std::uint64_t now = now_ms();
    std::vector<ListedTask> views;
    for (const BackgroundTask& task : ledger.list()) views.push_back({task.view(now)});
    return views;
  });
  registry.add_typed<NoArgs>("count_retained_background_tasks",
                             [&ledger](NoArgs) { return static_cast<std::uint64_t>(ledger.retained_count()); });
}


}  // namespace velkor::tools
