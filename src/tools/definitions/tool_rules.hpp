#pragma once
// Rules the handlers of the system tools share with the texts the model reads about them, kept beside the
// specs so a description and the code that keeps its promise change together.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::tools {

// ---- system_env_get ----------------------------------------------------------------------------------------

// Whether an environment variable name looks like it holds a credential: it contains KEY, TOKEN, SECRET or
// PASSWORD in any letter case. Such values are never handed to the model.
bool is_secret_env_name(std::string_view name);

// The failed result text for a refused name.
std::string secret_env_refusal(std::string_view name);

// ---- process_kill by name ----------------------------------------------------------------------------------

// The arguments for `pkill` that signal exactly the processes named `name` (the whole process name, with
// every pattern character taken literally), with SIGKILL when `force`, else SIGTERM. Nothing when the
// name is empty or holds a character no process name can contain (NUL, line break).
std::optional<std::vector<std::string>> pkill_exact_args(std::string_view name, bool force);

// The ERE that matches `name` and nothing else under `pkill -x`: pattern characters escaped.
std::string exact_name_pattern(std::string_view name);

// The outcome of that `pkill` run, read from its exit code: 0 is "Killed process '{name}'"; 1 (nothing
// matched) and every other code are failures, so a kill that ended nothing is never reported as done.
struct PkillOutcome {
  bool success = false;
  std::string text;
};
PkillOutcome interpret_pkill_exit(std::string_view name, int exit_code);

// Whether `name` is this program's own process name (as the kernel shows it), which process_kill refuses
// like its own pid: `pkill -x` never signals itself, but it would end the program that called it.
bool is_own_process_name(std::string_view name);

}  // namespace velkor::tools
