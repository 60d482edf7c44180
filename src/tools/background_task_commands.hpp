#pragma once
// The frontend's commands over a background ledger.

#include "tools/background_ledger.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::tools {

// list_background_tasks and count_retained_background_tasks over `ledger` (ToolServices::ledger in the
// application).
void register_background_task_commands(CommandRegistry& registry, BackgroundTaskRegistry& ledger);

}  // namespace velkor::tools
