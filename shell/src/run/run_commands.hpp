#pragma once
// The frontend commands of message submission and run control, answered by one RunService.

#include <memory>

namespace velkor {
class CommandRegistry;
}
namespace velkor::tools {
class BackgroundTaskRegistry;
}

namespace velkor::shell::run {

class RunService;

// send_message_cmd, get_chat_history, get_session_info, get_current_mode, set_mode, refine_skip,
// kill_background_task, retry_agent, the pause and stop commands, the append-queue commands, interrupt,
// force_reset.
void register_run_commands(CommandRegistry& registry, std::shared_ptr<RunService> service,
                           tools::BackgroundTaskRegistry& ledger);

}  // namespace velkor::shell::run
