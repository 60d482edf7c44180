#pragma once
// system_shell: one command line through "sh -c", entered in the background ledger while it runs, its
// output copied to a log as it arrives, and handed to the background (or killed with its whole process
// group) when it outlives its time-out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "file_tools/file_tools.hpp"
#include "tools/shell_keeping.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::file_tools {

struct ShellRequest {
  std::string command;
  std::optional<std::string> cwd;
  std::uint64_t timeout = tools::kShellDefaultTimeoutSecs;
  bool run_in_background = false;
  bool auto_background = false;
  bool kill_on_timeout = false;
  // The command as the background-task list and the notices name it (the user's sensitive answers as
  // their placeholders); empty: `command` itself.
  std::string shown_command;

  // `shown_args`: the arguments as the model wrote them, when they differ (ToolCtx::shown_arguments).
  static ShellRequest from_params(const Json& args, const Json& shown_args = Json());
};

// The shell tool's runs, owned by the registered handler. A run handed to the background goes to the
// ledger with its reader threads, which watches it until it ends (BackgroundTaskRegistry::keep_until_end).
class ShellRuns {
 public:
  explicit ShellRuns(const FileToolServices& services);
  ~ShellRuns();
  ShellRuns(const ShellRuns&) = delete;
  ShellRuns& operator=(const ShellRuns&) = delete;

  tools::ToolOutcome run(const ShellRequest& request, const tools::ToolCtx& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::file_tools
