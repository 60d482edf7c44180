#pragma once
// The system and process tools: system_info, system_sleep, system_env_get, process_list and process_kill.
// Each handler is a plain function without state; register_system_tools puts them into a registry under
// their model-visible names, replacing stand-ins of the same names.

#include <chrono>
#include <string>
#include <string_view>

#include "tools/background_ledger.hpp"
#include "tools/registry.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::system_tools {

void register_system_tools(tools::ToolRegistry& registry);

tools::ToolOutcome system_info(const Json& arguments, const tools::ToolCtx& ctx);
tools::ToolOutcome system_sleep(const Json& arguments, const tools::ToolCtx& ctx);
tools::ToolOutcome system_env_get(const Json& arguments, const tools::ToolCtx& ctx);
tools::ToolOutcome process_list(const Json& arguments, const tools::ToolCtx& ctx);
tools::ToolOutcome process_kill(const Json& arguments, const tools::ToolCtx& ctx);
// The same where a pid is that of one of `ledger`'s background tasks (the pid the shell tool reports for a
// command it handed to the background): the task's whole process tree ends, as the task panel ends it,
// since the command's own work runs in processes below that pid.
tools::ToolOutcome process_kill(const Json& arguments, const tools::ToolCtx& ctx, tools::BackgroundTaskRegistry* ledger);

// The wait of system_sleep: `seconds` clamped to [0, 60], ended early when `stop` is requested.
ToolResult run_system_sleep(double seconds, const std::stop_token& stop);

// Whether an environment variable's name looks like it holds a credential (API keys, tokens, secrets,
// passwords): system_env_get refuses those, so a prompt injection cannot have the model read them out.
bool is_secret_name(std::string_view name);

// How long a probe or a process command may run before it is given up.
inline constexpr std::chrono::seconds kCommandTimeout{10};

}  // namespace velkor::system_tools
