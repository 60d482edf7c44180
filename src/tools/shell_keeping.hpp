#pragma once
// What becomes of a system_shell command that outlives its wait or its run, as the tool's schema tells the
// model: a time-out past the foreground limit hands the command to the background, a timed-out command is
// kept running unless the call said background:false, and a cancelled one is kept only when it runs in the
// background. The shell tool and the sub-agent's streamed shell both keep to it.

#include <cstdint>
#include <optional>

namespace velkor::tools {

inline constexpr std::uint64_t kShellDefaultTimeoutSecs = 180;
// A call may wait this long in the foreground; a longer time-out hands the command to the background.
inline constexpr std::uint64_t kShellForegroundLimitSecs = 300;

struct ShellKeeping {
  bool run_in_background = false;  // kept running when its run is cancelled, and listed as kept
  bool auto_background = false;    // in the background because of its time-out alone
  bool kill_on_timeout = false;
};

// `background` as the call gave it (unset: not a JSON boolean).
constexpr ShellKeeping shell_keeping(std::optional<bool> background, std::uint64_t timeout_secs) {
  const bool long_wait = timeout_secs > kShellForegroundLimitSecs;
  return ShellKeeping{.run_in_background = background.value_or(long_wait),
                      .auto_background = !background && long_wait,
                      .kill_on_timeout = background == false};
}

}  // namespace velkor::tools
