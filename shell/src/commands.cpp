#include "src/commands.hpp"

#include "annotation/commands.hpp"
#include "src/app_state.hpp"
#include "tools/background_task_commands.hpp"
#include "tools/catalogue.hpp"
#include "tools/tool_services.hpp"

namespace velkor::shell {

void register_application_commands(CommandRegistry& registry, AppState& state) {
  annotation::register_annotation_commands(registry);
  tools::register_tools_commands(registry, std::make_shared<const ToolRegistry>(state.tool_registry.clone()));
  tools::register_background_task_commands(registry, *state.services.tools->ledger);
}

}  // namespace velkor::shell
