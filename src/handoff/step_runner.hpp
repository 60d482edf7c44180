#pragma once
// The delivery sequence of a hand-off: the `dispatch_steps` of an agent's registry block, run one desktop
// step after another to put the brief into the agent's own window (bring it forward, type the message, press
// its submit chord, pause). A step names one of fifteen desktop tools or the pause `__sleep`; its arguments
// get the dispatch's values filled into their `{name}` placeholders. The first failing step ends the run;
// what earlier steps did stays done. Nothing is ever typed or clicked into a window that is not in front.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor {
class Clock;
}
namespace velkor::desktop {
class DesktopClient;
}
namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::handoff {

using StepVariables = std::map<std::string, std::string>;

struct SeqError {
  std::size_t index = 0;  // from 0
  std::string tool;       // "<missing>" when the step named none
  std::string message;
};

struct PreparedStep {
  std::string tool;
  Json arguments;
};

// Success, or the failure text.
using StepOutcome = std::expected<void, std::string>;

inline constexpr std::string_view kMissingTool = "<missing>";
// A delivery keeps the desktop from its first desktop step to its last for as long as the agent_dispatch
// call waits for it; a longer one gives it back and goes on step by step.
inline constexpr std::chrono::milliseconds kDeliveryHoldLimit{std::chrono::seconds(180)};

[[nodiscard]] std::expected<PreparedStep, SeqError> prepare_step(const Json& step, const StepVariables& variables);
// Every `{name}` of a variable in every text of the value, names and numbers untouched.
Json substitute_value(const Json& value, const StepVariables& variables);
// A JSON integer, or decimal text (blanks around, one sign), within the 32-bit range; nothing otherwise.
// Values outside the range are refused, not wrapped: a wrapped window id would name another window.
std::optional<std::int32_t> i32_at(const Json& arguments, std::string_view key);
[[nodiscard]] std::expected<std::int32_t, std::string> required_i32(const Json& arguments, std::string_view key);
// "none": no keys; else the lower-cased, trimmed parts between the plus signs (empty ones kept).
std::vector<std::string> parse_send_keys(std::string_view chord);
// A desktop result record: success when its `success` is true, else its `error` text ("Unknown error").
StepOutcome unwrap(const std::expected<Json, std::string>& result);

// What the steps run against.
struct StepHost {
  const desktop::DesktopClient* client = nullptr;
  // The registry that hands out the desktop lease and the cross-process lock the steps run under.
  const tools::ToolRegistry* registry = nullptr;
  // Progress before each step ("agent_dispatch[i/n] tool"); empty: none.
  std::function<void(std::string text)> progress;
  const Clock* clock = nullptr;  // the pauses; null: the system clock
  std::stop_token stop;          // ends a pause early
  // The run whose desktop lease the steps re-enter; none: a dispatch of no run (a lease of its own).
  std::optional<std::string> owner;
  // How long the delivery keeps the desktop across its steps (kDeliveryHoldLimit).
  std::chrono::milliseconds hold_limit = kDeliveryHoldLimit;
};

// One step, under a desktop hold of its own.
StepOutcome execute_desktop_step(const StepHost& host, std::string_view tool, const Json& arguments);
// The number of steps when all ran, else the first failure. The desktop is held from the first desktop step
// to the end of the sequence (at most `hold_limit`) and given back on every way out.
[[nodiscard]] std::expected<std::size_t, SeqError> run_steps(const Json& steps, const StepVariables& variables,
                                                             const StepHost& host);

}  // namespace velkor::handoff
