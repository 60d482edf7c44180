#pragma once
// The frontend commands of message submission and run control, answered by one RunService.

#include <memory>

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::run {

class RunService;

// send_message_cmd, get_chat_history, get_session_info, get_current_mode, is_llm_configured, set_mode,
// refine_skip, retry_agent, the pause and stop commands, the append-queue commands, interrupt, force_reset.
// (kill_background_task is the interaction commands'.)
void register_run_commands(CommandRegistry& registry, std::shared_ptr<RunService> service);

}  // namespace velkor::shell::run
