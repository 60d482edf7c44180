#pragma once
// Scripts the user attaches around an agent run: when it starts and ends, and before and after each tool
// call. The pre-call script decides by its exit status whether the call runs; the other three only hear
// about the run, in the background. Every script runs with a time limit in its own process group and sees
// VELKOR_VERSION and VELKOR_HOOKS_VERSION; its own path is its first argument, the hook's name values
// follow, and the payload (tool arguments, results, the run's input) comes as one JSON object on standard
// input, so nothing the model wrote ever lands on a command line.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_types.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::hooks {

inline constexpr std::string_view kVelkorVersion = "0.1.0";
inline constexpr std::string_view kHooksVersion = "1";
inline constexpr std::chrono::milliseconds kDefaultHookTimeout{30000};

struct HookConfig {
  std::optional<std::filesystem::path> pre_tool_call;
  std::optional<std::filesystem::path> post_tool_call;
  std::optional<std::filesystem::path> session_start;
  std::optional<std::filesystem::path> session_end;
  // Every script is stopped (its whole process group) after this long.
  std::chrono::milliseconds timeout = kDefaultHookTimeout;
  // When the pre-call script cannot be started, refuse the call instead of letting it run.
  bool veto_when_unavailable = false;

  bool any() const { return pre_tool_call || post_tool_call || session_start || session_end; }
};

struct ScriptRun {
  int exit_code = -1;  // -1 when ended by a signal or stopped at the time limit
  bool timed_out = false;
};

// Runs one script to its end or its time limit. "x.sh" runs as `bash x.sh x.sh args...`, anything else
// as `x x args...`. Fails only when the script cannot be started.
[[nodiscard]] Result<ScriptRun> run_script_sync(const std::filesystem::path& script, const std::vector<std::string>& args,
                                                std::string_view stdin_text, std::chrono::milliseconds timeout);

struct PreCallDecision {
  bool allowed = true;
  // For the user: the hook could not run, ran out of time or vetoed.
  std::optional<std::string> warning;
};

// The text a vetoed call answers in place of running.
std::string veto_text(std::string_view tool_name);

class HookRunner {
 public:
  explicit HookRunner(HookConfig config);
  // Waits for the background scripts still running (each is bounded by the time limit).
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  void session_start(std::string_view session_id, std::string_view input);
  void session_end(std::string_view session_id, bool completed, std::string_view message);
  // Runs the pre-call script on the calling thread.
  PreCallDecision pre_tool_call(std::string_view tool_name, const Json& arguments);
  void post_tool_call(std::string_view tool_name, const Json& arguments, const ToolResult& result);

  // Waits until no background script runs; true when that happened within `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

  const HookConfig& config() const { return config_; }

 private:
  void launch(std::string hook, std::filesystem::path script, std::vector<std::string> args, std::string stdin_text);

  HookConfig config_;
  struct Background;
  std::unique_ptr<Background> background_;
};

}  // namespace velkor::hooks
