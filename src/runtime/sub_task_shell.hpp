#pragma once
// The sub-agent's shell tool with its output streamed to the frontend line by line while the command
// runs: the command starts as `sh -c` in a process group of its own, in the folder the call names, two
// reader threads forward its lines (and append them to the background task's log), and the collecting
// loop sends them in batches and, at its time-out or the run's cancellation, keeps the command running
// or ends it as the shell tool does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "core/tool_types.hpp"
#include "tools/shell_keeping.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor::tools {
class BackgroundTaskRegistry;
}

namespace velkor::runtime {

struct ShellRequest {
  std::string command;
  std::uint64_t timeout_secs = tools::kShellDefaultTimeoutSecs;
  // As the call gave it; unset lets the time-out decide (tools::shell_keeping): a timed-out command is
  // ended only for an explicit false.
  std::optional<bool> background;
  std::string call_id;
  // The command as the background-task list and the notices show it (the user's sensitive answers as their
  // placeholders); empty: `command` itself.
  std::string shown_command;
  // The execution owner of the run that asked: its cancellation ends this command, another run's does not.
  std::optional<std::string> owner;
  // The folder the command runs in, as the call wrote it: the home forms expanded and a relative one under
  // `project_dir`, as the shell tool takes it; unset: `project_dir` itself.
  std::optional<std::string> cwd;
  // The active project folder; blank: the working directory.
  std::string project_dir;
};

// `command` a string (else ""), `timeout` a non-negative integer (else 180), `background` a boolean
// (else unset), `cwd` a string (else unset).
ShellRequest read_shell_arguments(const Json& arguments, std::string call_id);

struct OutputLine {
  std::string line;
  bool is_stderr = false;
};

// Sends one tool_output_line per pending line, in order, and empties the list.
void flush_output_lines(agent::EventEmitter& sink, const std::string& call_id, std::vector<OutputLine>& pending);

// The failed call of a streamed shell whose run itself broke down (logged as such).
ToolResult shell_panicked(std::string_view what);

// Runs the command to its end, its time-out or the run's stop. Blocks the calling thread.
ToolResult stream_shell_blocking(const ShellRequest& request, const std::shared_ptr<agent::EventEmitter>& sink,
                                 tools::BackgroundTaskRegistry& ledger, std::stop_token stop,
                                 const Clock& clock = system_clock());

}  // namespace velkor::runtime
