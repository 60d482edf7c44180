#pragma once
// The window's adapter of message submission and run control: each command decodes its arguments and
// calls one RunService, the same the other front ends call.

#include <expected>
#include <memory>
#include <string>

#include "app/run/submit_outcome.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::app::run {
class RunService;
}
namespace velkor::shell::run {


// send_message_cmd, get_chat_history, get_session_info, get_current_mode, is_llm_configured, set_mode,
// refine_skip, retry_agent, the pause and stop commands, the append-queue commands, interrupt, force_reset.
// (kill_background_task is the interaction commands'.)
void register_run_commands(CommandRegistry& registry, std::shared_ptr<app::run::RunService> service);

// send_message_cmd's answer to a submission: the reply of every outcome; a message refused while the round
// finishes is a reply marked rejected, every other refusal the command's error with its text.
std::expected<app::ProcessInputResponse, std::string> window_answer(app::run::Submitted submitted);

}  // namespace velkor::shell::run
